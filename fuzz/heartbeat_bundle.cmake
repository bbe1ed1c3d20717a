tv_add_fuzzer(heartbeat_bundle SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/heartbeat_bundle.cpp DEPS VivodivuCoreInternal)
