# Whole reconcile runs through the engine, database on disk, provider in process.
add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp)
target_include_directories(engine_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(engine_bench PRIVATE brivel_reconcile brivel_dnsrecord_loader brivel_audit
                      brivel_repository brivel_database benchmark::benchmark_main fmt::fmt)
