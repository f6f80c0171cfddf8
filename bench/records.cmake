# Encode and decode of records against simdjson's raw parse and a memcpy of the same bytes.
add_executable(records_bench ${CMAKE_CURRENT_LIST_DIR}/records_bench.cpp)
target_link_libraries(records_bench PRIVATE types benchmark::benchmark)
