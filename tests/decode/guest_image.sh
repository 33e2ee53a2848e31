#!/bin/sh
# Builds a guest code image from assembly (as --32) or C (gcc -m32 for the guest's Pentium III) and
# writes it as a C++ header: the image bytes from BASE, and every symbol of the image as a constant.
# The linker script brackets .text, .rodata and .data with image_text_start/image_text_end,
# image_rodata_start/... so tests can lay out code and data sections from them.
# Usage: guest_image.sh SOURCE OUT_HEADER NAMESPACE BASE
set -eu
src=$1 out=$2 ns=$3 base=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
case "$src" in
  *.c) gcc -m32 -O2 -march=pentium3 -fno-pic -fno-asynchronous-unwind-tables -fno-stack-protector \
         -ffreestanding -fno-reorder-blocks-and-partition -fno-toplevel-reorder -c -o "$tmp/obj.o" "$src" ;;
  *) as --32 -I "$(dirname "$src")" -o "$tmp/obj.o" "$src" ;;
esac
cat > "$tmp/image.ld" <<LD
SECTIONS {
  . = $base;
  .text : { image_text_start = .; *(.text .text.*) image_text_end = .; }
  .rodata : { image_rodata_start = .; *(.rodata .rodata.*) image_rodata_end = .; }
  .data : { image_data_start = .; *(.data .data.*) *(.bss .bss.* COMMON) image_data_end = .; }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
LD
ld -m elf_i386 -e 0 -T "$tmp/image.ld" -o "$tmp/image.elf" "$tmp/obj.o"
objcopy -O binary --set-section-flags .bss=alloc,load,contents "$tmp/image.elf" "$tmp/image.bin"
{
  echo "// Generated from $(basename "$src") by guest_image.sh; do not edit."
  echo "#pragma once"
  echo "#include <cstdint>"
  echo "namespace $ns {"
  echo "inline constexpr uint32_t kBase = $base;"
  echo "inline constexpr unsigned char kImage[] = {"
  od -An -v -tx1 "$tmp/image.bin" | sed 's/ *\([0-9a-f][0-9a-f]\)/0x\1,/g'
  echo "};"
  nm "$tmp/image.elf" | awk '$3 ~ /^[A-Za-z_][A-Za-z0-9_]*$/ { printf "inline constexpr uint32_t %s = 0x%su;\n", $3, $1 }'
  echo "}  // namespace $ns"
} > "$out.tmp"
mv "$out.tmp" "$out"
