#define _GNU_SOURCE
#include "test_runtime.h"

#include <sys/mman.h>
#include <unistd.h>
#include <zr4rt/guest.h>

uint8_t *zr4_mem;

enum { kMaxRecords = 64 };
static Zr4MmioRecord records[kMaxRecords];
static uint32_t record_count;

int zr4_test_window_open(void) {
  void *window = mmap(NULL, (size_t)1 << 32, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (window == MAP_FAILED) return -1;
  zr4_mem = (uint8_t *)window;
  return 0;
}

int zr4_test_window_map(uint32_t address, uint32_t length) {
  uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
  uint64_t first = (uint64_t)address & ~(page - 1);
  uint64_t end = ((uint64_t)address + length + page - 1) & ~(page - 1);
  if (end > ((uint64_t)1 << 32)) return -1;
  return mprotect(zr4_mem + first, end - first, PROT_READ | PROT_WRITE);
}

void zr4_mmio_write(uint32_t address, uint32_t value, uint32_t size) {
  if (record_count >= kMaxRecords) return;
  Zr4MmioRecord record = {address, value, size, 0};
  /* Read what the guest store left in memory: a notification must come after the write. */
  if (size == 1) record.memory_at_call = M8(address);
  else if (size == 2) record.memory_at_call = M16(address);
  else record.memory_at_call = M32(address);
  records[record_count++] = record;
}

uint32_t zr4_test_mmio_count(void) { return record_count; }
Zr4MmioRecord zr4_test_mmio_record(uint32_t index) { return records[index]; }
void zr4_test_mmio_clear(void) { record_count = 0; }

/* Safepoints, and a one-deep landing stack that is enough to drive the landing shape of generated
   code: a jump to the registered continuation resumes the landing of the current frame. */
static uint32_t safepoints;
static ZR4Landing *live_landing;
static uint32_t resumed_continuation;
uint32_t zr4_test_continuation = 0x00013000u;

void zr4_safepoint(GuestContext *ctx) {
  ctx->preempt = 0;
  ++safepoints;
}

void zr4_land_push(GuestContext *ctx, ZR4Landing *landing) {
  landing->frame_key = ctx->r[ESP];
  landing->continuation = 0;
  landing->saved_frame = NULL;
  live_landing = landing;
}

void zr4_jump_done(GuestContext *ctx) { (void)ctx; }

ZR4GuestFn zr4_jump_indirect(GuestContext *ctx, uint32_t target) {
  (void)ctx;
  if (target == zr4_test_continuation && live_landing) {
    live_landing->continuation = target;
    longjmp(live_landing->jb, 1);
  }
  return zr4_jump_done;
}

void zr4_land_resume(GuestContext *ctx, ZR4Landing *landing) {
  resumed_continuation = landing->continuation;
  ctx->r[EBX] = landing->continuation;
}

uint32_t zr4_test_safepoints(void) { return safepoints; }
uint32_t zr4_test_resumed_continuation(void) { return resumed_continuation; }
