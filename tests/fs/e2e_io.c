/* The guest's file I/O: on E: it creates, writes, reads back, renames, lists and deletes; from the disc
   it reads a file the override folder replaces and the configuration file the runtime patched at start.
   Every status and every line read is printed. */
#include "fs_e2e_guest.h"

ZR4_KERNEL_IMPORT(236, ZR4_NTSTATUS, ZR4_STDCALL, NtWriteFile,
                  (ZR4_HANDLE handle, ZR4_HANDLE event, void *apc_routine, void *apc_context,
                   zr4_io_status_block *iosb, const void *buffer, uint32_t length, const int64_t *byte_offset));
ZR4_KERNEL_IMPORT(226, ZR4_NTSTATUS, ZR4_STDCALL, NtSetInformationFile,
                  (ZR4_HANDLE handle, zr4_io_status_block *iosb, void *info, uint32_t length, uint32_t cls));
ZR4_KERNEL_IMPORT(207, ZR4_NTSTATUS, ZR4_STDCALL, NtQueryDirectoryFile,
                  (ZR4_HANDLE handle, ZR4_HANDLE event, void *apc_routine, void *apc_context,
                   zr4_io_status_block *iosb, void *info, uint32_t length, uint32_t cls, zr4_ansi_string *mask,
                   uint8_t restart));
ZR4_KERNEL_IMPORT(195, ZR4_NTSTATUS, ZR4_STDCALL, NtDeleteFile, (zr4_object_attributes * attributes));
ZR4_IMPORT_NtReadFile;
ZR4_IMPORT_NtClose;

/* Prints the label, the status in hex and the count as a signed decimal on one line; the
   end-to-end test compares these lines exactly, so the format cannot change alone. */
static void report(const char *label, ZR4_NTSTATUS status, uint32_t information) {
  e2e_line l = {{0}, 0};
  e2e_add(&l, "io e2e: ");
  e2e_add(&l, label);
  e2e_add(&l, " ");
  e2e_hex(&l, (uint32_t)status);
  e2e_add(&l, " ");
  e2e_dec(&l, (int32_t)information);
  e2e_print(&l);
}

static ZR4_HANDLE open_path(const char *label, const char *path, uint32_t access, uint32_t disposition,
                            uint32_t options) {
  zr4_ansi_string name = ansi(path);
  zr4_object_attributes oa = {0, &name, 0x40};
  zr4_io_status_block io = {0, 0};
  ZR4_HANDLE handle = 0;
  ZR4_NTSTATUS status = NtCreateFile(&handle, access, &oa, &io, 0, 0x80, 0, disposition, options);
  report(label, status, io.information);
  /* A failed open gives back handle 0, and every later call on that handle then gets 0. */
  return status == 0 ? handle : 0;
}

/* Reads the whole file in 7-byte pieces, continuing at the position, and prints it line by line
   without its CRs. */
static void print_file(const char *label, ZR4_HANDLE handle) {
  static char text[1024];
  uint32_t total = 0;
  zr4_io_status_block io = {0, 0};
  for (;;) {
    /* A null offset makes each read continue at the file position. After the 5-byte read at offset
       0 in guest_entry, that position is byte 5, so the first line printed is " line". */
    ZR4_NTSTATUS status = NtReadFile(handle, 0, 0, 0, &io, text + total, 7, 0);
    /* Reaching the end of the file comes back as a non-zero status, which is printed as the "read
       ended" line; the only other way out of the loop is a full buffer. */
    if (status != 0) {
      report("read ended", status, io.information);
      break;
    }
    total += io.information;
    /* Stops while one more 7-byte read still fits: the loop goes on only while total is at most
       1016, so the last read ends at byte 1022 of the 1024. */
    if (total > sizeof text - 8) break;
  }
  e2e_line l = {{0}, 0};
  /* A line is printed only when its LF is reached, so text after the last LF is not printed; a
     line longer than the line buffer is cut short. */
  for (uint32_t i = 0; i < total; ++i) {
    if (text[i] == '\r') continue;
    if (text[i] == '\n') {
      e2e_line out = {{0}, 0};
      e2e_add(&out, "io e2e: ");
      e2e_add(&out, label);
      e2e_add(&out, " | ");
      /* Ends the collected line so it can be added as a C string; resetting the length then reuses
         the same buffer for the next line. */
      l.text[l.length] = 0;
      e2e_add(&out, l.text);
      e2e_print(&out);
      l.length = 0;
      continue;
    }
    if (l.length < sizeof l.text - 1) l.text[l.length++] = text[i];
  }
}

static void list(const char *label, ZR4_HANDLE dir) {
  static uint8_t record[128];
  zr4_io_status_block io = {0, 0};
  zr4_ansi_string mask = ansi("*.txt");
  uint8_t restart = 1;
  for (;;) {
    /* The first call sends the "*.txt" mask with restart 1; later calls send no mask and restart
       0, so they go on from where the last call stopped. Each call's record is printed as one
       entry. */
    ZR4_NTSTATUS status =
        NtQueryDirectoryFile(dir, 0, 0, 0, &io, record, sizeof record, 1, restart ? &mask : 0, restart);
    restart = 0;
    /* The first non-zero status ends the listing and is printed with the label; after the last
       entry the test expects 0x80000006. */
    if (status != 0) {
      report(label, status, io.information);
      break;
    }
    e2e_line l = {{0}, 0};
    e2e_add(&l, "io e2e: ");
    e2e_add(&l, label);
    e2e_add(&l, " ");
    /* The record is read at fixed offsets: a 32-bit name length at byte 60, the name bytes from
       byte 64, and the printed size at byte 40. The name is copied one byte at a time, up to the
       counted length. */
    uint32_t n = *(uint32_t *)(record + 60);
    for (uint32_t i = 0; i < n; ++i) {
      char c[2] = {(char)record[64 + i], 0};
      e2e_add(&l, c);
    }
    e2e_add(&l, " size ");
    e2e_dec(&l, (int32_t) * (uint32_t *)(record + 40));
    e2e_print(&l);
  }
}

void guest_entry(void) {
  zr4_ansi_string link = ansi("\\??\\E:");
  zr4_ansi_string device = ansi("\\Device\\Harddisk0\\Partition1");
  IoCreateSymbolicLink(&link, &device);

  /* The folder handle stays open through the file steps, so list() can enumerate it again after
     each change. */
  ZR4_HANDLE dir = open_path("mkdir", "\\??\\E:\\Io", GENERIC_READ, FILE_CREATE, FILE_DIRECTORY_FILE);
  ZR4_HANDLE f = open_path("create", "\\??\\E:\\Io\\notes.txt", GENERIC_READ | GENERIC_WRITE, FILE_CREATE, 0);
  zr4_io_status_block io = {0, 0};
  static const char line1[] = "first line\r\n";
  static const char line2[] = "second line\r\n";
  ZR4_NTSTATUS status = NtWriteFile(f, 0, 0, 0, &io, line1, sizeof line1 - 1, 0);
  report("write", status, io.information);
  /* An offset of -1 makes the write go at the end of the file: the later listing shows 25 bytes,
     the 12 written first plus these 13. */
  int64_t append = -1;
  status = NtWriteFile(f, 0, 0, 0, &io, line2, sizeof line2 - 1, &append);
  report("append", status, io.information);
  int64_t start = 0;
  char first[6] = {0};
  /* This read uses an explicit offset but still leaves the file position at 5, and print_file
     continues from there. */
  status = NtReadFile(f, 0, 0, 0, &io, first, 5, &start);
  report("read at 0", status, io.information);
  print_file("notes after 5", f);

  /* ReplaceIfExists at 0, root folder at 4, the 8-byte name string at 8; the kernel asks for 12 bytes
     but reads the whole string. */
  static uint8_t rename_info[16];
  static const char new_name[] = "\\??\\E:\\Io\\Renamed.txt";
  rename_info[0] = 0;
  *(uint32_t *)(rename_info + 4) = 0;
  *(zr4_ansi_string *)(rename_info + 8) = ansi(new_name);
  /* The new name is a full E: path in the same folder. The data moves with the file, which is
     listed as Renamed.txt with 25 bytes, and f is still used afterwards for delete on close. */
  status = NtSetInformationFile(f, &io, rename_info, 12, 10);
  report("rename", status, io.information);
  ZR4_HANDLE g = open_path("create other", "\\??\\E:\\Io\\other.txt", GENERIC_WRITE, FILE_CREATE, 0);
  NtClose(g);
  /* This .bin file exists only so the "*.txt" mask has a file to leave out; it is the one file
     left in Io at the end. */
  NtClose(open_path("create skipped", "\\??\\E:\\Io\\skip.bin", GENERIC_WRITE, FILE_CREATE, 0));
  list("list", dir);
  zr4_ansi_string other = ansi("\\??\\E:\\Io\\other.txt");
  zr4_object_attributes other_oa = {0, &other, 0x40};
  report("delete other", NtDeleteFile(&other_oa), 0);
  /* The second delete of the same path has to fail; the test expects 0xc0000034. */
  report("delete again", NtDeleteFile(&other_oa), 0);
  list("list again", dir);
  uint8_t yes = 1;
  /* A one-byte record of 1 marks f's file for deletion. The file goes when f is closed, so the
     last listing finds no .txt file at all. */
  status = NtSetInformationFile(f, &io, &yes, 1, 13);
  report("delete on close", status, io.information);
  NtClose(f);
  /* With no .txt file left, even the first query fails; the test expects 0xc000000f. */
  list("list at the end", dir);
  NtClose(dir);

  /* D: is the disc. The test places STORY.TXT in override/Media, and this open in other letter
     case still gets that copy. */
  ZR4_HANDLE story = open_path("open story", "\\??\\D:\\Media\\Story.txt", GENERIC_READ, FILE_OPEN, 0);
  print_file("story", story);
  NtClose(story);
  /* The runtime patched this file at start from ZR4_BLOOD, so the lines read here differ from the
     disc's file. */
  ZR4_HANDLE ini = open_path("open ini", "\\??\\D:\\System\\Default.ini", GENERIC_READ, FILE_OPEN, 0);
  print_file("ini", ini);
  NtClose(ini);
  zr4_debug_print("io e2e: done");
}
