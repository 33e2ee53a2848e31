# `tarvex discover` twice on the same disc, once pinned to one processor: the summary, the bad-decode lines
# and the census must be byte-identical, since everything downstream (shards, the game library's digest in
# the launcher's build stamp) relies on discovery giving the same answer every time.
# Run as: cmake -DTARVEX=... -DTASKSET=... -DDISC=... -DPROFILES=... -DWORK_DIR=... -P repeat_runs.cmake
foreach(var TARVEX TASKSET DISC PROFILES WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "repeat_runs: ${var} not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(ENV{ZR4_PROFILES} ${PROFILES})
execute_process(COMMAND ${TARVEX} discover ${DISC} --census ${WORK_DIR}/a.json
                RESULT_VARIABLE rc_a OUTPUT_VARIABLE out_a ERROR_VARIABLE err_a)
# Pinned to the first processor this run may use (not processor 0, which a container may leave out).
execute_process(COMMAND sh -c "exec \"$0\" -c \"$($0 -pc $$ | sed 's/.*: //; s/[,-].*//')\" \"$@\""
                        ${TASKSET} ${TARVEX} discover ${DISC} --census ${WORK_DIR}/b.json
                RESULT_VARIABLE rc_b OUTPUT_VARIABLE out_b ERROR_VARIABLE err_b)
if(NOT rc_a EQUAL 0 OR NOT rc_b EQUAL 0)
  message(FATAL_ERROR "discover failed: ${rc_a} ${rc_b}\n${err_a}\n${err_b}")
endif()
if(NOT out_a MATCHES "^functions=[1-9][0-9]* blocks=[0-9]+ instructions=[0-9]+ rejected_seeds=[0-9]+ bad_decodes=0\n$")
  message(FATAL_ERROR "unexpected summary: ${out_a}")
endif()
if(NOT out_a STREQUAL out_b OR NOT err_a STREQUAL err_b)
  message(FATAL_ERROR "runs differ:\n${out_a}${err_a}\n--\n${out_b}${err_b}")
endif()
file(READ ${WORK_DIR}/a.json census_a)
file(READ ${WORK_DIR}/b.json census_b)
if(NOT census_a STREQUAL census_b OR census_a STREQUAL "{}\n")
  message(FATAL_ERROR "census differs or is empty")
endif()
