// The runtime's clock: monotonic nanoseconds since library load, the guest time-stamp counter derived
// from it, and the guest system time (host real time plus an offset the game may set).
#pragma once

#include <cstdint>

namespace zr4rt::clock {

// The guest processor's clock rate: the time-stamp counter advances this many ticks per second.
inline constexpr uint64_t kGuestCpuHz = 733333333;
// 100 ns units from 1 January 1601 to 1 January 1970.
inline constexpr int64_t kEpoch1601To1970 = 116444736000000000LL;

uint64_t mono_ns();
uint64_t tsc();
int64_t system_time();
int64_t system_time_offset();
// Changed by the system-time export; in 100 ns units, added to host real time.
void set_system_time_offset(int64_t offset);
// Adds delta to the offset atomically, saturating at the i64 limits; returns the new offset.
int64_t add_system_time_offset(__int128 delta);

// The conversions behind tsc() and system_time(), kept apart so they can be checked at chosen inputs.
uint64_t tsc_from_ns(uint64_t ns);
int64_t system_time_from(int64_t seconds, int64_t nanoseconds, int64_t offset);

}  // namespace zr4rt::clock
