# Builds the demo program twice more, in two fresh projects under different folder names, with the
# same tools, and requires byte-identical demo.xbe and demo.iso from both and from the tree's own build:
# the demo's profile is named by the SHA-1 of its default.xbe.
# Run as: cmake -DSUPPORT_DIR=... -DWORK_DIR=... -DMKXBE=... -DMKDISC=... -DTREE_XBE=... -DTREE_ISO=...
#              -DGENERATOR=... -P reproducible_demo.cmake
foreach(var SUPPORT_DIR WORK_DIR MKXBE MKDISC TREE_XBE TREE_ISO GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "reproducible_demo: ${var} not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
set(project_dir ${WORK_DIR}/project)
file(MAKE_DIRECTORY ${project_dir})
file(WRITE ${project_dir}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(zr4_demo_again NONE)
include(${SUPPORT_DIR}/GuestProgram.cmake)
include(${SUPPORT_DIR}/demo/demo.cmake)
")

set(builds ${WORK_DIR}/first ${WORK_DIR}/second-build-with-a-longer-folder-name)
foreach(build IN LISTS builds)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${project_dir} -B ${build} -G ${GENERATOR}
                          -DZR4_MKXBE=${MKXBE} -DZR4_MKDISC=${MKDISC}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring ${build} failed:\n${out}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building ${build} failed:\n${out}")
  endif()
endforeach()

list(GET builds 0 first)
list(GET builds 1 second)
set(failed FALSE)
foreach(pair "${first}/demo.xbe;${second}/demo.xbe" "${first}/demo.iso;${second}/demo.iso"
             "${first}/demo.xbe;${TREE_XBE}" "${first}/demo.iso;${TREE_ISO}")
  list(GET pair 0 a)
  list(GET pair 1 b)
  file(SHA1 ${a} ha)
  file(SHA1 ${b} hb)
  if(NOT ha STREQUAL hb)
    message(SEND_ERROR "not identical: ${a} (${ha}) and ${b} (${hb})")
    set(failed TRUE)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "the demo build is not reproducible")
endif()
file(SHA1 ${TREE_XBE} hash)
message(STATUS "demo.xbe reproducible, sha1 ${hash}")
file(REMOVE_RECURSE ${WORK_DIR})
