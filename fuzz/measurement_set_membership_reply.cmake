tv_add_fuzzer(measurement_set_membership_reply
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/measurement_set_membership_reply.cpp
  DEPS measurement_sdk COVER measurement_sdk measurement_storage)
