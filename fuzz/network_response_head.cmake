tv_add_fuzzer(network_response_head SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/network_response_head.cpp DEPS network COVER network foundation)
