tv_add_bench(promises_chain SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/promises_chain.cpp DEPS ZOZPromises)
