find_package(ZLIB REQUIRED)
tv_add_bench(utils_gzip SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/utils_gzip.cpp DEPS RarureUtilities ZLIB::ZLIB)
