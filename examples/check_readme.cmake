# Checks that README.md shows example.c exactly as it is compiled, and that
# the example in the comment at the top of kessarin.h is a part of it.
#   cmake -DSOURCE_DIR=... -P check_readme.cmake
cmake_minimum_required(VERSION 3.20)
file(READ "${SOURCE_DIR}/examples/example.c" example)
file(READ "${SOURCE_DIR}/README.md" readme)
file(READ "${SOURCE_DIR}/include/kessarin.h" header)

set(opening "<!-- example: examples/example.c -->\n```c\n")
string(FIND "${readme}" "${opening}" start)
if(start LESS 0)
  message(FATAL_ERROR "README.md: no block opened by\n${opening}")
endif()
string(LENGTH "${opening}" length)
math(EXPR start "${start} + ${length}")
string(SUBSTRING "${readme}" ${start} -1 rest)
string(FIND "${rest}" "\n```\n" end)
math(EXPR end "${end} + 1")
string(SUBSTRING "${rest}" 0 ${end} shown)
if(NOT shown STREQUAL example)
  message(FATAL_ERROR "README.md does not show examples/example.c as it is")
endif()

# The header's example: the comment lines after " * Example", up to the end
# of the comment, without their " * ".
set(opening " * Example (from examples/example.c):\n *\n")
string(FIND "${header}" "${opening}" start)
if(start LESS 0)
  message(FATAL_ERROR "kessarin.h: no example opened by\n${opening}")
endif()
string(LENGTH "${opening}" length)
math(EXPR start "${start} + ${length}")
string(SUBSTRING "${header}" ${start} -1 rest)
string(FIND "${rest}" "\n */" end)
string(SUBSTRING "${rest}" 0 ${end} excerpt)
string(REPLACE "\n *\n" "\n\n" excerpt "\n${excerpt}\n")
string(REPLACE "\n *\n" "\n\n" excerpt "${excerpt}")
string(REPLACE "\n * " "\n" excerpt "${excerpt}")
string(REGEX REPLACE "^\n" "" excerpt "${excerpt}")
string(FIND "${example}" "${excerpt}" found)
if(found LESS 0)
  message(FATAL_ERROR "kessarin.h's example is not a part of "
                      "examples/example.c:\n${excerpt}")
endif()
