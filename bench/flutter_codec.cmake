tv_add_bench(flutter_codec SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/flutter_codec.cpp DEPS flutter vivodivu_analytics)
