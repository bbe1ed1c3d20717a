# Helpers shared by every folder of the project.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
if(TV_TESTS)
  find_package(GTest REQUIRED)
endif()

# The thread rules (dispatch/ThreadSafety.h) are the compiler's to check, on
# every target of the tree: a member one lock guards, or that only one queue
# touches, says so, and a read or write without it fails the build. Clang
# only; cmake/StaticChecks.cmake shows that the flag refuses planted faults,
# in a library outside the engine as in the engine, and that every target is
# built with it.
set(TV_THREAD_SAFETY $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety>)

set(TV_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-unused-parameter ${TV_THREAD_SAFETY})

# The warnings of the libraries and programs: TV_WARNINGS, and under Clang no
# static object with a destructor and nothing made at namespace scope while
# the program starts. A plain exit() (from any thread, with no will-terminate
# notification) destroys statics while the ordered end may not have begun and
# workers still run; one they read then is a use after destruction. And what
# one file makes at start another file's initialiser may read first, in an
# order that depends on the link. A constant is constexpr, a std::string_view
# or a constant table; what must live to the end is a ns::NoDestroy with its
# reason, made on first use; the only code run at start is a class's
# registration (objc/LoadAtStart.h). Test code does not take these: it runs
# briefly and ends through the test framework. cmake/StaticChecks.cmake shows
# that the flags refuse such statics.
set(TV_LIBRARY_WARNINGS ${TV_WARNINGS} $<$<CXX_COMPILER_ID:Clang>:-Wexit-time-destructors>
                        $<$<CXX_COMPILER_ID:Clang>:-Wglobal-constructors>)

# The standard headers most files of the project read; parsing them took a
# fifth to a third of a file's compile time.
set(TV_STANDARD_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional> <set> <string>
  <string_view> <thread> <unordered_map> <utility> <vector>)

# With TV_LIBRARY_PCH each library's C++ files read TV_STANDARD_HEADERS from
# one precompiled header. A file that forgets to include one of them then
# still compiles: scripts/test turns it on for the release and
# ThreadSanitizer trees only.
option(TV_LIBRARY_PCH "Precompile the standard headers for the libraries" OFF)

# With TV_UNITY each library compiles its files in batches,
# several files to one compiler run. The headers a batch shares are parsed,
# and their inline functions and templates optimised and instrumented, once
# per batch instead of once per file: a cold build of the sanitizer tree takes
# well under half the time. The price is that file-local names (anonymous
# namespaces, static functions) must differ between the files of one library,
# and that a batch hides a forgotten include, as TV_LIBRARY_PCH does; a build
# without either option, as a developer's usually is, still finds one.
option(TV_UNITY "Compile each library's files in batches" OFF)

# A precompiled header is made once per tree and shared: by every library
# (TV_LIBRARY_PCH) or by every test binary (tv_precompile_test_headers), which
# compile with the same options and so can read the same one. Each used to
# make its own copy of the same headers, some thirty copies per tree at
# seconds of a cold build each. The compiler refuses a header made with
# options that differ from a reader's (optimisation, sanitizers, macros it
# defines), so a reader that drifts fails to build instead of silently
# reading a wrong one.
function(tv_shared_pch target)
  cmake_parse_arguments(ARG "" "" "OPTIONS;LINK;HEADERS" ${ARGN})
  set(source ${PROJECT_BINARY_DIR}/${target}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Makes the precompiled header that ${target} shares.\n")
  add_library(${target} STATIC ${source})
  target_compile_options(${target} PRIVATE ${ARG_OPTIONS})
  target_link_libraries(${target} PRIVATE ${ARG_LINK})
  target_precompile_headers(${target} PRIVATE ${ARG_HEADERS})
endfunction()

# The options of test code: test code runs briefly and is not what the
# sanitizers are there for, so unoptimised it compiles in less than half the
# time, while the code under test keeps the tree's optimisation level.
set(TV_TEST_OPTIONS ${TV_WARNINGS} $<$<CONFIG:Debug>:-O0>)

if(TV_LIBRARY_PCH)
  # For the C++ files only; a library may hold C ones.
  set(library_pch "")
  foreach(header ${TV_STANDARD_HEADERS})
    string(REPLACE ">" "$<ANGLE-R>" header "${header}")
    list(APPEND library_pch "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endforeach()
  tv_shared_pch(tv_library_pch OPTIONS ${TV_LIBRARY_WARNINGS} LINK Threads::Threads HEADERS ${library_pch})
endif()
if(TV_TESTS)
  tv_shared_pch(tv_test_pch OPTIONS ${TV_TEST_OPTIONS} LINK GTest::gmock GTest::gtest Threads::Threads
                HEADERS <gtest/gtest.h> <gmock/gmock.h> ${TV_STANDARD_HEADERS})
endif()

# tv_add_library(<name> [TSAN] [FOLDERS <folders...>] [DEPS <targets...>] [TEST_DEPS <targets...>]
#                [TEST_PCH <headers...>])
# A static library of every .cpp/.c in the calling folder, and in each of the
# FOLDERS (paths relative to it, for a library that spans sibling folders
# without a CMakeLists.txt of their own), except *_test.cpp; the tests beside
# them (*_test.cpp) form the binary <name>_test. TSAN marks a test binary that
# also runs under ThreadSanitizer (label "tsan"); see tv_tsan_tests for
# running only some of its test files there. TEST_PCH names headers (paths below
# src/) that most of the test files read and that cost seconds
# to parse: they are precompiled with the test framework (see
# tv_precompile_test_headers).
function(tv_add_library name)
  cmake_parse_arguments(ARG "TSAN" "" "FOLDERS;DEPS;TEST_DEPS;TEST_PCH" ${ARGN})
  set(sources "")
  set(tests "")
  foreach(folder ${CMAKE_CURRENT_SOURCE_DIR} ${ARG_FOLDERS})
    get_filename_component(folder ${folder} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT IS_DIRECTORY ${folder})
      # A folder of the library that holds no file yet.
      continue()
    endif()
    file(GLOB folder_sources CONFIGURE_DEPENDS ${folder}/*.cpp ${folder}/*.c)
    file(GLOB folder_tests CONFIGURE_DEPENDS ${folder}/*_test.cpp)
    list(APPEND sources ${folder_sources})
    list(APPEND tests ${folder_tests})
  endforeach()
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(NOT sources)
    # A library whose folders are still empty builds as an empty archive.
    set(placeholder ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${placeholder} "// ${name} has no sources yet.\n")
    list(APPEND sources ${placeholder})
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/platform ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TV_LIBRARY_WARNINGS})
  if(TV_LIBRARY_PCH)
    target_precompile_headers(${name} REUSE_FROM tv_library_pch)
    # The shared header is C++; a library's C files (and a C file added to
    # it later) must say that they read none.
    foreach(source ${sources})
      if(source MATCHES "\\.c$")
        set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  tv_unity(${name})
  if(TV_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_compile_options(${name}_test PRIVATE ${TV_TEST_OPTIONS})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} tv_testsupport GTest::gmock GTest::gtest)
    tv_precompile_test_headers(${name}_test ${ARG_TEST_PCH})
    tv_unity(${name}_test)
    if(ARG_TSAN)
      tv_discover_test_suites(${name}_test LABELS tsan)
      set_property(GLOBAL APPEND PROPERTY TV_TSAN_TESTS ${name}_test)
    else()
      tv_discover_test_suites(${name}_test)
    endif()
  endif()
endfunction()

# The suites whose tests ctest runs one process each although nothing in their
# files starts a process (see cmake/TestSuites.cmake): the host's, and the
# heaviest, which as one entry would hold a job for minutes.
set(TV_TEST_SUITES_APART
  "^(HostProcessTest|HostShutdownTest|ANMPRuntime|ANMPAgainstDuktape|ChainFixture|UserDefaultsTest|Rounds/TwoProcessesTest)$")

# tv_discover_test_suites(<target> [LABELS <labels...>])
# Once <target> is linked, lists its tests and writes ctest's entries for
# them: one for each suite, or one for each test of a suite that must run
# apart (cmake/TestSuites.cmake says which and why). A test's time-out is
# 300 s (the host's tests, which start and end real processes, took over
# 120 s beside a full build); a suite's is 120 s and 30 s for each of its
# tests, room for the slowest suites on a loaded machine. A failing or timed-out test is named by
# the output ctest shows (--output-on-failure): gtest's "[  FAILED  ]" line,
# or the last "[ RUN      ]" line.
function(tv_discover_test_suites target)
  cmake_parse_arguments(ARG "" "" "LABELS" ${ARGN})
  set(entries ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  get_target_property(sources ${target} SOURCES)
  set(files "")
  foreach(source ${sources})
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND files ${source})
  endforeach()
  set(settings ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_settings.cmake)
  file(WRITE ${settings}
    "set(TEST_SOURCES [=[${files}]=])\n"
    "set(TEST_LABELS [=[${ARG_LABELS}]=])\n"
    "set(APART [=[${TV_TEST_SUITES_APART}]=])\n"
    "set(TEST_TIMEOUT 300)\nset(SUITE_TIMEOUT_BASE 120)\nset(SUITE_TIMEOUT_PER_TEST 30)\n"
    "set(WORKING_DIRECTORY [=[${CMAKE_CURRENT_BINARY_DIR}]=])\n"
    "set(OUTPUT [=[${entries}]=])\n")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_BINARY=$<TARGET_FILE:${target}> -D SETTINGS=${settings}
            -P ${PROJECT_SOURCE_DIR}/cmake/TestSuites.cmake
    BYPRODUCTS ${entries}
    VERBATIM)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include}
    "if(EXISTS [=[${entries}]=])\n  include([=[${entries}]=])\nelse()\n  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# tv_precompile_test_headers(<target> [<headers...>])
# Every test file of <target> (compiled with TV_TEST_OPTIONS) reads the test
# framework and much of the standard library, and parsing them took a third
# of a test file's compile time; they are parsed once per tree instead
# (tv_test_pch). Project headers given (paths below src/) join them in a
# header of the binary's own.
function(tv_precompile_test_headers target)
  if(NOT ARGN)
    target_precompile_headers(${target} REUSE_FROM tv_test_pch)
    return()
  endif()
  set(headers "")
  foreach(header ${ARGN})
    list(APPEND headers "${PROJECT_SOURCE_DIR}/src/${header}")
  endforeach()
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${TV_STANDARD_HEADERS} ${headers})
endfunction()

# tv_tsan_tests(<name> <test files...>)
# Under ThreadSanitizer the test binary of library <name> (marked TSAN) is
# built from these of its test files only: the ones with real concurrency
# (threads, queues, other processes, in the test or in the code it drives).
# The other trees build every test file.
function(tv_tsan_tests name)
  if(NOT TV_TESTS OR NOT TARGET ${name}_test)
    return()
  endif()
  get_property(tsan_tests GLOBAL PROPERTY TV_TSAN_TESTS)
  if(NOT ${name}_test IN_LIST tsan_tests)
    message(FATAL_ERROR "tv_tsan_tests(${name}): the library is not marked TSAN")
  endif()
  set(files "")
  foreach(file ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${file})
      message(FATAL_ERROR "tv_tsan_tests(${name}): no test file ${file}")
    endif()
    list(APPEND files ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  if(TV_TSAN)
    set_property(TARGET ${name}_test PROPERTY SOURCES ${files})
  endif()
endfunction()

# tv_add_executable(<name> SOURCES <files...> DEPS <targets...>)
function(tv_add_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TV_LIBRARY_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# tv_unity(<target>)
# Batches <target>'s files under TV_UNITY. Eight files to a batch keeps two
# cores busy on every library of some size.
function(tv_unity target)
  if(TV_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()
