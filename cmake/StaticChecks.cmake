# The checks that the libraries' statics need no order at start and nothing
# at exit, and that their thread rules are the compiler's to check. Each
# compiles a fixture with the options of libraries of the tree (see
# check_planted_static.cmake): every fault planted in its Planted.cpp must be
# refused for the flag, its Kept.cpp taken; and the targets the flag is for
# must be built with it. Clang only: other compilers lack the flags.
#
#   -Wexit-time-destructors  no static has a destructor (an exit() from any
#                            thread must not destroy what a worker reads);
#                            every library of src/ and platform/
#   -Wglobal-constructors    nothing is made at namespace scope while the
#                            program starts, whose order depends on the link,
#                            except the registrations named below
#                            (objc/LoadAtStart.h); the same libraries
#   -Wthread-safety          what a lock guards or a queue owns is read and
#                            written only holding it (dispatch/ThreadSafety.h);
#                            every target of the tree: libraries, programs,
#                            test binaries, benchmarks and fuzz targets

# The classes that register with the object runtime when the program starts.
set(TV_LOAD_AT_START_REGISTRATIONS
    NSApplicationRegistration
    RIRInstallationsRegistration
    RIZEzedidevoConnectorRegistration
    RIZEzedidevoRegistration
    VUZAnalyticsRegistration
    VUZMeasurementRegistration)

# Whether <target> is built with <flag> and does not turn it off again.
function(tv_built_with target flag out)
  get_target_property(options ${target} COMPILE_OPTIONS)
  string(REPLACE "-W" "-Wno-" flag_off "${flag}")
  if(options MATCHES "${flag}" AND NOT options MATCHES "${flag_off}")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# tv_add_planted_test(<name> <flag> <fixture> COMPILED_AS <targets...>
#                     [MISSING <targets...>] [REGISTRATIONS <names...>])
# The test <name>: the fixture compiled with the options of each of
# COMPILED_AS; it fails while MISSING names a target built without the flag.
function(tv_add_planted_test name flag fixture)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "COMPILED_AS;MISSING;REGISTRATIONS")
  set(registrations "")
  if(arg_REGISTRATIONS)
    string(REPLACE ";" "," names "${arg_REGISTRATIONS}")
    set(registrations "-DREGISTRATIONS=${names}")
  endif()
  set(options "")
  foreach(target ${arg_COMPILED_AS})
    list(APPEND options "-DOPTIONS_${target}=$<TARGET_PROPERTY:${target},COMPILE_OPTIONS>")
  endforeach()
  string(REPLACE ";" "," compiled_as "${arg_COMPILED_AS}")
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -DCOMPILER=${CMAKE_CXX_COMPILER} -DFLAG=${flag}
                   -DCOMPILED_AS=${compiled_as} ${options}
                   "-DINCLUDES=${PROJECT_SOURCE_DIR}/platform;${PROJECT_SOURCE_DIR}/src"
                   -DFIXTURE=${PROJECT_SOURCE_DIR}/cmake/${fixture} "-DMISSING=${arg_MISSING}"
                   -DSOURCES=${PROJECT_SOURCE_DIR} ${registrations}
                   -P ${PROJECT_SOURCE_DIR}/cmake/check_planted_static.cmake)
endfunction()

# The static checks: every library of src/ and platform/ but test support
# has the flag; the fixture is compiled as a measurement library's file.
function(tv_add_planted_static_test name flag fixture)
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
    tv_built_with(${target} ${flag} built)
    if(NOT built)
      list(APPEND missing ${target})
    endif()
  endforeach()
  tv_add_planted_test(${name} ${flag} ${fixture} COMPILED_AS measurement_core MISSING ${missing} ${ARGN})
endfunction()

# The thread rules: every target of the tree that compiles code is built
# with -Wthread-safety. The fixture is compiled as a file of the engine's
# library and of a platform library (every library and program takes the
# same options): a fault planted in either is refused.
# Called once every folder, bench/ and fuzz/ are added.
function(tv_add_thread_safety_check)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  set(flag -Wthread-safety)
  tv_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(missing "")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    tv_built_with(${target} ${flag} built)
    if(NOT built)
      list(APPEND missing ${target})
    endif()
  endforeach()
  tv_add_planted_test(thread_safety ${flag} thread_safety_fixture COMPILED_AS measurement_sdk dispatch
                      MISSING ${missing})
endfunction()

function(tv_add_static_checks)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  tv_add_planted_static_test(exit_time_destructors -Wexit-time-destructors exit_time_fixture)
  tv_add_planted_static_test(global_constructors -Wglobal-constructors global_constructor_fixture
                             REGISTRATIONS ${TV_LOAD_AT_START_REGISTRATIONS})
endfunction()
