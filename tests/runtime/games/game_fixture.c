/* A stand-in game library: the tables a recompiled game exports, with switches that leave one out or
   get one wrong, so the runtime's loader can be shown each way a library is refused. */
#include <stdint.h>

struct GuestContext;
typedef struct {
  uint32_t address;
  void (*fn)(struct GuestContext *ctx);
} FuncEntry;

#ifdef FIXTURE_USES_RUNTIME
/* Bound against libzr4rt at load, as every generated function reaches guest memory through it. */
extern uint8_t *zr4_mem;
uint8_t **fixture_memory_base(void) { return &zr4_mem; }
#endif

#ifdef FIXTURE_UNRESOLVED_IMPORT
void zr4_no_such_entry(void);
void fixture_calls_missing(void) { zr4_no_such_entry(); }
#endif

void f_00011000(struct GuestContext *ctx) { (void)ctx; }
void f_00011040(struct GuestContext *ctx) { (void)ctx; }
void f_00012000(struct GuestContext *ctx) { (void)ctx; }

#ifndef FIXTURE_NO_FUNC_TABLE
#ifdef FIXTURE_UNSORTED_FUNCS
const FuncEntry zr4_func_table[] = {{0x11000, f_00011000}, {0x12000, f_00012000}, {0x11040, f_00011040}};
#else
const FuncEntry zr4_func_table[] = {{0x11000, f_00011000}, {0x11040, f_00011040}, {0x12000, f_00012000}};
#endif
#endif
#ifndef FIXTURE_NO_FUNC_COUNT
const uint32_t zr4_func_count = 3;
#endif

#ifndef FIXTURE_NO_ABI_VERSION
#ifndef FIXTURE_ABI_VERSION
#define FIXTURE_ABI_VERSION 6
#endif
const uint32_t zr4_game_abi_version = FIXTURE_ABI_VERSION;
#endif

#ifndef FIXTURE_NO_CONTINUATIONS
#ifdef FIXTURE_UNSORTED_CONTINUATIONS
const uint32_t zr4_eh_continuations[] = {0x11020, 0x11010};
#else
const uint32_t zr4_eh_continuations[] = {0x11010, 0x11020};
#endif
#endif
#ifndef FIXTURE_NO_CONTINUATION_COUNT
const uint32_t zr4_eh_continuation_count = 2;
#endif
