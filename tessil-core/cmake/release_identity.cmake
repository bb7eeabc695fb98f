# The source commit of this build, compiled into the release identity. A packaging
# build passes TESSIL_SOURCE_SHA; otherwise the checkout's HEAD at configure time.
set(TESSIL_SOURCE_SHA "" CACHE STRING "40-digit lower-case source commit compiled into the release identity")
set(_tessil_source_sha "${TESSIL_SOURCE_SHA}")
if(NOT _tessil_source_sha)
  execute_process(COMMAND git rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _tessil_source_sha
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE _tessil_git_result)
  if(NOT _tessil_git_result EQUAL 0)
    set(_tessil_source_sha "")
  endif()
endif()
string(TOLOWER "${_tessil_source_sha}" _tessil_source_sha)
if(NOT _tessil_source_sha MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
  set(_tessil_source_sha "0000000000000000000000000000000000000000")
endif()
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/base/version.cc
  PROPERTIES COMPILE_DEFINITIONS "TESSIL_BUILD_SOURCE_SHA=\"${_tessil_source_sha}\"")
