# The source commit a build compiles into its release identity: the one a
# packager passes, else the HEAD of the checkout the sources are, else none at
# all; never one made up. Run as
# `cmake -DTESSIL_SOURCE_DIR=<sources> -P release_identity_test.cmake`.

set(module "${TESSIL_SOURCE_DIR}/tessil-core/cmake/release_identity.cmake")
include("${module}")

set(failures "")
function(expect name given folder wanted)
  tessil_release_source_sha(sha "${given}" "${folder}")
  if(NOT sha STREQUAL wanted)
    set(failures "${failures}\n  ${name}: wanted \"${wanted}\", got \"${sha}\"" PARENT_SCOPE)
  endif()
endfunction()

# A folder that no checkout holds.
if(DEFINED ENV{TMPDIR})
  set(temporary "$ENV{TMPDIR}")
else()
  set(temporary "/tmp")
endif()
string(RANDOM LENGTH 12 suffix)
set(outside "${temporary}/tessil-no-checkout-${suffix}")
file(MAKE_DIRECTORY "${outside}")

set(commit "0123456789abcdef0123456789abcdef01234567")
expect("a commit passed" "${commit}" "${outside}" "${commit}")
expect("a commit passed in capitals" "0123456789ABCDEF0123456789ABCDEF01234567" "${outside}" "${commit}")
expect("sources without source-control data" "" "${outside}" "")
# An archive unpacked inside some other checkout: that checkout's HEAD is not
# the commit of these sources.
expect("sources inside another checkout" "" "${TESSIL_SOURCE_DIR}/tessil-core" "")

execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${TESSIL_SOURCE_DIR}"
  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE not_a_checkout)
if(not_a_checkout)
  set(head "")
endif()
expect("the checkout itself" "" "${TESSIL_SOURCE_DIR}" "${head}")

# A commit passed that is none stops configuring and says what to pass.
foreach(given IN ITEMS "000" "0123456789abcdef0123456789abcdef0123456" "g123456789abcdef0123456789abcdef01234567"
                       "0123456789abcdef0123456789abcdef012345678")
  set(driver "${outside}/configure.cmake")
  file(WRITE "${driver}" "include(\"${module}\")\ntessil_release_source_sha(sha \"${given}\" \"${outside}\")\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" -P "${driver}" RESULT_VARIABLE result ERROR_VARIABLE said)
  string(REGEX REPLACE "[ \n]+" " " said "${said}")
  string(FIND "${said}" "TESSIL_SOURCE_SHA must be the 40-digit hexadecimal commit" advice)
  if(result EQUAL 0 OR advice EQUAL -1)
    set(failures "${failures}\n  \"${given}\" passed as the commit: ${said}")
  endif()
endforeach()

file(REMOVE_RECURSE "${outside}")
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "release identity:${failures}")
endif()
