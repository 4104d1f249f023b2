# Writes the program's version into a C++ source file, rewriting it only when
# the text changed (so an unchanged version rebuilds nothing). Run at every
# build with -DPROJECT_VERSION=... -DSOURCE_DIR=... -DOUTPUT=...
#
# The version is "v<project version>", followed by "+<git describe>" when the
# sources are a git checkout; without a project version it is "dev", the
# development version that never checks for updates. The describe text is
# made one semantic-version build identifier ([0-9A-Za-z-] only), so the
# version stays a valid semantic version.
set(version "dev")
if(PROJECT_VERSION)
  set(version "v${PROJECT_VERSION}")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" describe --always --dirty
      WORKING_DIRECTORY "${SOURCE_DIR}"
      OUTPUT_VARIABLE describe
      RESULT_VARIABLE describe_result
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
    if(describe_result EQUAL 0 AND NOT describe STREQUAL "")
      string(REGEX REPLACE "[^0-9A-Za-z-]" "-" describe "${describe}")
      set(version "${version}+${describe}")
    endif()
  endif()
endif()

set(content "// Generated at build time from the project version and git describe.
#include \"app/app.hpp\"

namespace brivel::app {

std::string_view Version() { return \"${version}\"; }

}  // namespace brivel::app
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" existing)
else()
  set(existing "")
endif()
if(NOT existing STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
