tv_add_fuzzer(core_options SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core_options.cpp DEPS VivodivuCore COVER VivodivuCore foundation)
