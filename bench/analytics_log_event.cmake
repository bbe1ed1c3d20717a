tv_add_bench(analytics_log_event SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/analytics_log_event.cpp DEPS measurement_sdk)
