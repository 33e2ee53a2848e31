/* Calls a kernel export that no part of the runtime serves: the run must stop with 70 naming it. */
#include "e2e_print.h"

ZR4_KERNEL_IMPORT(114, uint8_t, ZR4_STDCALL, KeInsertByKeyDeviceQueue, (void *queue, void *entry, uint32_t key));

void guest_entry(void) {
  zr4_debug_print("e2e unimplemented: before the call");
  KeInsertByKeyDeviceQueue(0, 0, 0);
  zr4_debug_print("e2e unimplemented: after the call");
}
