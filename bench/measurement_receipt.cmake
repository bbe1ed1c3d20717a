find_package(OpenSSL 3 REQUIRED)
tv_add_bench(measurement_receipt SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/measurement_receipt.cpp
  DEPS measurement_sdk OpenSSL::Crypto)
