# Checks what the kess binary asks the loader for at every start: the shared
# objects it names, and the relocations of its own data. Each one is loaded and bound before main, so one more
# (libstdc++ brought in again, a library that --as-needed would drop) shows
# up in the start-up time of every command. The loader itself is named for
# the thread-local storage of the static libstdc++; it is loaded anyway.
#   cmake -DKESS=path/to/kess -P kess_binary_check.cmake
set(expected_needed
  kessarin.so
  ld-linux-x86-64.so.2
  libc.so.6
  libcrypto.so.3
  libcsv.so.3
  libm.so.6
  libunistring.so.2
  libzxcvbn.so.0
)

execute_process(COMMAND readelf -dW "${KESS}" OUTPUT_VARIABLE dynamic
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "'readelf -dW ${KESS}' failed: ${rc}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../needed_of.cmake)
needed_of(needed "${dynamic}")
if(NOT needed STREQUAL expected_needed)
  message(FATAL_ERROR "kess's NEEDED is '${needed}', expected '${expected_needed}'")
endif()

# Every pointer in kess's own data is relocated, and its page written, at
# each start. The EFF word list is 7,776 words: kept as pointers, it alone
# would need that many relocations; it is one text and a table of offsets.
set(words 7776)
if(dynamic MATCHES "\\(RELACOUNT\\) +([0-9]+)")
  set(relative ${CMAKE_MATCH_1})
  if(NOT relative LESS words)
    message(FATAL_ERROR
      "kess has ${relative} relative relocations, not fewer than the "
      "${words} words of its word list: a table of pointers is back")
  endif()
endif()
