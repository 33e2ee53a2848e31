# The demo program's build, shared by this tree and the reproducibility test (which builds it again in
# projects of its own to show that the bytes do not depend on the build folder).
zr4_add_guest_program(demo
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/demo.c
  TITLE "zr4 demo"
  TITLE_ID 0x5A520001
  LAYOUT xiso
  FILES Media/ReadMe.txt=${CMAKE_CURRENT_LIST_DIR}/readme.txt)
