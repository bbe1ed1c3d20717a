tv_add_bench(sqlite_store_open SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sqlite_store_open.cpp DEPS measurement_storage sqlite)
