/* Kernel calls of the three calling conventions: the stack pointer after each call and the 64-bit
   result in EDX:EAX are printed for the test to compare with what the convention and the handler
   promise. */
#include "e2e_print.h"

/* The end-to-end test preloads handlers for these three imports that return a 64-bit mix of their
   three arguments, so each convention's argument placement and its EDX:EAX result can be checked. */
ZR4_KERNEL_IMPORT(10, uint64_t, ZR4_STDCALL, DbgPrompt, (uint32_t a, uint32_t b, uint32_t c));
ZR4_KERNEL_IMPORT(21, uint64_t, ZR4_FASTCALL, ExInterlockedCompareExchange64, (uint32_t a, uint32_t b, uint32_t c));
ZR4_KERNEL_IMPORT(361, uint64_t, ZR4_CDECL, RtlSnprintf, (uint32_t a, uint32_t b, uint32_t c));
ZR4_KERNEL_IMPORT(160, uint8_t, ZR4_FASTCALL, KfRaiseIrql, (uint8_t level));
ZR4_KERNEL_IMPORT(161, void, ZR4_FASTCALL, KfLowerIrql, (uint8_t level));
ZR4_KERNEL_IMPORT(104, uint32_t, ZR4_STDCALL, KeGetCurrentThread, (void));
ZR4_KERNEL_IMPORT(143, int32_t, ZR4_STDCALL, KeSetBasePriorityThread, (uint32_t thread, int32_t increment));
ZR4_KERNEL_IMPORT(124, int32_t, ZR4_STDCALL, KeQueryBasePriorityThread, (uint32_t thread));

/* Each fills out[0] with the stack pointer change across its call, out[1] with EAX and out[2] with
   EDX, as report prints them. */
void conv_stdcall(uint32_t out[3]);
void conv_fastcall(uint32_t out[3]);
void conv_cdecl(uint32_t out[3]);
void conv_raise_irql(uint32_t out[3]);
void conv_lower_irql(uint32_t out[3]);

static void report(const char *name, void (*call)(uint32_t out[3])) {
  /* 0xDEAD in out[0] means a call that never writes it prints a nonzero esp instead of the
     expected 0 or -12. */
  uint32_t out[3] = {0xDEAD, 0, 0};
  call(out);
  e2e_line l = {{0}, 0};
  e2e_add(&l, "e2e conv: ");
  e2e_add(&l, name);
  e2e_add(&l, " esp ");
  e2e_dec(&l, (int32_t)out[0]);
  e2e_add(&l, " edx:eax ");
  /* EDX goes first so the line reads high:low, the 64-bit result in its natural order. */
  e2e_hex(&l, out[2]);
  e2e_add(&l, ":");
  e2e_hex(&l, out[1]);
  e2e_print(&l);
}

static void report_priority(const char *what, int32_t value) {
  e2e_line l = {{0}, 0};
  e2e_add(&l, "e2e conv: ");
  e2e_add(&l, what);
  e2e_add(&l, " ");
  e2e_dec(&l, value);
  e2e_print(&l);
}

void guest_entry(void) {
  report("stdcall", conv_stdcall);
  report("fastcall", conv_fastcall);
  report("cdecl", conv_cdecl);
  report("raise", conv_raise_irql);
  report("lower", conv_lower_irql);

  /* The test expects each set to return the previous base priority and an increment of 20 to read
     back as 16, and -20 as -16. */
  uint32_t self = KeGetCurrentThread();
  report_priority("set 20 returned", KeSetBasePriorityThread(self, 20));
  report_priority("query", KeQueryBasePriorityThread(self));
  report_priority("set -20 returned", KeSetBasePriorityThread(self, -20));
  report_priority("query", KeQueryBasePriorityThread(self));
}
