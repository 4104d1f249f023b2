# The slow-client load of the HTTP benchmark (bench/http_bench.sh, `make bench-http`).
add_executable(slow_clients ${CMAKE_CURRENT_LIST_DIR}/slow_clients.cpp)
target_compile_options(slow_clients PRIVATE ${BRIVEL_WARNINGS})
target_link_libraries(slow_clients PRIVATE Threads::Threads)
