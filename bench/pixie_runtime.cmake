tv_add_bench(pixie_runtime SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pixie_runtime.cpp DEPS measurement_pixie duktape)
