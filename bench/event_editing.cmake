tv_add_bench(event_editing SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/event_editing.cpp DEPS measurement_pixie)
