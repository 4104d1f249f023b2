brivel_test(platform_log_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp
  DEPS brivel_platform
  )
