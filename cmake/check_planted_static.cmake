# Compiles the fixture files of FIXTURE as a library's file is compiled (a
# planted static, or planted thread-safety faults):
# Planted.cpp must fail with FLAG, Kept.cpp (the same made the way the
# libraries make it) must compile. Also fails when a library listed in
# MISSING lacks the flag. With REGISTRATIONS, the uses of OBJC_LOAD_AT_START
# under SOURCES/src and SOURCES/platform must be exactly those names, and no
# other file may turn FLAG off.
#   cmake -DCOMPILER=<c++> -DFLAG=<flag> -DOPTIONS=<options> -DINCLUDES=<dirs> -DFIXTURE=<dir>
#         -DMISSING=<libs> -DSOURCES=<root> [-DREGISTRATIONS=<name,name,...>] -P <this>
if(MISSING)
  message(FATAL_ERROR "libraries built without ${FLAG}: ${MISSING}")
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
  message(FATAL_ERROR "Planted.cpp compiled:\n${COMPILER} ${arguments}")
endif()
if(NOT planted_errors MATCHES "${FLAG}")
  message(FATAL_ERROR "Planted.cpp failed, but not for ${FLAG}:\n${planted_errors}")
endif()

execute_process(COMMAND ${COMPILER} ${arguments} ${FIXTURE}/Kept.cpp
                RESULT_VARIABLE kept_result ERROR_VARIABLE kept_errors OUTPUT_VARIABLE kept_output)
if(NOT kept_result EQUAL 0)
  message(FATAL_ERROR "Kept.cpp did not compile:\n${kept_errors}")
endif()

if(DEFINED REGISTRATIONS)
  file(GLOB_RECURSE files ${SOURCES}/src/*.cpp ${SOURCES}/src/*.h ${SOURCES}/platform/*.cpp ${SOURCES}/platform/*.h)
  set(found "")
  string(REPLACE "-W" "-Wno-" flag_off "${FLAG}")
  foreach(file ${files})
    if(file MATCHES "/objc/LoadAtStart.h$")
      continue()
    endif()
    file(STRINGS ${file} lines REGEX "OBJC_LOAD_AT_START\\(|ignored.*${FLAG}|${flag_off}")
    foreach(line ${lines})
      if(line MATCHES "OBJC_LOAD_AT_START\\(([A-Za-z0-9_]+)")
        list(APPEND found ${CMAKE_MATCH_1})
      else()
        message(FATAL_ERROR "${file} turns ${FLAG} off: ${line}")
      endif()
    endforeach()
  endforeach()
  list(SORT found)
  string(REPLACE "," ";" named "${REGISTRATIONS}")
  list(SORT named)
  if(NOT found STREQUAL named)
    message(FATAL_ERROR "the registrations at start are ${found}; cmake/StaticChecks.cmake names ${named}")
  endif()
endif()
message(STATUS "the planted fault is refused: ${planted_errors}")
