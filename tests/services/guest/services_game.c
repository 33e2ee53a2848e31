/* The time, floating-point state and memory exports as a game uses them: it reads the tick straight from
   memory, sleeps, moves the system time, saves and restores its x87 and SSE control state around a
   change, takes pool and virtual memory, and at the end writes to a page it made read-only. Every finding
   goes to the debug print. */
#include "e2e_print.h"

typedef struct {
  uint32_t control_word, status_word, error_offset, error_selector, data_offset, data_selector;
  uint32_t cr0_npx_state, spare1;
} float_save;

ZR4_IMPORT_KeDelayExecutionThread;
ZR4_IMPORT_KeQueryPerformanceCounter;
ZR4_IMPORT_KeQueryPerformanceFrequency;
ZR4_IMPORT_KeQuerySystemTime;
ZR4_IMPORT_KeTickCount;
ZR4_KERNEL_IMPORT(228, ZR4_NTSTATUS, ZR4_STDCALL, NtSetSystemTime, (const int64_t *new_time, int64_t *old_time));
ZR4_KERNEL_IMPORT(151, void, ZR4_STDCALL, KeStallExecutionProcessor, (uint32_t microseconds));
ZR4_KERNEL_IMPORT(142, ZR4_NTSTATUS, ZR4_STDCALL, KeSaveFloatingPointState, (float_save *save));
ZR4_KERNEL_IMPORT(139, ZR4_NTSTATUS, ZR4_STDCALL, KeRestoreFloatingPointState, (float_save *save));
ZR4_KERNEL_IMPORT(15, void *, ZR4_STDCALL, ExAllocatePoolWithTag, (uint32_t size, uint32_t tag));
ZR4_KERNEL_IMPORT(17, void, ZR4_STDCALL, ExFreePool, (void *block));
ZR4_KERNEL_IMPORT(184, ZR4_NTSTATUS, ZR4_STDCALL, NtAllocateVirtualMemory,
                  (void **base, uint32_t zero_bits, uint32_t *size, uint32_t type, uint32_t protect));
ZR4_KERNEL_IMPORT(182, void, ZR4_STDCALL, MmSetAddressProtect, (void *base, uint32_t size, uint32_t protect));
ZR4_KERNEL_IMPORT(179, uint32_t, ZR4_STDCALL, MmQueryAddressProtect, (void *base));

static const int64_t kMs = 10000;
static const int64_t kHour = 36000000000LL;

static void say(const char *what, uint32_t value) {
  e2e_line l = {{0}, 0};
  e2e_add(&l, "services: ");
  e2e_add(&l, what);
  e2e_add(&l, " ");
  e2e_hex(&l, value);
  e2e_print(&l);
}

static void say_yes(const char *what, int yes) {
  e2e_line l = {{0}, 0};
  e2e_add(&l, "services: ");
  e2e_add(&l, what);
  e2e_add(&l, yes ? " yes" : " no");
  e2e_print(&l);
}

static void sleep_100ns(int64_t interval) { KeDelayExecutionThread(0, 0, &interval); }

static uint16_t fpu_control(void) {
  uint16_t cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw;
}
static uint16_t fpu_status(void) {
  uint16_t sw;
  __asm__ volatile("fnstsw %0" : "=m"(sw));
  return sw;
}
static void set_fpu_control(uint16_t cw) { __asm__ volatile("fldcw %0" : : "m"(cw)); }
static uint32_t sse_control(void) {
  uint32_t v;
  __asm__ volatile("stmxcsr %0" : "=m"(v));
  return v;
}
static void set_sse_control(uint32_t v) { __asm__ volatile("ldmxcsr %0" : : "m"(v)); }

/* Two thirds in single precision under the current x87 rounding: 0x3f2aaaab rounded to nearest,
   0x3f2aaaaa truncated. */
static uint32_t two_thirds_bits(void) {
  volatile float two = 2.0f, three = 3.0f;
  volatile float r = two / three;
  uint32_t bits;
  memcpy(&bits, (const void *)&r, 4);
  return bits;
}

/* Milliseconds between two counter readings. */
static uint32_t counted_ms(uint64_t from, uint64_t to) { return (uint32_t)((to - from) / 733333u); }

static void clocks(void) {
  say("frequency", (uint32_t)KeQueryPerformanceFrequency());
  uint32_t t0 = *KeTickCount;
  uint64_t c0 = KeQueryPerformanceCounter();
  sleep_100ns(-100 * kMs);
  uint32_t t1 = *KeTickCount;
  uint64_t c1 = KeQueryPerformanceCounter();
  /* The counter is exact; the tick is rewritten every millisecond by a thread a loaded machine may delay. */
  say_yes("a 100 ms sleep took 100 to 1000 ms:", counted_ms(c0, c1) >= 100 && counted_ms(c0, c1) <= 1000);
  say_yes("the tick advanced with the counter:", t1 - t0 + 50 >= counted_ms(c0, c1) && t1 - t0 <= counted_ms(c0, c1) + 50);
  c0 = KeQueryPerformanceCounter();
  KeStallExecutionProcessor(20000);
  say_yes("a 20 ms stall took at least 20 ms:", counted_ms(c0, KeQueryPerformanceCounter()) >= 20);
}

static void system_time(void) {
  int64_t before, after, old = 0;
  KeQuerySystemTime(&before);
  int64_t target = before + kHour;
  NtSetSystemTime(&target, &old);
  KeQuerySystemTime(&after);
  say_yes("the old time came back:", old >= before && old - before < 1000 * kMs);
  say_yes("the clock moved by an hour:", after - before >= kHour && after - before < kHour + 1000 * kMs);
  uint64_t c0 = KeQueryPerformanceCounter();
  int64_t at = after + 100 * kMs;
  KeDelayExecutionThread(0, 0, &at);
  uint32_t slept = counted_ms(c0, KeQueryPerformanceCounter());
  say_yes("an absolute sleep 100 ms ahead of the moved clock took 90 to 2000 ms:", slept >= 90 && slept <= 2000);
  int64_t back;
  KeQuerySystemTime(&back);
  back -= kHour;
  NtSetSystemTime(&back, 0);
  int64_t epoch = 116444736000000000LL;
  c0 = KeQueryPerformanceCounter();
  KeDelayExecutionThread(0, 0, &epoch);
  say_yes("a sleep until 1970 returned at once:", counted_ms(c0, KeQueryPerformanceCounter()) < 50);
}

static void floating_point(void) {
  float_save save;
  __asm__ volatile("fninit");
  set_fpu_control(0x0C7F); /* single precision, truncating */
  set_sse_control(0x7F80);  /* truncating, all masked */
  volatile double one = 1.0, zero = 0.0;
  volatile double infinity = one / zero; /* a masked zero divide leaves its flag pending */
  (void)infinity;
  say("status before the save", fpu_status() & 0x3F);
  KeSaveFloatingPointState(&save);
  say("saved control word", save.control_word);
  say("saved status low byte", save.status_word & 0xFF);
  say("saved mxcsr control", save.spare1 & 0xFFC0); /* the flags are whatever arithmetic left */
  say("control word after the save", fpu_control());
  set_fpu_control(0x037F);
  set_sse_control(0x1F80);
  say("two thirds while changed", two_thirds_bits());
  save.control_word = 0xECBF; /* bit 6 clear, bits 7 and 13-15 set: ignored */
  save.spare1 = 0x12347F80;
  save.status_word &= ~0x3Fu; /* the exception handled: the restore must not bring it back */
  KeRestoreFloatingPointState(&save);
  say("control word after the restore", fpu_control());
  say("mxcsr control after the restore", sse_control() & 0xFFC0);
  say("pending flags after the restore", fpu_status() & 0x3F);
  say("two thirds after the restore", two_thirds_bits());
  __asm__ volatile("fninit");
  set_fpu_control(0x027F);
  set_sse_control(0x1F80);
}

static void memory(void) {
  uint8_t *a = ExAllocatePoolWithTag(16, 0x74736554);
  uint8_t *b = ExAllocatePoolWithTag(1, 0x74736554);
  say("pool blocks apart", (uint32_t)(b - a));
  ExFreePool(a);
  say_yes("a freed block comes back:", ExAllocatePoolWithTag(8, 0) == (void *)a);

  void *base = 0;
  uint32_t size = 0x3000;
  say("virtual allocation", (uint32_t)NtAllocateVirtualMemory(&base, 0, &size, 0x3000, 0x04));
  volatile uint8_t *page = base;
  page[0x10] = 0x5A;
  MmSetAddressProtect(base, 0x1000, 0x02);
  say("protection now", MmQueryAddressProtect(base));
  say("read-only page holds", page[0x10]);
  say("writing to", (uint32_t)(uintptr_t)(page + 0x10));
  page[0x10] = 0xA5; /* ends the run with the crash report */
  say("written", page[0x10]);
}

void guest_entry(void) {
  clocks();
  system_time();
  floating_point();
  memory();
}
