/* A game library written the way the recompiler writes one (functions f_<address> over the guest
   context, guest memory through M32, kernel calls through the import slots), for the executable that
   crash_test.cpp builds. The scenario word picks what the main thread does: fault on an unmapped guest
   page (with the stack pointer somewhere ordinary, at the very top of the window, or on an unmapped
   page), or spin for ever after a child thread has come and gone. */
#include <stdarg.h>

#include "crash_layout.h"
#include "zr4rt/guest.h"
#include "zr4test/guest_calls.h"

/* Maps one page of guest RAM at the top of the 4 GiB window (crash_game_map.cpp). */
void crash_game_map_top_page(void);
void crash_game_host_out_of_memory(void);

static void set_registers(GuestContext *ctx) {
  ctx->r[EAX] = REG_EAX;
  ctx->r[ECX] = REG_ECX;
  ctx->r[EDX] = REG_EDX;
  ctx->r[EBX] = REG_EBX;
  ctx->r[EBP] = REG_EBP;
  ctx->r[ESI] = REG_ESI;
  ctx->r[EDI] = REG_EDI;
}

/* mov eax, [0x00500000]: a load from a guest page that nothing maps. */
__attribute__((noinline)) void f_00011200(GuestContext *ctx) {
  ctx->r[EAX] = M32(UNMAPPED_ADDRESS);
  guest_ret(ctx, 0);
}

/* Counts until a guest word that nothing sets becomes non-zero: spins for ever. */
__attribute__((noinline)) void f_00011300(GuestContext *ctx) {
  while (*(volatile uint32_t *)ZR4_HOST(SPIN_STOP) == 0) *(volatile uint32_t *)ZR4_HOST(SPIN_COUNTER) += 1;
  guest_ret(ctx, 0);
}

/* The child's start routine: ends itself through PsTerminateSystemThread. */
void f_00011100(GuestContext *ctx) {
  M32(CHILD_KTHREAD) = M32(ctx->fs_base + 0x28);
  kernel_call(ctx, SLOT_PS_TERMINATE_SYSTEM_THREAD, 0x11120, 1, 7u);
  guest_ret(ctx, 4);
}

static void start_and_outlive_child(GuestContext *ctx) {
  kernel_call(ctx, SLOT_PS_CREATE_SYSTEM_THREAD_EX, 0x11010, 10, CHILD_HANDLE, 0u, 0x4000u, 0u, CHILD_ID,
              CHILD_START, 0u, 0u, 0u, 0u);
  while (M32(CHILD_KTHREAD) == 0 || M32(M32(CHILD_KTHREAD) + 0x04) != 1)
    kernel_call(ctx, SLOT_NT_YIELD_EXECUTION, 0x11020, 0);
  kernel_call(ctx, SLOT_NT_YIELD_EXECUTION, LAST_KERNEL_RETURN, 0);
}

void f_00011000(GuestContext *ctx) {
  switch (M32(SCENARIO)) {
    case SCENARIO_GUEST_FAULT:
      push(ctx, 0x5EED0001);
      push(ctx, 0x5EED0002);
      push(ctx, 0x5EED0003);
      set_registers(ctx);
      push(ctx, 0x11050); /* call 0x11200 */
      f_00011200(ctx);
      break;
    case SCENARIO_FAULT_AT_TOP_STACK:
      crash_game_map_top_page();
      M32(0xFFFFFFF8u) = 0x70F00001;
      M32(0xFFFFFFFCu) = 0x70F00002;
      set_registers(ctx);
      ctx->r[ESP] = TOP_STACK;
      f_00011200(ctx);
      break;
    case SCENARIO_FAULT_ON_UNMAPPED_STACK:
      set_registers(ctx);
      ctx->r[ESP] = UNMAPPED_STACK;
      f_00011200(ctx);
      break;
    case SCENARIO_SPIN:
      start_and_outlive_child(ctx);
      push(ctx, 0x5714C001);
      push(ctx, 0x5714C002);
      set_registers(ctx);
      push(ctx, 0x11350); /* call 0x11300 */
      f_00011300(ctx);
      break;
    case SCENARIO_HOST_OUT_OF_MEMORY:
      crash_game_host_out_of_memory();
      break;
    default:
      break;
  }
  guest_ret(ctx, 0);
}

const ZR4FuncEntry zr4_func_table[] = {
    {0x11000, f_00011000}, {0x11100, f_00011100}, {0x11200, f_00011200}, {0x11300, f_00011300}};
const uint32_t zr4_func_count = 4;
const uint32_t zr4_eh_continuations[1] = {0};
const uint32_t zr4_eh_continuation_count = 0;
const uint32_t zr4_game_abi_version = ZR4RT_ABI_VERSION;
