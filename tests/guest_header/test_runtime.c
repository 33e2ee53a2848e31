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

/* What any C function may do to the registers a call does not keep: generated code's slow-path calls
   must come back with the caller's values all the same. */
static void clobber_call_registers(void) {
#if defined(__x86_64__)
  __asm__ volatile("mov $0x5a5a5a5a5a5a5a5a, %%rax\n\tmov %%rax, %%rcx\n\tmov %%rax, %%rdx\n\t"
                   "mov %%rax, %%rsi\n\tmov %%rax, %%rdi\n\tmov %%rax, %%r8\n\tmov %%rax, %%r9\n\t"
                   "mov %%rax, %%r10\n\tmov %%rax, %%r11\n\tmovq %%rax, %%xmm0\n\tpshufd $0, %%xmm0, %%xmm0\n\t"
                   "movdqa %%xmm0, %%xmm1\n\tmovdqa %%xmm0, %%xmm2\n\tmovdqa %%xmm0, %%xmm3\n\t"
                   "movdqa %%xmm0, %%xmm4\n\tmovdqa %%xmm0, %%xmm5\n\tmovdqa %%xmm0, %%xmm6\n\t"
                   "movdqa %%xmm0, %%xmm7\n\tmovdqa %%xmm0, %%xmm8\n\tmovdqa %%xmm0, %%xmm9\n\t"
                   "movdqa %%xmm0, %%xmm10\n\tmovdqa %%xmm0, %%xmm11\n\tmovdqa %%xmm0, %%xmm12\n\t"
                   "movdqa %%xmm0, %%xmm13\n\tmovdqa %%xmm0, %%xmm14\n\tmovdqa %%xmm0, %%xmm15"
                   :
                   :
                   : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "xmm0", "xmm1", "xmm2", "xmm3",
                     "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",
                     "xmm15", "cc");
#endif
}

void zr4_mmio_write(uint32_t address, uint32_t value, uint32_t size) {
  clobber_call_registers();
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

void (zr4_safepoint)(GuestContext *ctx) {
  ctx->preempt = 0;
  ++safepoints;
  clobber_call_registers();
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
