/* The demo title: prints through the console's debug service, prints a text file from its own disc and
   returns from its entry. */
#include "zr4guest.h"

ZR4_IMPORT_NtOpenFile;
ZR4_IMPORT_NtReadFile;
ZR4_IMPORT_NtClose;

/* Prints the disc's Media/ReadMe.txt as one line (without its line end). */
static void print_disc_file(void) {
    static const char path[] = "\\??\\D:\\Media\\ReadMe.txt";
    zr4_ansi_string name = {sizeof path - 1, sizeof path, (uint32_t)(uintptr_t)path};
    zr4_object_attributes oa = {0, &name, 0x40};
    zr4_io_status_block io = {0, 0};
    ZR4_HANDLE handle = 0;
    static char line[96] = "zr4 demo: the disc says: ";
    const unsigned prefix = 25;
    ZR4_NTSTATUS status = NtOpenFile(&handle, 0x80000000u, &oa, &io, 1, 0x40);
    if (status == 0) {
        status = NtReadFile(handle, 0, 0, 0, &io, line + prefix, sizeof line - prefix - 1, 0);
        NtClose(handle);
    }
    if (status != 0) {
        zr4_debug_print("zr4 demo: the disc file could not be read");
        return;
    }
    unsigned n = prefix + io.information;
    while (n > prefix && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
    zr4_debug_print_n(line, (uint16_t)n);
}

static const char *const greeting[] = {
    "zr4 demo: hello from the guest",
    "zr4 demo: counting to three",
};

static unsigned sum_to(unsigned n) {
    unsigned s = 0;
    for (unsigned i = 1; i <= n; ++i) s += i;
    return s;
}

void guest_entry(void) {
    for (unsigned i = 0; i < sizeof greeting / sizeof greeting[0]; ++i) zr4_debug_print(greeting[i]);
    char line[] = "zr4 demo: 1 + 2 + 3 = ?";
    line[sizeof line - 2] = (char)('0' + sum_to(3));
    zr4_debug_print(line);
    print_disc_file();
    zr4_debug_print("zr4 demo: done");
}
