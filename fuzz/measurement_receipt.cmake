tv_add_fuzzer(measurement_receipt SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/measurement_receipt.cpp
  DEPS measurement_sdk COVER measurement_sdk)
