tv_add_fuzzer(vivodivu_core_channels SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vivodivu_core_channels.cpp
  DEPS vivodivu_core VivodivuInstallations COVER vivodivu_core host_api flutter)
