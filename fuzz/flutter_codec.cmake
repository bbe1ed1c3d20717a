tv_add_fuzzer(flutter_codec SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/flutter_codec.cpp DEPS flutter COVER flutter)
