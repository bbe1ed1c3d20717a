tv_add_bench(proto_codec SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proto_codec.cpp DEPS measurement_proto)
