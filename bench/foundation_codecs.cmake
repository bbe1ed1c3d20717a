tv_add_bench(foundation_codecs SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/foundation_codecs.cpp DEPS foundation)
