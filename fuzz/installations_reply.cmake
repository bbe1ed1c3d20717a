# The reply readers, the debug-line redaction and the JSON reader are compiled
# into the target itself, so that the fuzzer sees their branches.
tv_add_fuzzer(installations_reply
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/installations_reply.cpp
          ${PROJECT_SOURCE_DIR}/src/VivodivuInstallations/RIRInstallationsItem+RegisterInstallationAPI.cpp
          ${PROJECT_SOURCE_DIR}/src/VivodivuInstallations/RIRInstallationsAPIService.cpp
          ${PROJECT_SOURCE_DIR}/platform/foundation/JSON.cpp
  DEPS VivodivuInstallations)
