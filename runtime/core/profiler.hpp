// The sampling profiler: host program counters of every thread that uses processor time, sampled every
// millisecond of process CPU time for a window that ZR4_PROFILE chooses, written with the process's
// memory map so that each counter can be named afterwards (generated functions are f_<guest address>).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zr4rt::profiler {

inline constexpr size_t kMostSamples = 1048576;

// What ZR4_PROFILE asks for: the delay before sampling and the sampling time, both in seconds.
struct Window {
    double delay = 0;
    double seconds = 10;
};
Window parse_window(const char* text);

// Allocates the sample array (once) and installs the SIGPROF handler; false when the array cannot be had.
bool install();
// What the SIGPROF handler does with each sample: stores it at the next free index, or drops it when
// the array is full. Signal-safe; needs install() first.
void record_sample(uint64_t pc, uint32_t thread_id);
// The samples taken so far, at most kMostSamples.
size_t sample_count();
// Writes "samples N", the first n samples and the memory map to `path` (through a twin renamed over
// it); false when the file cannot be written, with errno saying why.
bool write_profile(const std::string& path, size_t n);
// The output path: ZR4_PROFILE_OUT, else "zr4-profile.txt" in the current folder.
std::string output_path();

}  // namespace zr4rt::profiler
