# The check that the libraries refuse statics with a destructor: a fixture
# compiled with the options of a measurement library (see
# check_exit_time_destructors.cmake), and every library of src/ and
# platform/ built with the flag. Clang only: other compilers lack the flag.

function(tv_add_exit_time_destructors_test)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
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
    if(NOT options MATCHES "-Wexit-time-destructors")
      list(APPEND missing ${target})
    endif()
  endforeach()
  add_test(NAME exit_time_destructors
           COMMAND ${CMAKE_COMMAND} -DCOMPILER=${CMAKE_CXX_COMPILER}
                   "-DOPTIONS=$<TARGET_PROPERTY:measurement_core,COMPILE_OPTIONS>"
                   "-DINCLUDES=${PROJECT_SOURCE_DIR}/platform;${PROJECT_SOURCE_DIR}/src"
                   -DFIXTURE=${PROJECT_SOURCE_DIR}/cmake/exit_time_fixture "-DMISSING=${missing}"
                   -P ${PROJECT_SOURCE_DIR}/cmake/check_exit_time_destructors.cmake)
endfunction()
