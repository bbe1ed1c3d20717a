# Compiles the fixture files of FIXTURE as a file of each target named in
# COMPILED_AS is compiled (with its options, OPTIONS_<target>): every line of
# Planted.cpp marked "// refused" must fail with FLAG, and nothing else in it
# may fail; Kept.cpp (the same made the way the libraries make it) must
# compile. Also fails when a target listed in MISSING lacks the flag, and
# when a file of the tree turns FLAG off. With REGISTRATIONS, the uses of
# OBJC_LOAD_AT_START under SOURCES/src and SOURCES/platform must be exactly
# those names.
#   cmake -DCOMPILER=<c++> -DFLAG=<flag> -DCOMPILED_AS=<target,target,...> -DOPTIONS_<target>=<options>...
#         -DINCLUDES=<dirs> -DFIXTURE=<dir> -DMISSING=<targets> -DSOURCES=<root>
#         [-DREGISTRATIONS=<name,name,...>] -P <this>
cmake_policy(VERSION 3.25)
if(MISSING)
  message(FATAL_ERROR "targets built without ${FLAG}: ${MISSING}")
endif()

# The lines of Planted.cpp that hold a planted fault.
file(STRINGS ${FIXTURE}/Planted.cpp planted_lines)
set(planted "")
set(number 0)
foreach(line IN LISTS planted_lines)
  math(EXPR number "${number} + 1")
  if(line MATCHES "// refused")
    list(APPEND planted ${number})
  endif()
endforeach()
if(NOT planted)
  message(FATAL_ERROR "${FIXTURE}/Planted.cpp marks no line \"// refused\"")
endif()

string(REPLACE "," ";" compiled_as "${COMPILED_AS}")
set(refusals "")
foreach(target ${compiled_as})
  set(arguments -std=c++20 -fsyntax-only)
  foreach(option ${OPTIONS_${target}})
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
    message(FATAL_ERROR "Planted.cpp compiled as a file of ${target}:\n${COMPILER} ${arguments}")
  endif()
  # Every error names its file and line; each must be a planted line's, for FLAG.
  string(REGEX MATCHALL "[^\n]*: error: [^\n]*" errors "${planted_errors}")
  set(refused "")
  foreach(error ${errors})
    if(NOT error MATCHES "Planted\\.cpp:([0-9]+):[0-9]+: error: .*${FLAG}")
      message(FATAL_ERROR "Planted.cpp failed as a file of ${target}, but not for ${FLAG} where a fault is planted:\n"
                          "${error}\n\n${planted_errors}")
    endif()
    set(line ${CMAKE_MATCH_1})
    if(NOT line IN_LIST planted)
      message(FATAL_ERROR "Planted.cpp failed as a file of ${target} at line ${line}, where no fault is planted:\n"
                          "${planted_errors}")
    endif()
    list(APPEND refused ${line})
  endforeach()
  foreach(line ${planted})
    if(NOT line IN_LIST refused)
      message(FATAL_ERROR "the fault planted at Planted.cpp:${line} compiled as a file of ${target}:\n${planted_errors}")
    endif()
  endforeach()
  string(APPEND refusals "${planted_errors}")

  execute_process(COMMAND ${COMPILER} ${arguments} ${FIXTURE}/Kept.cpp
                  RESULT_VARIABLE kept_result ERROR_VARIABLE kept_errors OUTPUT_VARIABLE kept_output)
  if(NOT kept_result EQUAL 0)
    message(FATAL_ERROR "Kept.cpp did not compile as a file of ${target}:\n${kept_errors}")
  endif()
endforeach()

# No file of the tree turns the flag off; the one exception is the
# registration at start, which says so where it does (objc/LoadAtStart.h).
file(GLOB_RECURSE files ${SOURCES}/src/*.cpp ${SOURCES}/src/*.h ${SOURCES}/platform/*.cpp ${SOURCES}/platform/*.h
     ${SOURCES}/tools/*.cpp ${SOURCES}/tools/*.h ${SOURCES}/bench/*.cpp ${SOURCES}/bench/*.h
     ${SOURCES}/fuzz/*.cpp ${SOURCES}/fuzz/*.h)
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
if(DEFINED REGISTRATIONS)
  list(SORT found)
  string(REPLACE "," ";" named "${REGISTRATIONS}")
  list(SORT named)
  if(NOT found STREQUAL named)
    message(FATAL_ERROR "the registrations at start are ${found}; cmake/StaticChecks.cmake names ${named}")
  endif()
endif()
message(STATUS "the planted faults are refused: ${refusals}")
