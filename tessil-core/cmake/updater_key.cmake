# The updater key that release installers are checked against, as the build
# compiles it in: the standard Base64, on one line with its "=" padding, of the
# whole public-key file that minisign writes, both of its lines (the "untrusted
# comment: ..." line and the key line), e.g. "$(base64 -w0 minisign.pub)". Not
# the key line alone: a program built with that refuses every installer. Empty
# builds the program without updates. Configuring stops on any other value.

set(_tessil_base64_alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")

# Sets <out> to the text that canonical standard Base64 <text> decodes to, with
# every byte from 0x80 up shown as "?", or to "" with <ok> false when <text> is
# not such Base64 or decodes to other control characters than tab, CR and LF.
function(_tessil_decode_base64_text text out ok)
  set(${out} "" PARENT_SCOPE)
  set(${ok} FALSE PARENT_SCOPE)
  string(LENGTH "${text}" length)
  math(EXPR rest "${length} % 4")
  string(REGEX MATCH "^[A-Za-z0-9+/]*=?=?$" form "${text}")
  if(length EQUAL 0 OR NOT rest EQUAL 0 OR form STREQUAL "")
    return()
  endif()
  string(REGEX REPLACE "=+$" "" body "${text}")
  string(LENGTH "${body}" body_length)
  set(bits 0)
  set(held 0)
  set(decoded "")
  if(body_length GREATER 0)
    math(EXPR last "${body_length} - 1")
    foreach(at RANGE 0 ${last})
      string(SUBSTRING "${body}" ${at} 1 letter)
      string(FIND "${_tessil_base64_alphabet}" "${letter}" value)
      math(EXPR bits "((${bits} << 6) | ${value}) & 16777215")
      math(EXPR held "${held} + 6")
      if(held GREATER_EQUAL 8)
        math(EXPR held "${held} - 8")
        math(EXPR byte "(${bits} >> ${held}) & 255")
        if(byte EQUAL 9 OR byte EQUAL 10 OR byte EQUAL 13 OR (byte GREATER_EQUAL 32 AND byte LESS 127))
          string(ASCII ${byte} character)
        elseif(byte GREATER_EQUAL 128)
          set(character "?")
        else()
          return()
        endif()
        string(APPEND decoded "${character}")
      endif()
    endforeach()
  endif()
  # Canonical: the bits past the last whole byte are zero.
  math(EXPR spare "${bits} & ((1 << ${held}) - 1)")
  if(NOT spare EQUAL 0)
    return()
  endif()
  set(${out} "${decoded}" PARENT_SCOPE)
  set(${ok} TRUE PARENT_SCOPE)
endfunction()

# True when <line> is a minisign public-key line: the Base64 of "Ed", an 8-byte
# key id and a 32-byte key (56 letters, "RW" and one of "QRST" first).
function(_tessil_is_key_line line out)
  string(LENGTH "${line}" length)
  string(REGEX MATCH "^RW[QRST][A-Za-z0-9+/]*$" form "${line}")
  if(length EQUAL 56 AND NOT form STREQUAL "")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Sets <out> to what is wrong with <key> as an updater key, or to "" when it is
# one (or empty: a build without updates).
function(tessil_updater_key_problem key out)
  set(${out} "" PARENT_SCOPE)
  string(STRIP "${key}" key)
  if(key STREQUAL "")
    return()
  endif()
  _tessil_is_key_line("${key}" key_line_alone)
  if(key_line_alone)
    set(${out} "this is the key line alone, not the Base64 of the whole public-key file." PARENT_SCOPE)
    return()
  endif()
  _tessil_decode_base64_text("${key}" text decoded)
  if(NOT decoded)
    set(${out} "this is not one line of standard Base64 with its padding." PARENT_SCOPE)
    return()
  endif()
  string(FIND "${text}" "\n" end_of_first)
  set(key_line "")
  set(first "")
  if(NOT end_of_first EQUAL -1)
    string(SUBSTRING "${text}" 0 ${end_of_first} first)
    math(EXPR second_start "${end_of_first} + 1")
    string(SUBSTRING "${text}" ${second_start} -1 key_line)
    # A line break may end the key line; nothing may follow it.
    string(REGEX REPLACE "\r?\n$" "" key_line "${key_line}")
    string(REGEX REPLACE "\r$" "" key_line "${key_line}")
  endif()
  string(FIND "${first}" "untrusted comment: " comment_at)
  _tessil_is_key_line("${key_line}" has_key_line)
  if(NOT comment_at EQUAL 0 OR NOT has_key_line)
    set(${out} "this decodes to something else than the two lines of a minisign public-key file."
      PARENT_SCOPE)
  endif()
endfunction()

if(DEFINED TESSIL_UPDATER_PUBLIC_KEY)
  tessil_updater_key_problem("${TESSIL_UPDATER_PUBLIC_KEY}" _tessil_key_problem)
  if(NOT _tessil_key_problem STREQUAL "")
    message(FATAL_ERROR "TESSIL_UPDATER_PUBLIC_KEY is no updater key: ${_tessil_key_problem} "
      "Pass the whole minisign public-key file (both lines) as standard Base64 on one line, "
      "-DTESSIL_UPDATER_PUBLIC_KEY=\"$(base64 -w0 minisign.pub)\", or leave it empty to build without updates.")
  endif()
endif()
