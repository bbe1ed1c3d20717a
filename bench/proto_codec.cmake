# protobuf C++ is measured beside the nanopb codec: its classes are generated
# from the definition the build already generates, for this benchmark only.
find_package(Protobuf REQUIRED)
get_property(proto_definition GLOBAL PROPERTY TV_PROTO_DEFINITION)
get_filename_component(proto_definition_dir ${proto_definition} DIRECTORY)
set(protobuf_peer_dir ${CMAKE_CURRENT_BINARY_DIR}/protobuf_peer)
add_custom_command(
  OUTPUT ${protobuf_peer_dir}/zadivuredozuro.pb.cc ${protobuf_peer_dir}/zadivuredozuro.pb.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${protobuf_peer_dir}
  COMMAND protobuf::protoc --cpp_out=${protobuf_peer_dir} -I ${proto_definition_dir} ${proto_definition}
  DEPENDS ${proto_definition} measurement_proto
  COMMENT "Generating the protobuf C++ classes the wire-message benchmark compares with"
  VERBATIM)
# Generated, not held to our warning flags, and so compiled without the
# libraries' precompiled header, which is made with them.
set_source_files_properties(${protobuf_peer_dir}/zadivuredozuro.pb.cc PROPERTIES COMPILE_OPTIONS "-w"
                            SKIP_PRECOMPILE_HEADERS ON)
tv_add_bench(proto_codec
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proto_codec.cpp ${protobuf_peer_dir}/zadivuredozuro.pb.cc
  DEPS measurement_proto protobuf::libprotobuf)
target_include_directories(bench_proto_codec PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
