# The configure-time check of the updater key: what a packager may pass, and
# the mistakes it stops before a program is built that refuses every installer.
# Run as `cmake -DTESSIL_SOURCE_DIR=<sources> -P updater_key_test.cmake`.

set(module "${TESSIL_SOURCE_DIR}/tessil-core/cmake/updater_key.cmake")
include("${module}")

# A made-up key, as minisign writes its public-key file:
#   untrusted comment: minisign public key 54D5EE4A39DCD46C
#   RWRs1Nw5Su7VVPrt8yGVvd1wQ8xGoLngFri6SL9DLSqn+g6cOUfYCDlY
set(key_line "RWRs1Nw5Su7VVPrt8yGVvd1wQ8xGoLngFri6SL9DLSqn+g6cOUfYCDlY")
# `base64 -w0` of that file.
set(whole_file "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTRENUVFNEEzOURDRDQ2QwpSV1JzMU53NVN1N1ZWUHJ0OHlHVnZkMXdROHhHb0xuZ0ZyaTZTTDlETFNxbitnNmNPVWZZQ0RsWQo=")

set(failures "")
function(expect name key wanted)
  tessil_updater_key_problem("${key}" problem)
  if(wanted STREQUAL "accepted")
    if(NOT problem STREQUAL "")
      set(failures "${failures}\n  ${name}: refused (${problem})" PARENT_SCOPE)
    endif()
  else()
    string(FIND "${problem}" "${wanted}" at)
    if(at EQUAL -1)
      set(failures "${failures}\n  ${name}: wanted \"${wanted}\", got \"${problem}\"" PARENT_SCOPE)
    endif()
  endif()
endfunction()

expect("empty: no updates" "" accepted)
expect("blank: no updates" " \t\n" accepted)
expect("the whole file" "${whole_file}" accepted)
expect("the whole file, surrounded by blanks" "  ${whole_file}\n" accepted)
expect("the file without its last line break"
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTRENUVFNEEzOURDRDQ2QwpSV1JzMU53NVN1N1ZWUHJ0OHlHVnZkMXdROHhHb0xuZ0ZyaTZTTDlETFNxbitnNmNPVWZZQ0RsWQ=="
  accepted)
expect("the file with CRLF line ends"
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTRENUVFNEEzOURDRDQ2Qw0KUldSczFOdzVTdTdWVlBydDh5R1Z2ZDF3UTh4R29MbmdGcmk2U0w5RExTcW4rZzZjT1VmWUNEbFkNCg=="
  accepted)
expect("a comment beyond ASCII"
  "dW50cnVzdGVkIGNvbW1lbnQ6IGNsw6kgZGUgbWlzZSDDoCBqb3VyClJXUnMxTnc1U3U3VlZQcnQ4eUdWdmQxd1E4eEdvTG5nRnJpNlNMOURMU3FuK2c2Y09VZllDRGxZCg=="
  accepted)

expect("the key line alone" "${key_line}" "the key line alone")
expect("the file's text itself"
  "untrusted comment: minisign public key 54D5EE4A39DCD46C\n${key_line}\n" "not one line of standard Base64")
string(SUBSTRING "${whole_file}" 0 76 wrapped_head)
string(SUBSTRING "${whole_file}" 76 -1 wrapped_tail)
expect("Base64 wrapped at 76 letters (base64 without -w0)" "${wrapped_head}\n${wrapped_tail}"
  "not one line of standard Base64")
string(REGEX REPLACE "=+$" "" unpadded "${whole_file}")
expect("Base64 without its padding" "${unpadded}" "not one line of standard Base64")
string(REGEX REPLACE "o=$" "p=" loose "${whole_file}")
expect("Base64 with bits set past its last byte" "${loose}" "not one line of standard Base64")
expect("URL-safe Base64" "${whole_file}_-" "not one line of standard Base64")
expect("the comment line alone"
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTRENUVFNEEzOURDRDQ2Qwo="
  "two lines of a minisign public-key file")
expect("a key line cut short"
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTRENUVFNEEzOURDRDQ2QwpSV1JzMU53NVN1N1ZWUHJ0OHlHVnZkMXdROHhHb0xuZ0ZyaTZTTDlECg=="
  "two lines of a minisign public-key file")
expect("a third line (a signature file, say)"
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTRENUVFNEEzOURDRDQ2QwpSV1JzMU53NVN1N1ZWUHJ0OHlHVnZkMXdROHhHb0xuZ0ZyaTZTTDlETFNxbitnNmNPVWZZQ0RsWQp0cnVzdGVkIGNvbW1lbnQ6IHgK"
  "two lines of a minisign public-key file")
expect("no untrusted comment"
  "Y29tbWVudDogeApSV1JzMU53NVN1N1ZWUHJ0OHlHVnZkMXdROHhHb0xuZ0ZyaTZTTDlETFNxbitnNmNPVWZZQ0RsWQo="
  "two lines of a minisign public-key file")

# Configuring with a refused key stops, saying what to pass; a good one goes on.
foreach(given IN ITEMS "${key_line}" "${whole_file}")
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DTESSIL_UPDATER_PUBLIC_KEY=${given}" -P "${module}"
    RESULT_VARIABLE result ERROR_VARIABLE said)
  string(REGEX REPLACE "[ \n]+" " " said "${said}")
  if(given STREQUAL key_line)
    string(FIND "${said}" "-DTESSIL_UPDATER_PUBLIC_KEY=\"$(base64 -w0 minisign.pub)\"" advice)
    if(result EQUAL 0 OR advice EQUAL -1)
      set(failures "${failures}\n  configuring with the key line went on, or without advice: ${said}")
    endif()
  elseif(NOT result EQUAL 0)
    set(failures "${failures}\n  configuring with the whole file stopped: ${said}")
  endif()
endforeach()

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "updater key check:${failures}")
endif()
