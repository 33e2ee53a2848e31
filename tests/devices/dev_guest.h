/* Kernel imports and helpers shared by the device guest programs: interrupt objects, a timer to sleep on,
   and the debug print with numbers (from the end-to-end helpers). */
#ifndef DEV_GUEST_H
#define DEV_GUEST_H

#include "e2e_print.h"

ZR4_KERNEL_IMPORT(109, void, ZR4_STDCALL, KeInitializeInterrupt,
                  (void *interrupt, void *routine, void *context, uint32_t vector, uint32_t irql, uint32_t mode,
                   uint32_t share));
ZR4_KERNEL_IMPORT(98, uint8_t, ZR4_STDCALL, KeConnectInterrupt, (void *interrupt));
ZR4_KERNEL_IMPORT(113, void, ZR4_STDCALL, KeInitializeTimerEx, (void *timer, uint32_t type));
ZR4_KERNEL_IMPORT(149, uint8_t, ZR4_STDCALL, KeSetTimer, (void *timer, int64_t due, void *dpc));
ZR4_KERNEL_IMPORT(159, ZR4_NTSTATUS, ZR4_STDCALL, KeWaitForSingleObject,
                  (void *object, uint32_t reason, uint8_t mode, uint8_t alertable, const int64_t *timeout));

#define REG32(a) (*(volatile uint32_t *)(uintptr_t)(a))
#define REG16(a) (*(volatile uint16_t *)(uintptr_t)(a))
#define REG8(a) (*(volatile uint8_t *)(uintptr_t)(a))

static uint32_t interrupt_object[8];
static uint32_t sleep_timer[10];

/* Connects `routine` to a device vector. */
static inline uint8_t connect(uint32_t vector, void *routine) {
  KeInitializeInterrupt(interrupt_object, routine, 0, vector, 6, 0, 0);
  return KeConnectInterrupt(interrupt_object);
}

/* Sleeps by waiting on a notification timer set `ms` milliseconds ahead. */
static inline void sleep_ms(uint32_t ms) {
  KeInitializeTimerEx(sleep_timer, 0);
  KeSetTimer(sleep_timer, -(int64_t)ms * 10000, 0);
  KeWaitForSingleObject(sleep_timer, 0, 0, 0, 0);
}

static inline void print_count(const char *what, uint32_t n) {
  e2e_line l = {{0}, 0};
  e2e_add(&l, what);
  e2e_dec(&l, (int32_t)n);
  e2e_print(&l);
}

#endif
