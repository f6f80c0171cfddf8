# Peak memory of appsteward for one instance config at the bounds of its lists.
if(TARGET appsteward_core)
  add_executable(configmemory_bench ${CMAKE_CURRENT_LIST_DIR}/configmemory.cpp)
  target_link_libraries(configmemory_bench PRIVATE appsteward_program appsteward_core sandbox)
endif()
