tv_add_fuzzer(core_numeric_string SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core_numeric_string.cpp
  DEPS measurement_core COVER measurement_core foundation)
