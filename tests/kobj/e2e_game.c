/* A game library written the way the recompiler writes one, for the executable e2e_test.cpp builds:
   the main thread starts three workers that wait for one notification event, count under a critical
   section and end; the main thread joins them by waiting on their handles, then waits three ticks of a
   periodic timer. Every kernel call goes through the executable's import slots. */
#include <stdarg.h>
#include <stdio.h>

#include "e2e_layout.h"
#include "zr4rt/guest.h"
#include "zr4test/guest_calls.h"

void f_00011000(GuestContext *ctx) {
  kernel_call(ctx, SLOT_NT_CREATE_EVENT, 0x11004, 4, GO_EVENT, 0u, 0u, 0u);
  kernel_call(ctx, SLOT_RTL_INITIALIZE_CRITICAL_SECTION, 0x11008, 1, SECTION);
  for (uint32_t i = 0; i < WORKERS; ++i)
    kernel_call(ctx, SLOT_PS_CREATE_SYSTEM_THREAD_EX, 0x1100C, 10, HANDLES + 4 * i, 0u, 0x4000u, 0u, 0u, WORKER_START,
                i, 0u, 0u, 0u);
  kernel_call(ctx, SLOT_NT_SET_EVENT, 0x11010, 2, M32(GO_EVENT), 0u);
  uint32_t status = kernel_call(ctx, SLOT_NT_WAIT_FOR_MULTIPLE_OBJECTS_EX, 0x11014, 6, WORKERS, HANDLES, 0u, 1u, 0u, 0u);
  print(ctx, 0x11018, "main: joined %u workers: status 0x%x, counter %u, overlaps %u, section lock count %d",
        WORKERS, status, M32(COUNTER), M32(OVERLAP), (int32_t)M32(SECTION + 16));

  /* A periodic 10 ms timer, first due in 10 ms: three ticks move its due time by three periods. */
  kernel_call(ctx, SLOT_KE_INITIALIZE_TIMER_EX, 0x11020, 2, TIMER, 1u);
  kernel_call(ctx, SLOT_KE_SET_TIMER_EX, 0x11024, 5, TIMER, (uint32_t)-100000, 0xFFFFFFFFu, 10u, 0u);
  const uint64_t first_due = M64(TIMER + 16);
  uint32_t statuses = 0;
  for (int i = 0; i < 3; ++i) statuses |= kernel_call(ctx, SLOT_KE_WAIT_FOR_SINGLE_OBJECT, 0x11028, 5, TIMER, 0u, 0u, 0u, 0u);
  const uint64_t advanced = M64(TIMER + 16) - first_due;
  const uint32_t cancelled = kernel_call(ctx, SLOT_KE_CANCEL_TIMER, 0x1102C, 1, TIMER);
  print(ctx, 0x11030, "main: timer waits 0x%x, due time moved by whole periods %s (at least three %s), cancel %u", statuses,
        advanced % 100000 == 0 ? "yes" : "no", advanced >= 300000 ? "yes" : "no", cancelled);

  const uint32_t type = M32(SLOT_EX_EVENT_OBJECT_TYPE);
  print(ctx, 0x11034, "main: event object type tag %.4s", (const char *)ZR4_HOST(type + 24));
  for (uint32_t i = 0; i < WORKERS; ++i) kernel_call(ctx, SLOT_NT_CLOSE, 0x11038, 1, M32(HANDLES + 4 * i));
  const uint32_t again = kernel_call(ctx, SLOT_NT_CLOSE, 0x1103C, 1, M32(HANDLES));
  print(ctx, 0x11040, "main: closing a closed handle: 0x%08x", again);
  guest_ret(ctx, 0);
}

/* Worker: stdcall, one argument (its index). */
void f_00011100(GuestContext *ctx) {
  kernel_call(ctx, SLOT_NT_WAIT_FOR_SINGLE_OBJECT, 0x11104, 3, M32(GO_EVENT), 0u, 0u);
  kernel_call(ctx, SLOT_RTL_ENTER_CRITICAL_SECTION, 0x11108, 1, SECTION);
  if (++M32(INSIDE) != 1) M32(OVERLAP) += 1;
  M32(COUNTER) += 1;
  M32(INSIDE) -= 1;
  kernel_call(ctx, SLOT_RTL_LEAVE_CRITICAL_SECTION, 0x1110C, 1, SECTION);
  guest_ret(ctx, 4);
}

const ZR4FuncEntry zr4_func_table[] = {{0x11000, f_00011000}, {0x11100, f_00011100}};
const uint32_t zr4_func_count = 2;
const uint32_t zr4_eh_continuations[1] = {0};
const uint32_t zr4_eh_continuation_count = 0;
const uint32_t zr4_game_abi_version = ZR4RT_ABI_VERSION;
