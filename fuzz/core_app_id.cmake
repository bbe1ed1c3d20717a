tv_add_fuzzer(core_app_id SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core_app_id.cpp DEPS VivodivuCore COVER VivodivuCore foundation)
