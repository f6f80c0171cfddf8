# Directory messaging throughput against a plain read+decode loop (see bench/watch_bench.cpp).
add_executable(watch_bench ${CMAKE_CURRENT_SOURCE_DIR}/watch_bench.cpp)
target_link_libraries(watch_bench PRIVATE watch)
