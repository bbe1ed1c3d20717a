tv_add_fuzzer(core_event_wire SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core_event_wire.cpp
  DEPS measurement_core COVER measurement_core measurement_proto)
