/* A stand-in for libzr4rt under lifted code in tests: a real 4 GiB guest window, the runtime entries that
   generated code calls, and a harness that runs one generated function and turns every stop the real
   runtime would make (unimplemented instruction, return mismatch, indirect miss) into an error result.
   Never installed. */
#ifndef ZR4_LIFTER_TESTRT_H
#define ZR4_LIFTER_TESTRT_H
#include <zr4rt/guest.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Maps the whole 4 GiB window readable and writable (pages come on first touch); 0 on success. */
int zr4t_open_window(void);
/* The function table indirect calls are resolved against (sorted by address, as functions.c has it). */
void zr4t_set_table(const ZR4FuncEntry *table, uint32_t count);
/* Calls fn(ctx) with the host x87 control word and MXCSR loaded from ctx->fcw and ctx->mxcsr (the
   caller's restored after); 0 when it returned, else the stop's message is in zr4t_error(). */
int zr4t_run(void (*fn)(GuestContext *), GuestContext *ctx);
const char *zr4t_error(void);

/* What the run asked of the runtime. */
typedef struct Zr4tCounters {
  uint64_t trace_enter;
  uint64_t trace_return;
  uint64_t hle_calls;     /* every other zr4_hle name */
  uint64_t kernel_calls;
  uint64_t safepoints;
  uint64_t indirect_calls;
} Zr4tCounters;
Zr4tCounters zr4t_counters(void);
void zr4t_reset_counters(void);
/* The guest address of the last zr4_hle call with a name other than the trace names, and that name. */
uint32_t zr4t_last_hle_address(void);
const char *zr4t_last_hle_name(void);

/* Safepoints watched: while on, every safepoint test is taken (the safepoint leaves ctx->preempt set, so a
   run started with it set preempts at each one) and records the x87 stack the context holds then, up to
   64 records (zr4t_reset_counters clears them). */
typedef struct Zr4tX87Record {
  uint32_t top;
  uint32_t valid;
  uint32_t fsw;
  long double st[8]; /* by data register */
} Zr4tX87Record;
void zr4t_watch_safepoints(int on);
uint32_t zr4t_x87_records(const Zr4tX87Record **records);
/* Called after each guest store into the device window (none by default), as the runtime's device
   handlers are: a test's stand-in register may change what the store left there. */
void zr4t_set_mmio_hook(void (*hook)(uint32_t address, uint32_t value, uint32_t size));

#ifdef __cplusplus
}
#endif
#endif
