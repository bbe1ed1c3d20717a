tv_add_fuzzer(measurement_sqlite_store SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/measurement_sqlite_store.cpp
  DEPS measurement_storage COVER measurement_storage)
