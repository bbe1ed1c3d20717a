tv_add_bench(heartbeat_log SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/heartbeat_log.cpp DEPS VivodivuCoreInternal)
