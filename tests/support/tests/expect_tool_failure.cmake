# Runs one fixture tool that must refuse its input: a non-zero exit, the expected message on standard
# error, and no output file left behind (not even a temporary one).
# cmake -DOUTPUT=file -DEXPECT=regex -DCOMMAND=tool|arg|... -P expect_tool_failure.cmake
file(REMOVE ${OUTPUT})
string(REPLACE "|" ";" command "${COMMAND}")
execute_process(COMMAND ${command} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "expected a failure, got exit 0 (stderr: ${err})")
endif()
if(NOT err MATCHES "${EXPECT}")
  message(FATAL_ERROR "stderr does not match '${EXPECT}':\n${err}")
endif()
get_filename_component(dir ${OUTPUT} DIRECTORY)
get_filename_component(name ${OUTPUT} NAME)
file(GLOB leftovers ${dir}/${name}*)
if(leftovers)
  message(FATAL_ERROR "output left behind: ${leftovers}")
endif()
