# The folder boundary check: a folder's code includes only the folders of the
# libraries it links (its DEPS, directly or through them), and test-support
# headers are included by tests and benchmarks only.
#
# The libraries are found, not listed: after every folder is added, the
# project's library targets are read back with their source folders, their
# links and their include roots, and written to a manifest that the checker
# (check_folder_boundaries.py) holds the sources to: the files the libraries
# and programs compile, and every header they include. A library linking the
# test framework is test support, and so is any header named *TestSupport.h.
# Where one folder holds several libraries, a file belongs to the library
# that compiles it (a header to the one that compiles its .cpp).
#
# A library of several folders may state their order, top first, in its
# target property TV_FOLDER_ORDER (folders relative to its CMakeLists.txt):
# then its code includes a header of its own folders only from its own
# folder or one below, and each of its folders has a place in the order.

function(tv_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    tv_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(tv_add_folder_boundary_test)
  tv_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(lines "")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY)$")
      set(kind library)
    elseif(type STREQUAL "EXECUTABLE" AND NOT target MATCHES "_test$")
      # A program's sources are checked too; it owns no folder.
      set(kind program)
    else()
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(dirs ${source_dir})
    set(files "")
    get_target_property(sources ${target} SOURCES)
    if(sources)
      foreach(source ${sources})
        if(NOT IS_ABSOLUTE ${source})
          set(source ${source_dir}/${source})
        endif()
        get_filename_component(source_folder ${source} DIRECTORY)
        list(APPEND dirs ${source_folder})
        list(APPEND files ${source})
      endforeach()
    endif()
    set(links "")
    set(roots "")
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
      get_target_property(value ${target} ${property})
      if(NOT value)
        continue()
      elseif(property MATCHES "LINK_LIBRARIES")
        list(APPEND links ${value})
      else()
        list(APPEND roots ${value})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES dirs)
    list(REMOVE_DUPLICATES links)
    list(REMOVE_DUPLICATES roots)
    # Fields are separated by tabs, list items by "|": the checker splits them.
    string(REPLACE ";" "|" dirs "${dirs}")
    string(REPLACE ";" "|" links "${links}")
    string(REPLACE ";" "|" roots "${roots}")
    string(REPLACE ";" "|" files "${files}")
    set(order "")
    if(kind STREQUAL "program")
      set(dirs "")
    else()
      get_target_property(layers ${target} TV_FOLDER_ORDER)
      if(layers)
        foreach(layer ${layers})
          get_filename_component(layer ${layer} ABSOLUTE BASE_DIR ${source_dir})
          list(APPEND order ${layer})
        endforeach()
      endif()
    endif()
    string(REPLACE ";" "|" order "${order}")
    string(APPEND lines "${target}\t${dirs}\t${links}\t${roots}\t${files}\t${kind}\t${order}\n")
  endforeach()
  set(manifest ${PROJECT_BINARY_DIR}/folder_boundaries.txt)
  file(WRITE ${manifest}.new "${lines}")
  file(COPY_FILE ${manifest}.new ${manifest} ONLY_IF_DIFFERENT)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(checker ${PROJECT_SOURCE_DIR}/cmake/check_folder_boundaries.py)
  add_test(NAME folder_boundaries
           COMMAND Python3::Interpreter ${checker} --root ${PROJECT_SOURCE_DIR} --manifest ${manifest})
  # The check itself: a fixture tree that breaks each rule once must give
  # exactly the expected findings.
  add_test(NAME folder_boundaries.fixture
           COMMAND Python3::Interpreter ${checker} --self-test ${PROJECT_SOURCE_DIR}/cmake/boundary_fixture)
endfunction()
