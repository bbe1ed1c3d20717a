tv_add_fuzzer(consent_tcf_values SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/consent_tcf_values.cpp
  DEPS measurement_sdk COVER measurement_sdk)
