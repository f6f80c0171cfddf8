# The atomic replacement of a record file, with and without a sync of its directory.
add_executable(recordfile_bench ${CMAKE_CURRENT_LIST_DIR}/recordfile_bench.cpp)
target_link_libraries(recordfile_bench PRIVATE types benchmark::benchmark)
