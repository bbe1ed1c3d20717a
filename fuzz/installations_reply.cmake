tv_add_fuzzer(installations_reply SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/installations_reply.cpp
  DEPS VivodivuInstallations COVER VivodivuInstallations foundation)
