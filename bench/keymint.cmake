# keymint: micro benchmarks of the allocation steps, and the end-to-end driver.
add_executable(keymint_micro_bench ${CMAKE_CURRENT_LIST_DIR}/keymint_micro.cpp)
target_link_libraries(keymint_micro_bench PRIVATE keymint_agent benchmark::benchmark)

add_executable(keymint_e2e_bench ${CMAKE_CURRENT_LIST_DIR}/keymint_e2e.cpp)
target_link_libraries(keymint_e2e_bench PRIVATE keymint_crypto sandbox)
target_compile_definitions(keymint_e2e_bench PRIVATE KEYMINT_BINARY="$<TARGET_FILE:keymint>")
add_dependencies(keymint_e2e_bench keymint)
