tv_add_fuzzer(audience_filters SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audience_filters.cpp
  DEPS measurement_sdk COVER measurement_sdk)
