# Runs the example host in a folder of its own, which it leaves its vault
# in, and checks that it succeeds and prints the entry it saved and found.
#   cmake -DPROGRAM=... -DWORK_DIR=... -P run_example.cmake
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
execute_process(COMMAND "${PROGRAM}" WORKING_DIRECTORY "${WORK_DIR}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "output:\n${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed (${rc})")
endif()
set(uuid "[0-9a-f]+-[0-9a-f]+-4[0-9a-f]+-[0-9a-f]+-[0-9a-f]+")
if(NOT out MATCHES "^${uuid}  mail  alice\n$")
  message(FATAL_ERROR "expected one line: the saved entry, found again")
endif()
if(NOT EXISTS "${WORK_DIR}/vault.kess")
  message(FATAL_ERROR "no vault.kess written")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
