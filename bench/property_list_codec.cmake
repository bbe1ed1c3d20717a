tv_add_bench(property_list_codec SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/property_list_codec.cpp DEPS foundation)
