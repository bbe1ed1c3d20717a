tv_add_bench(dispatch_async SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dispatch_async.cpp DEPS dispatch)
