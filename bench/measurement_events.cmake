tv_add_bench(measurement_events SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/measurement_events.cpp DEPS measurement_core)
