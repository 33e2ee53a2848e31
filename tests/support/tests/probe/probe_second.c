/* Imports NtClose again (the program must still get one slot for it) and one export of its own. */
#include "zr4guest.h"

ZR4_IMPORT_NtClose;
ZR4_IMPORT_NtYieldExecution;

int32_t probe_second(uint32_t handle) {
    NtYieldExecution();
    return NtClose(handle);
}
