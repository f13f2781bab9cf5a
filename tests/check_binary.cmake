# Checks the built shared object itself: its exported names, what it needs
# from the loader, its soname, and a non-executable stack.
#   cmake -DLIBRARY=path/to/kessarin.so -P check_binary.cmake
#
# The expected names are written out here on purpose: a check that derived
# them from the version script could not catch a change to it.
set(expected_exports
  kess_crypto_cleanup
  kess_crypto_init
  kess_current_timestamp
  kess_generate_password
  kess_generate_uuid
  kess_vault_add_entry
  kess_vault_add_entry_basic
  kess_vault_close
  kess_vault_create
  kess_vault_delete_entry
  kess_vault_get_entries
  kess_vault_get_entries_basic
  kess_vault_get_entry
  kess_vault_get_entry_basic
  kess_vault_open
  kess_vault_save
  kess_vault_search
  kess_vault_search_basic
  kess_vault_update_entry
  kess_vault_update_entry_basic
)
set(expected_needed libc.so.6 libcrypto.so.3)

if(NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "no library at '${LIBRARY}'")
endif()

function(run_tool out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "'${ARGN}' failed: ${rc}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(failures "")

run_tool(symbols nm -D --defined-only --format=posix "${LIBRARY}")
string(REPLACE "\n" ";" lines "${symbols}")
set(exports "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+) ")
    list(APPEND exports "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT exports)
set(extra ${exports})
list(REMOVE_ITEM extra ${expected_exports})
set(missing ${expected_exports})
list(REMOVE_ITEM missing ${exports})
if(extra OR missing)
  list(JOIN extra ", " extra)
  list(JOIN missing ", " missing)
  list(APPEND failures "exports not expected: [${extra}], expected and missing: [${missing}]")
endif()

run_tool(dynamic readelf -dW "${LIBRARY}")
include(${CMAKE_CURRENT_LIST_DIR}/needed_of.cmake)
needed_of(needed "${dynamic}")
if(NOT needed STREQUAL expected_needed)
  list(APPEND failures "NEEDED is '${needed}', expected '${expected_needed}'")
endif()
if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[kessarin\\.so\\]")
  list(APPEND failures "SONAME is not kessarin.so")
endif()

run_tool(segments readelf -lW "${LIBRARY}")
if(NOT segments MATCHES "GNU_STACK[^\n]* RW ")
  list(APPEND failures "the stack is not marked non-executable (RW)")
endif()

if(failures)
  string(REPLACE ";" "\n" report "${failures}")
  message(FATAL_ERROR "${report}")
endif()
message(STATUS "kessarin.so: 20 exports, NEEDED ${needed}, soname kessarin.so")
