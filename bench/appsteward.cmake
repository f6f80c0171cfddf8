# appsteward end to end: N instances from config to Activated with scripted siblings.
if(TARGET appsteward AND TARGET appsteward_siblings)
  add_executable(appsteward_bench ${CMAKE_CURRENT_LIST_DIR}/appsteward_bench.cpp)
  target_link_libraries(appsteward_bench PRIVATE appsteward_siblings sandbox)
  target_compile_definitions(appsteward_bench PRIVATE APPSTEWARD_BINARY="$<TARGET_FILE:appsteward>")
  add_dependencies(appsteward_bench appsteward)
endif()

# The whole stack, real reference siblings and scripted ones, against a hop floor.
if(TARGET appsteward AND TARGET appsteward_siblings AND TARGET keymint)
  add_executable(stack_timing ${CMAKE_CURRENT_LIST_DIR}/stack_bench.cpp)
  target_link_libraries(stack_timing PRIVATE appsteward_siblings program_support sandbox OpenSSL::Crypto)
  target_compile_definitions(stack_timing PRIVATE
    APPSTEWARD_PATH="$<TARGET_FILE:appsteward>"
    KEYMINT_PATH="$<TARGET_FILE:keymint>"
    NETWEAVER_PATH="$<TARGET_FILE:netweaver>"
    IMGCHECK_PATH="$<TARGET_FILE:imgcheck>"
    FETCHER_PATH="$<TARGET_FILE:fetcher>"
    VMRUNNER_PATH="$<TARGET_FILE:vmrunner>")
  add_dependencies(stack_timing appsteward keymint fetcher imgcheck netweaver vmrunner)
endif()
