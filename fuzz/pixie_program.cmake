tv_add_fuzzer(pixie_program SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pixie_program.cpp DEPS measurement_pixie COVER measurement_pixie)
