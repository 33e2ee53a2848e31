#include "sched/clock.hpp"

#include <atomic>
#include <cstdint>
#include <ctime>

namespace zr4rt::clock {
namespace {

uint64_t host_monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Taken once while the library loads, before anything can read the clock.
const uint64_t g_base_ns = host_monotonic_ns();
std::atomic<int64_t> g_offset{0};

int64_t saturate(__int128 value) {
  if (value > INT64_MAX) return INT64_MAX;
  if (value < INT64_MIN) return INT64_MIN;
  return int64_t(value);
}

}  // namespace

uint64_t mono_ns() { return host_monotonic_ns() - g_base_ns; }

uint64_t tsc_from_ns(uint64_t ns) {
  // The 128-bit product keeps the count exact for any run length.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * kGuestCpuHz / 1000000000u);
}

uint64_t tsc() { return tsc_from_ns(mono_ns()); }

int64_t system_time_from(int64_t seconds, int64_t nanoseconds, int64_t offset) {
  // The game may move the offset to anything; the sum stays at the i64 limits instead of wrapping.
  return saturate(__int128(seconds) * 10000000 + nanoseconds / 100 + kEpoch1601To1970 + offset);
}

int64_t system_time() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return system_time_from(ts.tv_sec, ts.tv_nsec, g_offset.load(std::memory_order_acquire));
}

int64_t system_time_offset() { return g_offset.load(std::memory_order_acquire); }
void set_system_time_offset(int64_t offset) { g_offset.store(offset, std::memory_order_release); }

int64_t add_system_time_offset(__int128 delta) {
  int64_t old = g_offset.load(std::memory_order_acquire), next;
  do {
    next = saturate(__int128(old) + delta);
  } while (!g_offset.compare_exchange_weak(old, next, std::memory_order_acq_rel));
  return next;
}

}  // namespace zr4rt::clock
