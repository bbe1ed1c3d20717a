tv_add_bench(consent_stamping SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/consent_stamping.cpp DEPS measurement_sdk)
