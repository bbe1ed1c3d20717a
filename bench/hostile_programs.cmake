tv_add_bench(hostile_programs SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hostile_programs.cpp DEPS measurement_storage)
