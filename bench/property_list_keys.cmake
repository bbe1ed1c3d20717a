tv_add_bench(property_list_keys SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/property_list_keys.cpp DEPS foundation)
