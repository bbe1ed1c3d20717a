tv_add_fuzzer(security_ecies_decrypt SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/security_ecies_decrypt.cpp DEPS security COVER security)
