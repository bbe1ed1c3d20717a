# Run at build time, after a test binary is linked (see tv_discover_test_suites):
# lists the binary's tests and writes the ctest entries for them to OUTPUT.
#
# An ordinary suite is one entry, `<suite>`, that runs the whole suite in one
# process: each process start costs the sanitizer runtime, static
# initialisation and a test home, about as much CPU as a small test itself.
# A suite stays one entry per test, `<suite>.<test>` (its own process, as
# before), when
#  - its name ends in DeathTest, or its tests start other processes
#    (fork, spawn, the killed-writer harness, called directly or through the
#    storage tests' wrappers: CHILD_PATTERN in its tests' bodies, or in the
#    helpers of a file that defines it), so that no child is made from a
#    process with other tests' threads still in it (a child forked while
#    another thread held a lock can hang before its first step);
#  - its name matches APART (the host's tests and the heaviest ones, which
#    would otherwise hold one job for minutes on end).
# A suite's COST is its number of tests, so that a run with no timings of an
# earlier one (a fresh clone) starts the big suites first and the small ones
# fill the jobs at the end.
#
# Inputs: TEST_BINARY, and SETTINGS, a file that sets TEST_SOURCES, OUTPUT,
# TEST_TIMEOUT (a test's time-out), SUITE_TIMEOUT_BASE and
# SUITE_TIMEOUT_PER_TEST (a suite's: base plus so much per test),
# TEST_LABELS, APART and WORKING_DIRECTORY.
cmake_minimum_required(VERSION 3.20)
include(${SETTINGS})

set(CHILD_PATTERN
  "(testsupport|storage_test)::(runInChild|forkChild|readInChild|spawn|runTestProgram|killTestProgram|killWriter|waitForExit|SpawnOptions|KillPoint)|_DEATH\\(|_EXIT\\(|[^a-zA-Z_]fork\\(|posix_spawn|[^a-zA-Z_]exec[lv]p?e?\\(|popen\\(")

# The suites whose tests run apart, from the test files.
set(apart_suites "")
foreach(source ${TEST_SOURCES})
  file(STRINGS ${source} lines)
  set(suite "")
  set(file_suites "")
  set(whole_file FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(([A-Za-z0-9_]+)")
      set(suite ${CMAKE_MATCH_2})
      list(APPEND file_suites ${suite})
    endif()
    if(line MATCHES "${CHILD_PATTERN}")
      if(suite STREQUAL "")
        set(whole_file TRUE)
      else()
        list(APPEND apart_suites ${suite})
      endif()
    endif()
  endforeach()
  if(whole_file)
    list(APPEND apart_suites ${file_suites})
  endif()
endforeach()

execute_process(COMMAND ${TEST_BINARY} --gtest_list_tests
  WORKING_DIRECTORY ${WORKING_DIRECTORY}
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_BINARY} --gtest_list_tests failed (${result}):\n${listing}\n${errors}")
endif()

# Listing: "Suite.\n  Test\n", with "  # GetParam() = ..." or "  # TypeParam = ..."
# comments after parameterised names; "Prefix/Suite." and "Suite/0." for
# instantiated and typed suites.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" listing "${listing}")
set(suites "")
foreach(line IN LISTS listing)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line STREQUAL "" OR line MATCHES "^Running main")
    continue()
  endif()
  if(line MATCHES "^  (.+)$")
    set(test ${CMAKE_MATCH_1})
    if(NOT test MATCHES "^DISABLED_" AND NOT current MATCHES "^DISABLED_")
      list(APPEND tests_${current_var} ${test})
    endif()
  elseif(line MATCHES "^([^ ].*)\\.$")
    set(current ${CMAKE_MATCH_1})
    string(MAKE_C_IDENTIFIER "${current}" current_var)
    list(APPEND suites ${current})
    set(tests_${current_var} "")
  endif()
endforeach()

set(labels "")
if(TEST_LABELS)
  set(labels "LABELS [=[${TEST_LABELS}]=]")
endif()
set(script "")
foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" var)
  set(tests ${tests_${var}})
  list(LENGTH tests count)
  if(count EQUAL 0)
    continue()
  endif()
  # The suite's name in the source: without an instantiation's prefix or a typed suite's index.
  string(REGEX REPLACE "^.*/([^/]+)$" "\\1" bare "${suite}")
  string(REGEX REPLACE "^([^/]+)/[0-9]+$" "\\1" bare "${bare}")
  if(suite MATCHES "DeathTest" OR bare IN_LIST apart_suites OR (APART AND suite MATCHES "${APART}"))
    foreach(test IN LISTS tests)
      string(APPEND script "add_test([=[${suite}.${test}]=] ${TEST_BINARY} [=[--gtest_filter=${suite}.${test}]=])\n"
        "set_tests_properties([=[${suite}.${test}]=] PROPERTIES WORKING_DIRECTORY [=[${WORKING_DIRECTORY}]=] "
        "TIMEOUT ${TEST_TIMEOUT} ${labels})\n")
    endforeach()
  else()
    math(EXPR timeout "${SUITE_TIMEOUT_BASE} + ${SUITE_TIMEOUT_PER_TEST} * ${count}")
    string(APPEND script "add_test([=[${suite}]=] ${TEST_BINARY} [=[--gtest_filter=${suite}.*]=])\n"
      "set_tests_properties([=[${suite}]=] PROPERTIES WORKING_DIRECTORY [=[${WORKING_DIRECTORY}]=] "
      "TIMEOUT ${timeout} COST ${count} ${labels})\n")
  endif()
endforeach()
file(WRITE ${OUTPUT} "${script}")
