# Compiles the fixture files (cmake/exit_time_fixture) as a library's file is
# compiled: Planted.cpp, a function-local static std::string, must fail with
# -Wexit-time-destructors; Kept.cpp, the same never destroyed, must compile.
# Also fails when a library listed in MISSING lacks the flag.
#   cmake -DCOMPILER=<c++> -DOPTIONS=<options> -DINCLUDES=<dirs> -DFIXTURE=<dir> -DMISSING=<libs> -P <this>
if(MISSING)
  message(FATAL_ERROR "libraries built without -Wexit-time-destructors: ${MISSING}")
endif()
set(arguments -std=c++20 -fsyntax-only)
foreach(option ${OPTIONS})
  if(option MATCHES "^SHELL:(.*)$")
    separate_arguments(words UNIX_COMMAND "${CMAKE_MATCH_1}")
    list(APPEND arguments ${words})
  elseif(NOT option STREQUAL "")
    list(APPEND arguments ${option})
  endif()
endforeach()
foreach(dir ${INCLUDES})
  list(APPEND arguments -I${dir})
endforeach()

execute_process(COMMAND ${COMPILER} ${arguments} ${FIXTURE}/Planted.cpp
                RESULT_VARIABLE planted_result ERROR_VARIABLE planted_errors OUTPUT_VARIABLE planted_output)
if(planted_result EQUAL 0)
  message(FATAL_ERROR "a static std::string with a destructor compiled:\n${COMPILER} ${arguments}")
endif()
if(NOT planted_errors MATCHES "-Wexit-time-destructors")
  message(FATAL_ERROR "Planted.cpp failed, but not for its exit-time destructor:\n${planted_errors}")
endif()

execute_process(COMMAND ${COMPILER} ${arguments} ${FIXTURE}/Kept.cpp
                RESULT_VARIABLE kept_result ERROR_VARIABLE kept_errors OUTPUT_VARIABLE kept_output)
if(NOT kept_result EQUAL 0)
  message(FATAL_ERROR "Kept.cpp, which destroys nothing at exit, did not compile:\n${kept_errors}")
endif()
message(STATUS "the planted static is refused: ${planted_errors}")
