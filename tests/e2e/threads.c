/* Two guest threads: the main thread creates a second one through the kernel, yields until it has run,
   and both print through the debug service. */
#include "e2e_print.h"

ZR4_IMPORT_PsCreateSystemThreadEx;
ZR4_IMPORT_NtYieldExecution;

static volatile uint32_t child_context;
static volatile uint32_t child_done;

/* The start routine: stdcall with the start context as its one argument. */
static void ZR4_STDCALL child_main(void *context) {
  e2e_line l = {{0}, 0};
  e2e_add(&l, "e2e threads: child running with context ");
  e2e_hex(&l, (uint32_t)(uintptr_t)context);
  e2e_print(&l);
  child_context = (uint32_t)(uintptr_t)context;
  child_done = 1;
}

void guest_entry(void) {
  zr4_debug_print("e2e threads: main started");
  ZR4_HANDLE handle = 0;
  uint32_t id = 0;
  ZR4_NTSTATUS status = PsCreateSystemThreadEx(&handle, 0, 0x4000, 0, &id, (void *)child_main,
                                               (void *)(uintptr_t)0xC0FFEE, 0, 0, 0);
  e2e_line l = {{0}, 0};
  e2e_add(&l, "e2e threads: create status ");
  e2e_hex(&l, (uint32_t)status);
  e2e_add(&l, " id ");
  e2e_dec(&l, (int32_t)id);
  e2e_print(&l);
  uint32_t yields = 0;
  while (!child_done) {
    NtYieldExecution();
    ++yields;
  }
  e2e_line m = {{0}, 0};
  e2e_add(&m, "e2e threads: main saw the child's context ");
  e2e_hex(&m, child_context);
  e2e_print(&m);
}
