# The source commit of this build, compiled into the release identity. A packaging
# build passes TESSIL_SOURCE_SHA; otherwise it is the HEAD of the checkout that the
# sources are. A build with neither (a source archive, no git) has no source commit:
# its text stays empty, and such a build never reports to the service nor updates.
# Nothing is ever made up in its place: a made-up commit would pass for a real one.

# Sets <out> to the source commit: <given> when not empty (it must be a commit, or
# configuring stops), else the HEAD of the git checkout whose top is <source_dir>,
# else empty. A checkout further up (an archive unpacked inside another repository)
# is not this source's and counts as none.
function(tessil_release_source_sha out given source_dir)
  set(sha "${given}")
  if(sha STREQUAL "")
    execute_process(COMMAND git rev-parse --show-toplevel HEAD
      WORKING_DIRECTORY "${source_dir}"
      OUTPUT_VARIABLE git_answer
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET
      RESULT_VARIABLE git_result)
    string(REPLACE "\n" ";" git_answer "${git_answer}")
    list(LENGTH git_answer git_lines)
    if(git_result EQUAL 0 AND git_lines EQUAL 2)
      list(GET git_answer 0 top)
      list(GET git_answer 1 head)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${source_dir}" here)
      if(top STREQUAL here)
        set(sha "${head}")
      endif()
    endif()
  endif()
  string(TOLOWER "${sha}" sha)
  string(REGEX MATCH "^[0-9a-f]+$" hex "${sha}")
  string(LENGTH "${sha}" length)
  if(hex STREQUAL "" OR NOT length EQUAL 40)
    if(NOT given STREQUAL "")
      message(FATAL_ERROR "TESSIL_SOURCE_SHA must be the 40-digit hexadecimal commit the sources were "
        "taken from (git rev-parse HEAD), not \"${given}\".")
    endif()
    set(sha "")
  endif()
  set(${out} "${sha}" PARENT_SCOPE)
endfunction()

# A script (the tests of this file) only wants the function.
if(CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

set(TESSIL_SOURCE_SHA "" CACHE STRING
  "40-digit hexadecimal source commit compiled into the release identity (default: the checkout's HEAD)")
tessil_release_source_sha(_tessil_source_sha "${TESSIL_SOURCE_SHA}" "${CMAKE_SOURCE_DIR}")
if(_tessil_source_sha STREQUAL "")
  message(STATUS "No source commit for this build (not a git checkout, and TESSIL_SOURCE_SHA unset): "
    "updates are off in it")
endif()
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/base/version.cc
  PROPERTIES COMPILE_DEFINITIONS "TESSIL_BUILD_SOURCE_SHA=\"${_tessil_source_sha}\"")
