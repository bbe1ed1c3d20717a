tv_add_bench(measurement_storage SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/measurement_storage.cpp DEPS measurement_storage sqlite)
