tv_add_fuzzer(core_kept_fields SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core_kept_fields.cpp
  DEPS measurement_core COVER measurement_core measurement_proto)
