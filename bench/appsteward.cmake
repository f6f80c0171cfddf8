# appsteward end to end: N instances from config to Activated with scripted siblings.
if(TARGET appsteward AND TARGET appsteward_siblings)
  add_executable(appsteward_bench ${CMAKE_CURRENT_LIST_DIR}/appsteward_bench.cpp)
  target_link_libraries(appsteward_bench PRIVATE appsteward_siblings sandbox)
  target_compile_definitions(appsteward_bench PRIVATE APPSTEWARD_BINARY="$<TARGET_FILE:appsteward>")
  add_dependencies(appsteward_bench appsteward)
endif()
