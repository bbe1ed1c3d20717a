tv_add_bench(measurement_audience SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/measurement_audience.cpp DEPS measurement_sdk)
