tv_add_fuzzer(measurement_url_arguments SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/measurement_url_arguments.cpp
  DEPS measurement_core COVER measurement_core foundation)
