# The checks that the libraries' statics need no order at start and nothing
# at exit. Each compiles a fixture with the options of a measurement library
# (see check_planted_static.cmake): its Planted.cpp must be refused for the
# flag, its Kept.cpp taken; and every library of src/ and platform/ must be
# built with the flag. Clang only: other compilers lack the flags.
#
#   -Wexit-time-destructors  no static has a destructor (an exit() from any
#                            thread must not destroy what a worker reads)
#   -Wglobal-constructors    nothing is made at namespace scope while the
#                            program starts, whose order depends on the link,
#                            except the registrations named below
#                            (objc/LoadAtStart.h)

# The classes that register with the object runtime when the program starts.
set(TV_LOAD_AT_START_REGISTRATIONS
    NSApplicationRegistration
    RIRInstallationsRegistration
    RIZEzedidevoConnectorRegistration
    RIZEzedidevoRegistration
    VUZAnalyticsRegistration
    VUZMeasurementRegistration)

function(tv_add_planted_static_test name flag fixture)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "REGISTRATIONS")
  set(registrations "")
  if(arg_REGISTRATIONS)
    string(REPLACE ";" "," names "${arg_REGISTRATIONS}")
    set(registrations "-DREGISTRATIONS=${names}")
  endif()
  tv_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(missing "")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(source_dir ${target} SOURCE_DIR)
    if(NOT type STREQUAL "STATIC_LIBRARY" OR NOT source_dir MATCHES "^${PROJECT_SOURCE_DIR}/(src|platform)(/|$)")
      continue()
    endif()
    # Test support is test code: built as the tests are.
    get_target_property(links ${target} LINK_LIBRARIES)
    if(links MATCHES "GTest::")
      continue()
    endif()
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(NOT options MATCHES "${flag}")
      list(APPEND missing ${target})
    endif()
  endforeach()
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -DCOMPILER=${CMAKE_CXX_COMPILER} -DFLAG=${flag}
                   "-DOPTIONS=$<TARGET_PROPERTY:measurement_core,COMPILE_OPTIONS>"
                   "-DINCLUDES=${PROJECT_SOURCE_DIR}/platform;${PROJECT_SOURCE_DIR}/src"
                   -DFIXTURE=${PROJECT_SOURCE_DIR}/cmake/${fixture} "-DMISSING=${missing}"
                   -DSOURCES=${PROJECT_SOURCE_DIR} ${registrations}
                   -P ${PROJECT_SOURCE_DIR}/cmake/check_planted_static.cmake)
endfunction()

# The engine's thread rules (dispatch/ThreadSafety.h): the library that
# holds the engine is built with -Wthread-safety, and a fixture compiled with
# its options shows that a read without the queue's check and a write without
# the lock are refused.
function(tv_add_thread_safety_check)
  set(missing "")
  get_target_property(options measurement_sdk COMPILE_OPTIONS)
  if(NOT options MATCHES "-Wthread-safety")
    set(missing measurement_sdk)
  endif()
  add_test(NAME thread_safety
           COMMAND ${CMAKE_COMMAND} -DCOMPILER=${CMAKE_CXX_COMPILER} -DFLAG=-Wthread-safety
                   "-DOPTIONS=$<TARGET_PROPERTY:measurement_sdk,COMPILE_OPTIONS>"
                   "-DINCLUDES=${PROJECT_SOURCE_DIR}/platform;${PROJECT_SOURCE_DIR}/src"
                   -DFIXTURE=${PROJECT_SOURCE_DIR}/cmake/thread_safety_fixture "-DMISSING=${missing}"
                   -DSOURCES=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/check_planted_static.cmake)
endfunction()

function(tv_add_static_checks)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  tv_add_planted_static_test(exit_time_destructors -Wexit-time-destructors exit_time_fixture)
  tv_add_planted_static_test(global_constructors -Wglobal-constructors global_constructor_fixture
                             REGISTRATIONS ${TV_LOAD_AT_START_REGISTRATIONS})
  tv_add_thread_safety_check()
endfunction()
