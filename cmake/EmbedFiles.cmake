# brivel_embed_files(<out-var> DIR <dir> OUTPUT <name.cpp> HEADER <pkg/x.hpp>
#   NAMESPACE <ns> TYPE <struct> FUNCTION <name> NAME_PATTERN <regex>
#   [GLOB <pattern>] [RECURSE] [ALLOW_EMPTY] [COMMENT <text>])
# Embeds the files of DIR matching GLOB (default "*") into a generated source
# (see embed_files.cmake) and sets <out-var> to its path. The names go on the
# command line, so that adding or removing a file also regenerates it.
function(brivel_embed_files out_var)
  cmake_parse_arguments(PARSE_ARGV 1 E "RECURSE;ALLOW_EMPTY"
    "DIR;OUTPUT;HEADER;NAMESPACE;TYPE;FUNCTION;NAME_PATTERN;GLOB;COMMENT" "")
  if(NOT E_GLOB)
    set(E_GLOB "*")
  endif()
  if(E_RECURSE)
    file(GLOB_RECURSE paths CONFIGURE_DEPENDS "${E_DIR}/${E_GLOB}")
  else()
    file(GLOB paths CONFIGURE_DEPENDS "${E_DIR}/${E_GLOB}")
  endif()
  set(names "")
  foreach(path IN LISTS paths)
    file(RELATIVE_PATH name "${E_DIR}" "${path}")
    list(APPEND names "${name}")
  endforeach()
  string(REPLACE ";" "," name_arg "${names}")
  set(allow_empty OFF)
  if(E_ALLOW_EMPTY)
    set(allow_empty ON)
  endif()
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${E_OUTPUT}")
  set(script "${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}"
            "-DDIR=${E_DIR}" "-DNAMES=${name_arg}" "-DOUTPUT=${output}"
            "-DHEADER=${E_HEADER}" "-DNAMESPACE=${E_NAMESPACE}" "-DTYPE=${E_TYPE}"
            "-DFUNCTION=${E_FUNCTION}" "-DNAME_PATTERN=${E_NAME_PATTERN}"
            "-DALLOW_EMPTY=${allow_empty}"
            -P "${script}"
    DEPENDS ${paths} "${script}"
    COMMENT "${E_COMMENT}"
    VERBATIM)
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()
