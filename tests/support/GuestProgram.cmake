# zr4_add_guest_program(NAME SOURCES src... [IMPORTS ordinal...] [TITLE text] [TITLE_ID n] [LAYOUT layout]
#                       [FILES guest/path=host/file...] [FOLDER] [DEBUG_KEYS] [COMPILE_OPTIONS opt...])
#
# Builds a guest program into the current binary dir, at build time and as part of `all`:
#   NAME.elf  the 32-bit ELF linked at the XBE base 0x10000 (headers page first, sections page-aligned)
#   NAME.xbe  the XBE made of it by zr4-mkxbe
#   NAME.iso  a disc image made by zr4-mkdisc holding default.xbe (= NAME.xbe) and FILES
#   NAME.disc/  the same disc as an extracted folder, with FOLDER
# SOURCES are freestanding C (.c) or assembly (.S, through the C preprocessor), compiled in the given
# order with gcc -m32 -ffreestanding -nostdlib -fno-pic -O2; guest C includes "zr4guest.h". The entry is
# the function guest_entry. IMPORTS adds kernel thunk slots for ordinals (symbols __zr4_kslot_<n>, for
# assembly sources; C declares its own with ZR4_KERNEL_IMPORT). LAYOUT is xiso (default),
# redump-18300000, redump-fd90000 or redump-2080000. FILES paths are relative to the current source dir
# unless absolute. The target NAME builds all of it; ${NAME}_XBE / ${NAME}_ISO are set in the caller's
# scope to the output paths. Nothing depends on the time or the build folder, so two builds of the
# same sources give identical bytes.

set(ZR4_GUEST_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")
find_program(ZR4_GUEST_CC gcc REQUIRED)
find_program(ZR4_GUEST_LD ld REQUIRED)
execute_process(COMMAND ${ZR4_GUEST_CC} -m32 -print-libgcc-file-name
                OUTPUT_VARIABLE ZR4_GUEST_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${ZR4_GUEST_LIBGCC}")
  message(FATAL_ERROR "gcc -m32 has no libgcc (install gcc-multilib): '${ZR4_GUEST_LIBGCC}'")
endif()

# Cached so that zr4_add_guest_program called from any other folder compiles 32-bit guest code too.
set(ZR4_GUEST_CFLAGS -m32 -ffreestanding -nostdlib -fno-pic -fno-asynchronous-unwind-tables -O2
    -fno-stack-protector -fcf-protection=none -fno-ident -Wall -Wextra -Werror=array-bounds CACHE INTERNAL "")

# Compiles each source (relative to the calling folder) with the guest compiler and `cflags` into `objdir`,
# numbered so that two sources of one name stay apart; the objects' paths go to `out_var`.
function(_zr4_compile_guest_sources out_var label objdir cflags)
  set(objects)
  set(index 0)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(stem ${src} NAME)
    set(obj ${objdir}/${index}_${stem}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${ZR4_GUEST_CC} ${cflags} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "${label}: compiling ${stem}"
      VERBATIM)
    list(APPEND objects ${obj})
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out_var} ${objects} PARENT_SCOPE)
endfunction()

function(zr4_add_guest_program name)
  cmake_parse_arguments(PARSE_ARGV 1 G "FOLDER;DEBUG_KEYS" "TITLE;TITLE_ID;LAYOUT"
                        "SOURCES;IMPORTS;FILES;COMPILE_OPTIONS")
  if(NOT G_SOURCES)
    message(FATAL_ERROR "zr4_add_guest_program(${name}): no SOURCES")
  endif()
  if(NOT G_LAYOUT)
    set(G_LAYOUT xiso)
  endif()
  if(NOT G_TITLE)
    set(G_TITLE ${name})
  endif()
  if(NOT G_TITLE_ID)
    set(G_TITLE_ID 0)
  endif()
  # The tools: the targets of this tree, or ZR4_MKXBE / ZR4_MKDISC (paths) in a project of its own.
  if(TARGET zr4-mkxbe AND TARGET zr4-mkdisc)
    set(mkxbe zr4-mkxbe)
    set(mkdisc zr4-mkdisc)
  elseif(ZR4_MKXBE AND ZR4_MKDISC)
    set(mkxbe ${ZR4_MKXBE})
    set(mkdisc ${ZR4_MKDISC})
  else()
    message(FATAL_ERROR "zr4_add_guest_program(${name}): no zr4-mkxbe/zr4-mkdisc targets and no ZR4_MKXBE/ZR4_MKDISC")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR})
  set(objdir ${out}/${name}.guest)
  set(support ${ZR4_GUEST_SUPPORT_DIR})
  set(cflags ${ZR4_GUEST_CFLAGS} ${G_COMPILE_OPTIONS} -I${support}/guest)

  _zr4_compile_guest_sources(objects "Guest ${name}" "${objdir}" "${cflags}" ${G_SOURCES})

  if(G_IMPORTS)
    set(imports_src ${objdir}/imports.S)
    set(text "/* Kernel import slots of ${name}, generated from its IMPORTS. */\n")
    foreach(ordinal IN LISTS G_IMPORTS)
      if(NOT ordinal MATCHES "^[0-9]+$")
        message(FATAL_ERROR "zr4_add_guest_program(${name}): IMPORTS takes decimal ordinals, got '${ordinal}'")
      endif()
      string(APPEND text
        ".pushsection .kthunk.${ordinal},\"awG\",@progbits,__zr4_kslot_${ordinal},comdat\n"
        ".globl __zr4_kslot_${ordinal}\n.balign 4\n__zr4_kslot_${ordinal}:\n.long 0x80000000 + ${ordinal}\n.popsection\n")
    endforeach()
    string(APPEND text ".section .note.GNU-stack,\"\",@progbits\n")
    file(CONFIGURE OUTPUT ${imports_src} CONTENT "${text}")
    set(obj ${objdir}/imports.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${ZR4_GUEST_CC} ${cflags} -c ${imports_src} -o ${obj}
      DEPENDS ${imports_src}
      COMMENT "Guest ${name}: kernel import slots"
      VERBATIM)
    list(APPEND objects ${obj})
  endif()

  # The routines gcc may call for block copies; built without loop-to-call rewriting so memcpy does
  # not become a call to itself.
  set(rt_obj ${objdir}/zr4guest_rt.o)
  add_custom_command(OUTPUT ${rt_obj}
    COMMAND ${ZR4_GUEST_CC} ${cflags} -fno-tree-loop-distribute-patterns -MD -MF ${rt_obj}.d
            -c ${support}/guest/zr4guest_rt.c -o ${rt_obj}
    DEPENDS ${support}/guest/zr4guest_rt.c
    DEPFILE ${rt_obj}.d
    COMMENT "Guest ${name}: runtime helpers"
    VERBATIM)

  set(elf ${out}/${name}.elf)
  add_custom_command(OUTPUT ${elf}
    COMMAND ${ZR4_GUEST_LD} -m elf_i386 -T ${support}/guest/guest.ld --build-id=none -z noexecstack
            --no-warn-rwx-segments -o ${elf} ${objects} ${rt_obj} ${ZR4_GUEST_LIBGCC}
    DEPENDS ${objects} ${rt_obj} ${support}/guest/guest.ld
    COMMENT "Guest ${name}: linking at 0x10000"
    VERBATIM)

  set(mkxbe_args --title ${G_TITLE} --title-id ${G_TITLE_ID})
  if(G_DEBUG_KEYS)
    list(APPEND mkxbe_args --debug-keys)
  endif()
  set(xbe ${out}/${name}.xbe)
  add_custom_command(OUTPUT ${xbe}
    COMMAND ${mkxbe} ${elf} -o ${xbe} ${mkxbe_args}
    DEPENDS ${elf} ${mkxbe}
    COMMENT "Guest ${name}: making ${name}.xbe"
    VERBATIM)

  set(disc_args default.xbe=${xbe})
  set(file_deps)
  foreach(entry IN LISTS G_FILES)
    if(NOT entry MATCHES "^([^=]+)=(.+)$")
      message(FATAL_ERROR "zr4_add_guest_program(${name}): FILES takes guest/path=host/file, got '${entry}'")
    endif()
    get_filename_component(host ${CMAKE_MATCH_2} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND disc_args ${CMAKE_MATCH_1}=${host})
    list(APPEND file_deps ${host})
  endforeach()

  set(iso ${out}/${name}.iso)
  add_custom_command(OUTPUT ${iso}
    COMMAND ${mkdisc} --layout ${G_LAYOUT} -o ${iso} ${disc_args}
    DEPENDS ${xbe} ${file_deps} ${mkdisc}
    COMMENT "Guest ${name}: making ${name}.iso (${G_LAYOUT})"
    VERBATIM)
  set(outputs ${iso})

  if(G_FOLDER)
    set(stamp ${objdir}/folder.stamp)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${out}/${name}.disc
      COMMAND ${mkdisc} --layout folder -o ${out}/${name}.disc ${disc_args}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${xbe} ${file_deps} ${mkdisc}
      COMMENT "Guest ${name}: making the folder ${name}.disc"
      VERBATIM)
    list(APPEND outputs ${stamp})
  endif()

  add_custom_target(${name} ALL DEPENDS ${outputs})
  set(${name}_XBE ${xbe} PARENT_SCOPE)
  set(${name}_ISO ${iso} PARENT_SCOPE)
  set(${name}_ELF ${elf} PARENT_SCOPE)
endfunction()

# zr4_add_linux_i386_program(NAME SOURCES src... [COMPILE_OPTIONS opt...])
#
# Builds the same kind of freestanding 32-bit code as a static Linux program NAME.elf (entry _start,
# which one of the SOURCES provides; system calls through int 0x80), for running under qemu-i386 as the
# reference of a whole guest program's output. Compiled like guest programs; ${NAME}_ELF is set in the
# caller's scope.
function(zr4_add_linux_i386_program name)
  cmake_parse_arguments(PARSE_ARGV 1 L "" "" "SOURCES;COMPILE_OPTIONS")
  if(NOT L_SOURCES)
    message(FATAL_ERROR "zr4_add_linux_i386_program(${name}): no SOURCES")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR})
  set(objdir ${out}/${name}.linux)
  set(cflags ${ZR4_GUEST_CFLAGS} ${L_COMPILE_OPTIONS} -I${ZR4_GUEST_SUPPORT_DIR}/guest)
  _zr4_compile_guest_sources(objects "Linux i386 ${name}" "${objdir}" "${cflags}" ${L_SOURCES})
  set(elf ${out}/${name}.elf)
  add_custom_command(OUTPUT ${elf}
    COMMAND ${ZR4_GUEST_LD} -m elf_i386 -static -e _start --build-id=none -z noexecstack -o ${elf}
            ${objects} ${ZR4_GUEST_LIBGCC}
    DEPENDS ${objects}
    COMMENT "Linux i386 ${name}: linking"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${elf})
  set(${name}_ELF ${elf} PARENT_SCOPE)
endfunction()
