# Builds the fixture library of cmake/include_fixture twice, with the
# project's own library rules (cmake/Project.cmake):
#  - with the release tree's options (cmake/ReleaseTree.cmake): Planted.cpp
#    uses a name of Fields.h without including it, and the build must fail
#    on that name;
#  - the same in batches (TV_UNITY): the batch reads Neighbour.cpp's include
#    first, so the build must succeed. The fault hides there, as it does in
#    the sanitizer trees; only a tree that compiles each file alone finds it.
#   cmake -DROOT=<project> -DGENERATOR=<gen> -DC_COMPILER=<cc> -DCXX_COMPILER=<c++> -DWORK=<dir> -P <this>
file(REMOVE_RECURSE ${WORK})

function(build_fixture tree result_var output_var)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${ROOT}/cmake/include_fixture -B ${WORK}/${tree} -G ${GENERATOR}
            -C ${ROOT}/cmake/ReleaseTree.cmake -DTV_PROJECT_CMAKE=${ROOT}/cmake/Project.cmake
            -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${ARGN}
    RESULT_VARIABLE configured OUTPUT_VARIABLE configure_output ERROR_VARIABLE configure_output)
  if(NOT configured EQUAL 0)
    message(FATAL_ERROR "the fixture (${tree}) did not configure:\n${configure_output}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/${tree}
                  RESULT_VARIABLE built OUTPUT_VARIABLE build_output ERROR_VARIABLE build_output)
  set(${result_var} ${built} PARENT_SCOPE)
  set(${output_var} "${build_output}" PARENT_SCOPE)
endfunction()

build_fixture(alone alone_result alone_output)
if(alone_result EQUAL 0)
  message(FATAL_ERROR "the release tree's options built a file that forgets an include:\n${alone_output}")
endif()
if(NOT alone_output MATCHES "Planted\\.cpp[^\n]*PlantedField")
  message(FATAL_ERROR "the fixture failed, but not for its forgotten include:\n${alone_output}")
endif()

build_fixture(batched batched_result batched_output -DTV_UNITY=ON)
if(NOT batched_result EQUAL 0)
  message(FATAL_ERROR "the fixture did not build in batches, where its neighbour's include hides the fault:\n${batched_output}")
endif()
message(STATUS "the forgotten include is found when each file compiles alone")
