brivel_test(platform_encoding_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/crypto_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json_test.cpp
  DEPS brivel_platform
  )
target_link_libraries(platform_encoding_test PRIVATE nlohmann_json::nlohmann_json)
