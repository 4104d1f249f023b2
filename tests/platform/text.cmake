# Text utilities: time text, durations, quoting, IP addresses, URLs.
brivel_test(platform_text_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/time_text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/duration_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/quote_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/netaddr_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/url_test.cpp
  DEPS brivel_platform
  )
