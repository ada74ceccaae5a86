# Writes a C++ header that holds the bytes of one file as a std::string_view constant.
#
#   cmake -DINPUT=<file> -DOUTPUT=<header> -DNAMESPACE=<namespace> -DNAME=<constant>
#         -P embed_text.cmake
#
# Every byte is written as a hex escape, so the file may hold anything (quotes, backslashes,
# carriage returns, NULs) and still comes out unchanged.
foreach(required INPUT OUTPUT NAMESPACE NAME)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "embed_text.cmake: ${required} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")

# 16 bytes to a line.
set(literals "")
set(at 0)
while(at LESS hex_length)
  string(SUBSTRING "${hex}" ${at} 32 chunk)
  string(REGEX REPLACE "(..)" "\\\\x\\1" chunk "${chunk}")
  string(APPEND literals "\n    \"${chunk}\"")
  math(EXPR at "${at} + 32")
endwhile()
if(size EQUAL 0)
  set(literals "\n    \"\"")
endif()

get_filename_component(source_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}" "// Generated from ${source_name} at build time; edit that file instead.
#pragma once

#include <string_view>

namespace ${NAMESPACE} {

inline constexpr std::string_view ${NAME}{${literals},
    ${size}};

}  // namespace ${NAMESPACE}
")
