/* Test double of libzr4rt for lifted code; see lifter_testrt.h. Single-threaded. */
#define _DEFAULT_SOURCE /* MAP_ANONYMOUS, MAP_NORESERVE */
#include "lifter_testrt.h"

#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

/* Base of the 4 GiB guest window; it is null until zr4t_open_window succeeds and never changes
   after that. */
uint8_t *zr4_mem;

/* The function table and its length as set by zr4t_set_table; only the pointer is kept, and
   find_function's binary search needs the entries sorted by ascending address. */
static const ZR4FuncEntry *g_table;
static uint32_t g_count;
/* g_stop is the setjmp point of the current zr4t_run, and g_running tells stop whether that point
   is valid. */
static jmp_buf g_stop;
static int g_running;
/* Message of the last stop, cleared at the start of each run and truncated to 511 characters. */
static char g_error[512];
static Zr4tCounters g_counters;
/* Address and name of the last HLE call that was not a trace marker; the name is truncated to 127
   characters. */
static uint32_t g_hle_address;
static char g_hle_name[128];
/* When set, safepoints snapshot x87 state into g_records instead of clearing ctx->preempt; at most
   64 snapshots are kept and zr4t_reset_counters empties them. */
static int g_watch;
static Zr4tX87Record g_records[64];
static uint32_t g_record_count;

/* Reserves all 2^32 guest bytes at once; MAP_NORESERVE lets pages be committed only when touched.
   A second call returns 0 without mapping again, and a failed mapping returns -1 and leaves
   zr4_mem null. */
int zr4t_open_window(void) {
  if (zr4_mem) return 0;
  void *p = mmap(NULL, 1ull << 32, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return -1;
  zr4_mem = (uint8_t *)p;
  return 0;
}

void zr4t_set_table(const ZR4FuncEntry *table, uint32_t count) {
  g_table = table;
  g_count = count;
}

/* Never returns: inside a run it longjmps back to zr4t_run, which then returns -1; outside a run
   there is no jump target, so it prints the message and aborts. */
__attribute__((noreturn, format(printf, 1, 2))) static void stop(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(g_error, sizeof g_error, format, args);
  va_end(args);
  if (!g_running) {
    fprintf(stderr, "lifter test runtime: %s (outside a run)\n", g_error);
    abort();
  }
  longjmp(g_stop, 1);
}

/* Generated code rounds as the guest asked only while the host x87 control word holds the guest's fcw
   and MXCSR the guest's: the runtime loads both before guest code runs; the test's own are restored
   after, also when the run stops. */
static void load_fp_state(uint16_t fcw, uint32_t mxcsr) {
  __asm__ volatile("fldcw %0" : : "m"(fcw));
  __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
}

/* The host control words are saved before setjmp so the stop path and the normal path can both put
   them back. The guest's fcw and mxcsr are loaded only after setjmp, so a stop always returns with
   the host's rounding restored. */
int zr4t_run(void (*fn)(GuestContext *), GuestContext *ctx) {
  uint16_t host_fcw;
  uint32_t host_mxcsr;
  __asm__ volatile("fnstcw %0" : "=m"(host_fcw));
  __asm__ volatile("stmxcsr %0" : "=m"(host_mxcsr));
  g_error[0] = 0;
  g_running = 1;
  if (setjmp(g_stop)) {
    g_running = 0;
    load_fp_state(host_fcw, host_mxcsr);
    return -1;
  }
  load_fp_state(ctx->fcw, ctx->mxcsr);
  fn(ctx);
  load_fp_state(host_fcw, host_mxcsr);
  g_running = 0;
  return 0;
}

const char *zr4t_error(void) { return g_error; }
Zr4tCounters zr4t_counters(void) { return g_counters; }
void zr4t_reset_counters(void) {
  memset(&g_counters, 0, sizeof g_counters);
  g_record_count = 0;
}
uint32_t zr4t_last_hle_address(void) { return g_hle_address; }
const char *zr4t_last_hle_name(void) { return g_hle_name; }

/* Lower-bound binary search. For addresses {0x100, 0x200, 0x300} and target 0x200: mid=1 is not
   below, so hi=1; mid=0 is below, so lo=1; entry 1 matches. An absent target yields NULL. */
static void (*find_function(uint32_t target))(GuestContext *) {
  uint32_t lo = 0, hi = g_count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (g_table[mid].address < target) lo = mid + 1;
    else hi = mid;
  }
  return lo < g_count && g_table[lo].address == target ? g_table[lo].fn : NULL;
}

/* Works like RET n: pops the return address into eip and then drops arg_bytes more, so ESP grows
   by 4 + n. */
static void guest_return(GuestContext *ctx, uint32_t arg_bytes) {
  ctx->eip = M32(ctx->r[ESP]);
  ctx->r[ESP] += 4 + arg_bytes;
}

/* Every kernel call succeeds with EAX and EDX set to zero and returns to its caller, whatever the
   ordinal. */
void zr4_kernel_call(GuestContext *ctx, uint32_t ordinal) {
  ++g_counters.kernel_calls;
  (void)ordinal;
  ctx->r[EAX] = 0;
  ctx->r[EDX] = 0;
  guest_return(ctx, 0);
}

void zr4_call_indirect(GuestContext *ctx, uint32_t target) {
  ++g_counters.indirect_calls;
  /* Addresses 0xFFFE0000 through 0xFFFE05B8 in steps of 4 are kernel slots, and the ordinal is the
     word index: 0xFFFE0010 gives ordinal 4. */
  if (target >= 0xFFFE0000u && target <= 0xFFFE05B8u && target % 4 == 0) {
    zr4_kernel_call(ctx, (target - 0xFFFE0000u) / 4);
    return;
  }
  void (*fn)(GuestContext *) = find_function(target);
  /* stop does not return, so fn is non-null on the next line. */
  if (!fn) stop("indirect miss at 0x%08x", target);
  fn(ctx);
}

/* Returned for kernel slots: zr4_kernel_call has already done the return, so the caller's tail
   call must do nothing. */
void zr4_jump_done(GuestContext *ctx) { (void)ctx; }

/* The caller tail-calls the function that comes back; a kernel slot is served here. */
ZR4GuestFn zr4_jump_indirect(GuestContext *ctx, uint32_t target) {
  ++g_counters.indirect_calls;
  if (target >= 0xFFFE0000u && target <= 0xFFFE05B8u && target % 4 == 0) {
    zr4_kernel_call(ctx, (target - 0xFFFE0000u) / 4);
    return zr4_jump_done;
  }
  void (*fn)(GuestContext *) = find_function(target);
  if (!fn) stop("indirect miss at 0x%08x", target);
  return fn;
}

/* The two trace markers are only counted. Every other name is recorded, and only "ReturnsSeven"
   changes the guest by completing the call with EAX = 7. */
void zr4_hle(GuestContext *ctx, uint32_t address, const char *name) {
  if (strcmp(name, "@trace") == 0) {
    ++g_counters.trace_enter;
    return;
  }
  if (strcmp(name, "@traceret") == 0) {
    ++g_counters.trace_return;
    return;
  }
  ++g_counters.hle_calls;
  g_hle_address = address;
  snprintf(g_hle_name, sizeof g_hle_name, "%s", name);
  /* A handler that completes the guest call with a fixed result; every other name only observes. */
  if (strcmp(name, "ReturnsSeven") == 0) {
    ctx->r[EAX] = 7;
    guest_return(ctx, 0);
  }
}

/* Any not-implemented site ends the run with its mnemonic and address. */
void zr4_unimpl(GuestContext *ctx, uint32_t eip, const char *what) {
  (void)ctx;
  stop("CPU trap or unimplemented instruction: %s at 0x%08x", what, eip);
}

/* Cli and Sti toggle bit 0x200 of eflags, Wbinvd and Jmp_ptr1632 pass through unchanged, and any
   other name stops the run. */
void zr4_privileged(GuestContext *ctx, uint32_t eip, const char *name) {
  if (strcmp(name, "Cli") == 0) {
    ctx->eflags &= ~0x200u;
  } else if (strcmp(name, "Sti") == 0) {
    ctx->eflags |= 0x200u;
  } else if (strcmp(name, "Wbinvd") != 0 && strcmp(name, "Jmp_ptr1632") != 0) {
    stop("privileged instruction %s at 0x%08x", name, eip);
  }
}

/* Only vector 0x2D lets the run continue. */
void zr4_interrupt(GuestContext *ctx, uint32_t eip, uint8_t vector) {
  (void)ctx;
  if (vector != 0x2D) stop("int 0x%02x at 0x%08x", vector, eip);
}

/* No ports are modelled, so any IN stops the run; zr4_port_out below does the same for OUT. */
void zr4_port_in(GuestContext *ctx, uint32_t eip, uint16_t port, int size) {
  (void)ctx;
  stop("unknown I/O port: in from port 0x%04x, size %d, at 0x%08x", port, size, eip);
}

void zr4_port_out(GuestContext *ctx, uint32_t eip, uint16_t port, int size) {
  (void)ctx;
  stop("unknown I/O port: out to port 0x%04x, size %d, at 0x%08x", port, size, eip);
}

/* Writes a zeroed 6-byte image (a 16-bit word, then a 32-bit word at +2) for either table. */
void zr4_store_table(GuestContext *ctx, uint32_t eip, uint32_t address, int which) {
  (void)ctx;
  (void)eip;
  (void)which;
  M16(address) = 0;
  M32(address + 2) = 0;
}

/* Zeroes all four registers whatever leaf was requested. */
void zr4_cpuid(GuestContext *ctx) {
  ctx->r[EAX] = ctx->r[EBX] = ctx->r[ECX] = ctx->r[EDX] = 0;
}

uint64_t zr4_rdtsc(GuestContext *ctx) {
  (void)ctx;
  /* A fixed count, so records that include RDTSC results repeat from run to run. */
  return 733333333ull;
}

/* The stop text names both addresses; the leaf test looks for this exact wording. */
void zr4_ret_mismatch(GuestContext *ctx, uint32_t expected, uint32_t got) {
  (void)ctx;
  stop("return-address mismatch: expected 0x%08x, got 0x%08x", expected, got);
}

/* Sets or clears bit 0x200 of eflags from the flag argument; eip is not used. */
void zr4_set_if(GuestContext *ctx, uint32_t eip, int flag) {
  (void)eip;
  if (flag) ctx->eflags |= 0x200u;
  else ctx->eflags &= ~0x200u;
}

void zr4t_watch_safepoints(int on) { g_watch = on; }
uint32_t zr4t_x87_records(const Zr4tX87Record **records) {
  *records = g_records;
  return g_record_count;
}

/* The parenthesised name keeps any function-like macro with this name from expanding at the
   definition. Every call counts; when not watching, clearing preempt lets the generated code go
   on. */
void (zr4_safepoint)(GuestContext *ctx) {
  ++g_counters.safepoints;
  if (!g_watch) {
    ctx->preempt = 0;
    return;
  }
  if (g_record_count < 64) {
    Zr4tX87Record *r = &g_records[g_record_count++];
    r->top = ctx->x87_top;
    r->valid = ctx->x87_valid;
    r->fsw = ctx->fsw;
    for (int i = 0; i < 8; ++i) r->st[i] = ctx->st[i];
  }
}

/* Keys the landing to the current ESP, with no continuation and no saved frame. */
void zr4_land_push(GuestContext *ctx, ZR4Landing *landing) {
  landing->frame_key = ctx->r[ESP];
  landing->continuation = 0;
  landing->saved_frame = NULL;
}

/* Test runs have no exception dispatch, so resuming a landing always stops. */
void zr4_land_resume(GuestContext *ctx, ZR4Landing *landing) {
  (void)ctx;
  stop("exception continuation 0x%08x resumed in a test run", landing->continuation);
}

static void (*g_mmio_hook)(uint32_t, uint32_t, uint32_t);

void zr4t_set_mmio_hook(void (*hook)(uint32_t address, uint32_t value, uint32_t size)) { g_mmio_hook = hook; }

/* Without a hook installed, MMIO writes are dropped. */
void zr4_mmio_write(uint32_t address, uint32_t value, uint32_t size) {
  if (g_mmio_hook) g_mmio_hook(address, value, size);
}
