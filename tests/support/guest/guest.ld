/* Guest programs: the XBE header area takes the first page at the base 0x10000; every section starts
 * on its own page after it. .kthunk gathers the kernel import slots (sorted by section name, so the
 * table does not depend on object order beyond it) and ends with the terminating 0 slot. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(guest_entry)

SECTIONS
{
  . = 0x10000 + 0x1000;
  .text : { *(.text.entry) *(.text .text.*) }
  . = ALIGN(0x1000);
  .rdata : { *(.rodata .rodata.*) }
  . = ALIGN(0x1000);
  .data : { *(.data .data.*) }
  . = ALIGN(0x1000);
  .kthunk : { KEEP(*(SORT_BY_NAME(.kthunk.*))) LONG(0) }
  . = ALIGN(0x1000);
  .bss : { *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.interp) *(.dynamic) }
}
