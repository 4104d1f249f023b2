# Planning one zone: building the desired and actual states and diffing them.
add_executable(reconcile_bench ${CMAKE_CURRENT_LIST_DIR}/reconcile_bench.cpp)
target_link_libraries(reconcile_bench PRIVATE brivel_reconcile benchmark::benchmark_main)
