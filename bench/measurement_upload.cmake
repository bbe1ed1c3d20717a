tv_add_bench(measurement_upload SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/measurement_upload.cpp DEPS measurement_sdk services)
