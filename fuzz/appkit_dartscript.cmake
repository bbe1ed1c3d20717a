tv_add_fuzzer(appkit_dartscript SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/appkit_dartscript.cpp DEPS appkit COVER appkit flutter foundation)
