brivel_test(platform_http_client_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_fake_transport_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/loopback_http_server.cpp
  DEPS brivel_platform_http_client
  )
