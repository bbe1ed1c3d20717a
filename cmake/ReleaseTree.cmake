# The options of build/release, read by scripts/run (which builds the host and
# the local services there) and by scripts/test (which builds everything else
# there: every library, program and benchmark), each with
#   cmake -C cmake/ReleaseTree.cmake ...
# so that neither command inherits what the other, or a developer, left in the
# tree's cache, and each reuses what the other built.
#
# Every file compiles on its own here: no batches (TV_UNITY) and no shared
# precompiled header (TV_LIBRARY_PCH), which the sanitizer trees use and which
# hide a forgotten include. This is the tree that finds one, as anyone building
# the host would; cmake/include_fixture shows that it does (test
# forgotten_include).
set(CMAKE_BUILD_TYPE Release CACHE STRING "" FORCE)
set(TV_TESTS OFF CACHE BOOL "" FORCE)
set(TV_BENCH ON CACHE BOOL "" FORCE)
set(TV_FUZZ OFF CACHE BOOL "" FORCE)
set(TV_SANITIZE OFF CACHE BOOL "" FORCE)
set(TV_TSAN OFF CACHE BOOL "" FORCE)
set(TV_UNITY OFF CACHE BOOL "" FORCE)
set(TV_LIBRARY_PCH OFF CACHE BOOL "" FORCE)
