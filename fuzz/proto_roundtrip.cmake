tv_add_fuzzer(proto_roundtrip SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proto_roundtrip.cpp DEPS measurement_proto COVER measurement_proto)
