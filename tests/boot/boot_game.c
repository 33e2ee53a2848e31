/* A game library written the way the recompiler writes one (functions f_<address> over the guest
   context, guest memory through M32 and friends, kernel calls through the import slots, returns by
   popping the guest stack), for the executable that boot_test.cpp builds. What the main thread does is
   chosen by the scenario word the executable holds at SCENARIO. Its debug prints are what the tests
   read back from the run log. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "boot_layout.h"
#include "zr4rt/guest.h"
#include "zr4test/guest_calls.h"

static uint32_t own_kthread(GuestContext *ctx) { return M32(ctx->fs_base + 0x28); }

static void create_child(GuestContext *ctx) {
  const uint32_t esp_before = ctx->r[ESP];
  uint32_t status = kernel_call(ctx, SLOT_PS_CREATE_SYSTEM_THREAD_EX, 0x11010, 10, CHILD_HANDLE, 0u, 0x4000u, 0u,
                                CHILD_ID, CHILD_START, CHILD_CONTEXT_VALUE, 0u, 0u, 0u);
  print(ctx, 0x11010, "main: PsCreateSystemThreadEx status 0x%08x handle %u id %u esp %s", status, M32(CHILD_HANDLE),
        M32(CHILD_ID), ctx->r[ESP] == esp_before ? "restored" : "wrong");
}

static void wait_for_child_word(GuestContext *ctx) {
  while (M32(CHILD_SAW_CONTEXT) != CHILD_CONTEXT_VALUE) kernel_call(ctx, SLOT_NT_YIELD_EXECUTION, 0x11020, 0);
}

static void check_kernel_image_header(GuestContext *ctx) {
  static const struct { uint32_t offset, width, value; } fields[] = {
      {0x00, 2, 0x5A4D}, {0x3C, 4, 0x80}, {0x80, 4, 0x4550}, {0x84, 2, 0x014C}, {0x86, 2, 1},
      {0x94, 2, 0xE0}, {0x98, 2, 0x010B}, {0xB4, 4, 0x80010000}, {0x178, 4, 0x54494E49}, {0x17C, 4, 0},
      {0x180, 4, 0x3000}, {0x184, 4, 0x3000}, {0x19C, 4, 0x60000020}};
  const uint32_t page = 0x80010000;
  unsigned char expected[4096];
  memset(expected, 0, sizeof expected);
  for (unsigned i = 0; i < sizeof fields / sizeof fields[0]; ++i)
    memcpy(expected + fields[i].offset, &fields[i].value, fields[i].width);
  for (uint32_t i = 0; i < 4096; ++i) {
    if (M8(page + i) != expected[i]) {
      print(ctx, 0x11030, "main: kernel image header differs at 0x%08x: 0x%02x", page + i, M8(page + i));
      return;
    }
  }
  print(ctx, 0x11030, "main: kernel image header as expected");
}

static void report_tls(GuestContext *ctx) {
  const uint32_t kthread = own_kthread(ctx);
  const uint32_t block = M32(kthread + 0x28);
  print(ctx, 0x11040, "main: tls block %s, pointer %s, data '%s', index %d, stack %s",
        block != 0 ? "present" : "absent", M32(block) == block + 4 ? "ok" : "wrong",
        (const char *)ZR4_HOST(block + 4), (int32_t)M32(TLS_INDEX),
        ctx->r[ESP] < (block & ~15u) && ctx->r[ESP] >= (block & ~15u) - 16 ? "below the block" : "elsewhere");
}

void f_00011000(GuestContext *ctx) {
  const uint32_t kthread = own_kthread(ctx);
  switch (M32(SCENARIO)) {
    case SCENARIO_THREADS:
      print(ctx, 0x11000, "main: started as thread %u", M32(kthread + 0x12C));
      create_child(ctx);
      wait_for_child_word(ctx);
      print(ctx, 0x11000, "main: child ran with context 0x%x", M32(CHILD_SAW_CONTEXT));
      break;
    case SCENARIO_CHILD_EXITS:
      create_child(ctx);
      wait_for_child_word(ctx);
      while (M32(M32(CHILD_KTHREAD) + 0x04) != 1) kernel_call(ctx, SLOT_NT_YIELD_EXECUTION, 0x11020, 0);
      print(ctx, 0x11000, "main: child ended with status %u, terminated flag %u", M32(M32(CHILD_KTHREAD) + 0x120),
            M8(M32(CHILD_KTHREAD) + 0x77));
      break;
    case SCENARIO_HEADER:
      check_kernel_image_header(ctx);
      break;
    case SCENARIO_TLS:
      report_tls(ctx);
      break;
    case SCENARIO_WRONG_RETURN:
      ctx->r[ESP] += 4;
      ctx->eip = 0x11234;
      return;
    case SCENARIO_GUEST_FAULT:
      ctx->r[EBX] = 0xB0B0B0B0u;
      ctx->r[EAX] = M32(UNMAPPED_ADDRESS);
      break;
    case SCENARIO_UNTIL_CLOSED:
      /* A game that never ends by itself: only closing its window or a signal ends the run. */
      print(ctx, 0x11000, "main: running until the window closes");
      for (;;) kernel_call(ctx, SLOT_NT_YIELD_EXECUTION, 0x11020, 0);
    case SCENARIO_QUIT:
      /* The game quits the way a menu's "Quit" does: the firmware return with routine 0 (Halt). */
      kernel_call(ctx, SLOT_HAL_RETURN_TO_FIRMWARE, 0x11050, 1, 0u);
      print(ctx, 0x11050, "main: still running after HalReturnToFirmware");
      break;
    case SCENARIO_RETURN_AT_ONCE:
    default:
      break;
  }
  guest_ret(ctx, 0);
}

/* The second thread's start routine: stdcall, one argument (its start context). */
void f_00011100(GuestContext *ctx) {
  const uint32_t context = M32(ctx->r[ESP] + 4);
  const uint32_t kthread = own_kthread(ctx);
  M32(CHILD_KTHREAD) = kthread;
  print(ctx, 0x11100, "child: started as thread %u with context 0x%x, KeGetCurrentThread %s", M32(kthread + 0x12C),
        context, kernel_call(ctx, SLOT_KE_GET_CURRENT_THREAD, 0x11110, 0) == kthread ? "matches" : "differs");
  M32(CHILD_SAW_CONTEXT) = context;
  if (M32(SCENARIO) == SCENARIO_CHILD_EXITS) {
    kernel_call(ctx, SLOT_PS_TERMINATE_SYSTEM_THREAD, 0x11120, 1, 7u);
    print(ctx, 0x11130, "child: still running after PsTerminateSystemThread");
  }
  guest_ret(ctx, 4);
}

const ZR4FuncEntry zr4_func_table[] = {{0x11000, f_00011000}, {0x11100, f_00011100}};
const uint32_t zr4_func_count = 2;
const uint32_t zr4_eh_continuations[1] = {0};
const uint32_t zr4_eh_continuation_count = 0;
const uint32_t zr4_game_abi_version = ZR4RT_ABI_VERSION;
