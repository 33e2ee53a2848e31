/* What both file-namespace guest programs use: the imports the guest header's catalogue lacks, the
   access and disposition words, and a counted string over a C string. */
#pragma once
#include "e2e_print.h"

ZR4_KERNEL_IMPORT(67, ZR4_NTSTATUS, ZR4_STDCALL, IoCreateSymbolicLink,
                  (zr4_ansi_string * link_name, zr4_ansi_string *device_name));
ZR4_KERNEL_IMPORT(190, ZR4_NTSTATUS, ZR4_STDCALL, NtCreateFile,
                  (ZR4_HANDLE * handle, uint32_t desired_access, zr4_object_attributes *attributes,
                   zr4_io_status_block *iosb, int64_t *allocation_size, uint32_t file_attributes,
                   uint32_t share_access, uint32_t disposition, uint32_t options));

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_OPEN 1u
#define FILE_CREATE 2u
#define FILE_DIRECTORY_FILE 0x1u

static zr4_ansi_string ansi(const char *text) {
  zr4_ansi_string s;
  s.length = (uint16_t)zr4_strlen(text);
  s.maximum_length = (uint16_t)(s.length + 1);
  s.buffer = (uint32_t)(uintptr_t)text;
  return s;
}
