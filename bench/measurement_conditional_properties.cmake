tv_add_bench(measurement_conditional_properties
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/measurement_conditional_properties.cpp DEPS measurement_sdk)
