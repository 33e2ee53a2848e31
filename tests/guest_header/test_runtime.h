/* A stand-in for the parts of libzr4rt that the guest header's accessors reach: a real 4 GiB guest
   window and a recorder of device-window stores. */
#ifndef ZR4_TEST_RUNTIME_H
#define ZR4_TEST_RUNTIME_H
#include <stdint.h>

typedef struct Zr4MmioRecord {
  uint32_t address;
  uint32_t value;
  uint32_t size;
  uint32_t memory_at_call; /* the guest word at the address when the runtime was told */
} Zr4MmioRecord;

/* Reserves the 4 GiB window (no access) and sets zr4_mem; 0 on success. */
int zr4_test_window_open(void);
/* Makes the pages holding [address, address + length) readable and writable; 0 on success. */
int zr4_test_window_map(uint32_t address, uint32_t length);
uint32_t zr4_test_mmio_count(void);
Zr4MmioRecord zr4_test_mmio_record(uint32_t index);
void zr4_test_mmio_clear(void);
uint32_t zr4_test_safepoints(void);
/* The continuation whose indirect jump resumes the live landing, and the one last resumed. */
extern uint32_t zr4_test_continuation;
uint32_t zr4_test_resumed_continuation(void);

/* One pass of the ten-value mix that game_code.c keeps live across taken slow paths; the driver runs the
   same passes without them for the expected values. A macro, so the values stay the caller's locals. */
#define ZR4_TEST_MIX_PASS(a, b, c, d, e, f, g, h, i, j, n) \
  do {                                                     \
    a += b ^ n;                                            \
    b = ((b << 3) | (b >> 29)) + c;                        \
    c ^= d * 5u;                                           \
    d += e;                                                \
    e ^= f + n;                                            \
    f += g;                                                \
    g ^= h;                                                \
    h += i;                                                \
    i ^= j;                                                \
    j += a;                                                \
  } while (0)
#endif
