tv_add_fuzzer(measurement_search_ad_reply SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/measurement_search_ad_reply.cpp
  DEPS measurement_sdk COVER measurement_sdk foundation)
