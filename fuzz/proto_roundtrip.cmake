tv_add_fuzzer(proto_roundtrip SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proto_roundtrip.cpp DEPS measurement_proto)
# The codecs live in the library: give the fuzzer their coverage.
target_compile_options(measurement_proto PRIVATE -fsanitize=fuzzer-no-link)
