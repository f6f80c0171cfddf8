# Churn: both agents' RSS, open fds and threads after rounds of records created and deleted.
add_executable(churn_bench ${CMAKE_CURRENT_LIST_DIR}/churn_bench.cpp)
target_link_libraries(churn_bench PRIVATE churn_driver sandbox)
target_compile_definitions(churn_bench PRIVATE
  APPSTEWARD_BINARY="$<TARGET_FILE:appsteward>"
  KEYMINT_BINARY="$<TARGET_FILE:keymint>")
add_dependencies(churn_bench appsteward keymint)
