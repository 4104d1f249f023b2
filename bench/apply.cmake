# The first apply of a zone through a real adapter: requests per created
# record and wall time against an in-process fake of the service.
add_executable(apply_bench ${CMAKE_CURRENT_LIST_DIR}/apply_bench.cpp)
target_include_directories(apply_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(apply_bench PRIVATE brivel_provider_cloudflare brivel_platform_http_client
                      brivel_platform benchmark::benchmark_main fmt::fmt nlohmann_json::nlohmann_json)
