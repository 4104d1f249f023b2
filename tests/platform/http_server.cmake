brivel_test(platform_http_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_server_test.cpp
  DEPS brivel_platform_http_server
  )
