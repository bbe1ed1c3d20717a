tv_add_bench(value_hash SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/value_hash.cpp DEPS foundation flutter host_api)
