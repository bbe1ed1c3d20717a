tv_add_fuzzer(foundation_plist SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/foundation_plist.cpp DEPS foundation COVER foundation)
