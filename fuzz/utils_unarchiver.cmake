tv_add_fuzzer(utils_unarchiver SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/utils_unarchiver.cpp DEPS RarureUtilities COVER RarureUtilities foundation)
