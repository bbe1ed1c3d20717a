tv_add_fuzzer(utils_inflate SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/utils_inflate.cpp DEPS RarureUtilities COVER RarureUtilities)
