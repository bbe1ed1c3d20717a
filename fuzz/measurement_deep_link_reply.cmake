tv_add_fuzzer(measurement_deep_link_reply SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/measurement_deep_link_reply.cpp
  DEPS measurement_sdk COVER measurement_sdk foundation)
