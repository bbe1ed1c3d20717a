# The registry of shared instances is linked by the libraries whose accessors
# keep a process-wide instance, so it is built also when the tests are not.
add_library(tv_shared_instances STATIC ${CMAKE_CURRENT_LIST_DIR}/SharedInstances.cpp)
target_include_directories(tv_shared_instances PUBLIC ${PROJECT_SOURCE_DIR}/platform)
target_compile_options(tv_shared_instances PRIVATE ${TV_WARNINGS})
target_link_libraries(tv_shared_instances PUBLIC Threads::Threads)
