tv_add_bench(measurement_monitor SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/measurement_monitor.cpp DEPS measurement_core)
