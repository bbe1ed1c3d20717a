tv_add_bench(security_copy_matching SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/security_copy_matching.cpp DEPS security)
