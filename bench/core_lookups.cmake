tv_add_bench(core_lookups SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core_lookups.cpp DEPS VivodivuCore)
