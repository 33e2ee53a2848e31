// Cost of a guest indirect call through the function table (20,000 functions) against a direct call.
// Plain timer; run by hand: bench_indirect [calls]
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "guest/functable.hpp"
#include "sched/token.hpp"
#include "zr4rt/mem.hpp"

extern "C" {
// These functions are defined in guest_calls.c, so they are declared with C linkage to match their
// names.
void f_00400000(GuestContext* ctx);
void bench_direct_calls(GuestContext* ctx, long n);
void bench_indirect_calls(GuestContext* ctx, long n, const uint32_t* targets, uint32_t target_mask);
}

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Calls f with a tenth of n first to warm caches and branch predictors, then times n calls and
// returns the nanoseconds per call.
template <class F>
double ns_per_call(long n, F f) {
  f(n / 10);  // warm up
  double t0 = now_s();
  f(n);
  return (now_s() - t0) * 1e9 / double(n);
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 50000000;
  zr4rt::mem::init(64u << 20);
  constexpr uint32_t kFunctions = 20000;
  std::vector<ZR4FuncEntry> table(kFunctions);
  // The entries are 16 bytes apart from 0x10000, and every one points to f_00400000, so the
  // measured calls differ only in the lookup and not in the callee.
  for (uint32_t i = 0; i < kFunctions; ++i) table[i] = ZR4FuncEntry{0x00010000u + 16 * i, f_00400000};
  zr4rt::set_func_table(table.data(), kFunctions);

  alignas(16) static GuestContext ctx{};
  // Each call pushes and then pops 4 bytes, so ESP comes back to this value after every call.
  ctx.r[ESP] = 0x8007F000u;

  std::vector<uint32_t> one = {table[12345].address};
  std::vector<uint32_t> spread(1024), all(32768);
  // For i below 1024, i * 19 stays below 20000 (the largest is 19437), so all 1024 targets are
  // distinct entries.
  for (uint32_t i = 0; i < spread.size(); ++i) spread[i] = table[(i * 19) % kFunctions].address;
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = table[(i * 7919) % kFunctions].address;

  double direct = ns_per_call(n, [&](long k) { bench_direct_calls(&ctx, k); });
  // Mask 0 always selects targets[0].
  double hit = ns_per_call(n, [&](long k) { bench_indirect_calls(&ctx, k, one.data(), 0); });
  double spread_hit = ns_per_call(n, [&](long k) { bench_indirect_calls(&ctx, k, spread.data(), 1023); });
  // Mask 32767 cycles through all 32768 picks, which 7919 spreads across the whole table; this
  // case runs only a quarter of n calls.
  double mixed = ns_per_call(n / 4, [&](long k) { bench_indirect_calls(&ctx, k, all.data(), 32767); });
  // As on a guest thread: registered with the token, so every entry guard touches its state.
  zr4rt::token::ThreadState state;
  // The earlier measurements ran unregistered; this one registers the thread, and the nullptr call
  // afterwards removes the registration again.
  state.in_runtime = 0;
  zr4rt::token::register_thread(&state, &ctx);
  double guest_thread_hit = ns_per_call(n, [&](long k) { bench_indirect_calls(&ctx, k, spread.data(), 1023); });
  zr4rt::token::register_thread(nullptr, nullptr);
  std::printf("guest call, %u-function table, %ld calls each:\n", kFunctions, n);
  std::printf("  direct call:                                   %6.2f ns\n", direct);
  std::printf("  indirect call, one target (cache hit):         %6.2f ns\n", hit);
  std::printf("  indirect call, 1024 targets (cache hits):      %6.2f ns\n", spread_hit);
  std::printf("  indirect call, all 20000 targets (collisions): %6.2f ns\n", mixed);
  std::printf("  indirect call, 1024 targets, on a guest thread: %6.2f ns\n", guest_thread_hit);
  // The exit status is 1 only if f_00400000 never raised EBX, and reading EBX keeps the calls'
  // effect observable.
  return ctx.r[EBX] == 0;
}
