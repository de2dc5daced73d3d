# The store's benchmark (bench/bench_quilvex_store.cpp), included by bench/CMakeLists.txt.
if(TARGET quilvex_core)
  add_executable(bench_quilvex_store ${CMAKE_SOURCE_DIR}/bench/bench_quilvex_store.cpp)
  target_link_libraries(bench_quilvex_store PRIVATE quilvex_core source_test_hooks benchmark::benchmark)
  set_target_properties(bench_quilvex_store PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
