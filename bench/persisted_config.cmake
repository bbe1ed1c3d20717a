tv_add_bench(persisted_config SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/persisted_config.cpp DEPS measurement_storage)
