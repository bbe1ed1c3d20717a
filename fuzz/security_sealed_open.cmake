tv_add_fuzzer(security_sealed_open SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/security_sealed_open.cpp DEPS security COVER security)
