# The check that the release tree finds a forgotten include: the fixture
# library of cmake/include_fixture, configured with the release tree's own
# options (cmake/ReleaseTree.cmake) and the project's library rules, must
# fail to build; in batches it must build, which is why the release tree
# compiles each file on its own (see check_forgotten_include.cmake).

function(tv_add_forgotten_include_test)
  add_test(NAME forgotten_include
           COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DGENERATOR=${CMAKE_GENERATOR}
                   -DC_COMPILER=${CMAKE_C_COMPILER} -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/forgotten_include
                   -P ${PROJECT_SOURCE_DIR}/cmake/check_forgotten_include.cmake)
endfunction()
