/* The guest's view of the file namespace: it maps E: onto partition 1 itself, makes a folder and a file
   there, opens disc files in other letter cases, and prints every status. */
#include "fs_e2e_guest.h"

ZR4_IMPORT_NtOpenFile;
ZR4_IMPORT_NtClose;

#define SYNCHRONIZE 0x100000u
#define FILE_WRITE_DATA 0x2u
#define FILE_OPEN_IF 3u
#define FILE_NON_DIRECTORY_FILE 0x40u
#define FILE_DELETE_ON_CLOSE 0x1000u

/* Prints one line per call, "fs e2e: <label> status <hex>", adding the I/O block's status and
   information only when `io` is given; link and close results pass null because those calls fill
   no block. */
static void report(const char *label, ZR4_NTSTATUS status, const zr4_io_status_block *io) {
  e2e_line l = {{0}, 0};
  e2e_add(&l, "fs e2e: ");
  e2e_add(&l, label);
  e2e_add(&l, " status ");
  e2e_hex(&l, (uint32_t)status);
  if (io) {
    e2e_add(&l, " io ");
    e2e_hex(&l, (uint32_t)io->status);
    e2e_add(&l, " info ");
    e2e_dec(&l, (int32_t)io->information);
  }
  e2e_print(&l);
}

/* Opens or creates, prints the outcome and closes what was opened. */
static void create(const char *label, const char *path, uint32_t access, uint32_t disposition, uint32_t options) {
  zr4_ansi_string name = ansi(path);
  zr4_object_attributes oa = {0, &name, 0x40};
  /* Prefilled with known values so the printed line shows whether the call wrote the block. */
  zr4_io_status_block io = {0x1234, 0x5678};
  ZR4_HANDLE handle = 0;
  ZR4_NTSTATUS status = NtCreateFile(&handle, access, &oa, &io, 0, 0x80, 0, disposition, options);
  report(label, status, &io);
  /* Only a successful create yields a handle to close, and the close's own status is printed too. */
  if (status == 0) report("close", NtClose(handle), 0);
}

static void open_file(const char *label, const char *path, uint32_t access) {
  zr4_ansi_string name = ansi(path);
  zr4_object_attributes oa = {0, &name, 0x40};
  zr4_io_status_block io = {0x1234, 0x5678};
  ZR4_HANDLE handle = 0;
  ZR4_NTSTATUS status = NtOpenFile(&handle, access, &oa, &io, 1, FILE_NON_DIRECTORY_FILE);
  report(label, status, &io);
  /* Unlike `create`, the close here is not reported, so each open prints exactly one line. */
  if (status == 0) NtClose(handle);
}

void guest_entry(void) {
  zr4_ansi_string link = ansi("\\??\\E:");
  zr4_ansi_string device = ansi("\\Device\\Harddisk0\\Partition1");
  report("link E:", IoCreateSymbolicLink(&link, &device), 0);
  /* Repeats the same link name, so the output records how a duplicate link is answered. */
  report("link E: again", IoCreateSymbolicLink(&link, &device), 0);

  create("mkdir E:\\Saves", "\\??\\E:\\Saves", GENERIC_READ | SYNCHRONIZE, FILE_CREATE, FILE_DIRECTORY_FILE);
  create("create e:\\saves\\Slot1.dat", "\\??\\e:\\saves\\Slot1.dat", GENERIC_WRITE, FILE_CREATE,
         FILE_NON_DIRECTORY_FILE);
  /* Same file in other letter cases with FILE_CREATE, after the line above created it. */
  create("create it again", "\\??\\E:\\SAVES\\slot1.DAT", GENERIC_WRITE, FILE_CREATE, 0);
  create("open it if", "\\??\\E:\\Saves\\Slot1.dat", GENERIC_READ, FILE_OPEN_IF, 0);
  /* `create` closes the handle at once, so a delete-on-close file is opened and closed within this
     call. */
  create("temporary file", "\\??\\E:\\Saves\\temp.bin", GENERIC_WRITE, FILE_CREATE, FILE_DELETE_ON_CLOSE);
  create("missing folder", "\\??\\E:\\NoFolder\\x.dat", GENERIC_WRITE, FILE_CREATE, 0);

  open_file("disc readme", "\\??\\D:\\Media\\ReadMe.txt", GENERIC_READ);
  open_file("disc README", "\\??\\d:\\MEDIA\\README.TXT", GENERIC_READ);
  /* Reaches the disc through a device path in lower case, with a trailing dot and space on the
     name. */
  open_file("disc by device", "\\device\\CDROM0\\media\\readme.txt. ", GENERIC_READ);
  open_file("disc ini", "\\??\\D:\\System\\..\\System\\default.INI", GENERIC_READ);
  open_file("disc for writing", "\\??\\D:\\Media\\ReadMe.txt", FILE_WRITE_DATA);
  open_file("disc missing", "\\??\\D:\\Media\\none.txt", GENERIC_READ);
  open_file("no device", "D:\\Media\\ReadMe.txt", GENERIC_READ);
  /* Marks the end of the output. */
  zr4_debug_print("fs e2e: done");
}
