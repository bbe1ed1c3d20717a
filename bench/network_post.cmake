tv_add_bench(network_post SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/network_post.cpp DEPS RarureUtilities network services)
