tv_add_bench(utils_dictionary SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/utils_dictionary.cpp DEPS RarureUtilities)
