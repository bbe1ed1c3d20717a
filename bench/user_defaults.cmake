tv_add_bench(user_defaults SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/user_defaults.cpp DEPS foundation)
