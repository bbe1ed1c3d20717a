tv_add_fuzzer(consent_bundle_stamping SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/consent_bundle_stamping.cpp
  DEPS measurement_sdk COVER measurement_sdk measurement_proto)
