/* A guest program that exercises every way of reaching the kernel: stdcall, fastcall and cdecl
 * imports, a data import, an import shared with another file, and one declared only for assembly. */
#include "zr4guest.h"

ZR4_IMPORT_NtClose;
ZR4_IMPORT_InterlockedIncrement;
ZR4_IMPORT_DbgPrint;
ZR4_IMPORT_KeQueryPerformanceCounter;
ZR4_IMPORT_KeTickCount;

int32_t probe_second(uint32_t handle);        /* probe_second.c */
void ZR4_STDCALL probe_asm_delay(void);       /* probe_asm.S */

static volatile int32_t counter;
static char hex_line[] = "probe: ticks/1000 = 0x00000000";

static void put_hex(char *end, uint32_t v) {
    for (int i = 0; i < 8; ++i, v >>= 4) end[-i] = "0123456789abcdef"[v & 15];
}

void guest_entry(void) {
    zr4_debug_print("probe: start");
    InterlockedIncrement(&counter);
    DbgPrint("probe: counter %d\n", (int)counter);
    uint64_t t = KeQueryPerformanceCounter();
    /* A 64-bit division pulls __udivdi3 from the 32-bit libgcc. */
    put_hex(hex_line + sizeof hex_line - 2, (uint32_t)(t / 1000u) + *KeTickCount);
    zr4_debug_print(hex_line);
    NtClose(0x1234);
    probe_second(0x5678);
    probe_asm_delay();
    zr4_debug_print("probe: end");
}
