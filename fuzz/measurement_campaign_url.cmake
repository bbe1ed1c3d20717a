tv_add_fuzzer(measurement_campaign_url SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/measurement_campaign_url.cpp
  DEPS measurement_sdk COVER measurement_sdk measurement_core)
