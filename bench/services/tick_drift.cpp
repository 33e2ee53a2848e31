// KeTickCount against the monotonic clock over a long run (default 60 s, or the seconds given): the
// largest difference seen when sampling every 10 ms, the count's advance against the clock's, and the
// CPU time the tick thread used.
#include <dirent.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "sched/clock.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4test/kernel_world.hpp"

namespace {

// utime + stime of the thread named "zr4-tick", in seconds; -1 when it is not found.
double tick_thread_cpu_seconds() {
    // Each entry under /proc/self/task is one thread of this process, and its comm file holds that
    // thread's name.
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    double seconds = -1;
    while (dirent* e = readdir(dir)) {
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "zr4-tick") continue;
        std::ifstream stat(task + "/stat");
        std::string text;
        std::getline(stat, text);
        // The name in stat sits in parentheses and may hold spaces, so parsing starts two
        // characters past the last ')', at field 3; utime and stime are fields 14 and 15, counted
        // in clock ticks.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        // Clock ticks divided by _SC_CLK_TCK give seconds: 250 ticks at 100 per second are 2.5 s.
        seconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    closedir(dir);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    kworld::init_runtime();
    // The one ordinal handed to init_thunks, which leaves a guest address in slot; the count is
    // then read through zr4_mem at that address.
    static const uint32_t ordinals[] = {156};
    const uint32_t slot = kworld::galloc(4);
    zr4rt::kernel::init_thunks(slot, ordinals, 1);
    const auto* tick = reinterpret_cast<const uint32_t*>(zr4_mem + M32(slot));

    const uint64_t start_ns = zr4rt::clock::mono_ns();
    // Relaxed atomic loads, since another thread updates the count while this one reads it.
    const uint32_t start_tick = __atomic_load_n(tick, __ATOMIC_RELAXED);
    int64_t worst_behind = 0, worst_ahead = 0;
    uint64_t samples = 0, within_1ms = 0;
    while (zr4rt::clock::mono_ns() - start_ns < uint64_t(seconds) * 1000000000ull) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int64_t clock_ms = int64_t(zr4rt::clock::mono_ns() / 1000000);
        // Negative when the count is behind mono_ns in whole milliseconds: a count of 5000 against
        // 5001 ms gives -1.
        const int64_t diff = int64_t(__atomic_load_n(tick, __ATOMIC_RELAXED)) - clock_ms;
        worst_behind = std::min(worst_behind, diff);
        worst_ahead = std::max(worst_ahead, diff);
        ++samples;
        // Only 0 and -1 count here: the count equal to the clock, or at most one millisecond
        // behind it.
        if (diff >= -1 && diff <= 0) ++within_1ms;
    }
    const double elapsed_ms = double(zr4rt::clock::mono_ns() - start_ns) / 1e6;
    // The 32-bit unsigned subtraction wraps, so the advance stays right even if the count passes
    // its largest value during the run.
    const double advanced_ms = double(__atomic_load_n(tick, __ATOMIC_RELAXED) - start_tick);
    std::printf("run %.3f s, %" PRIu64 " samples, %.2f%% within 1 ms of mono_ns/1e6\n", elapsed_ms / 1000, samples,
                100.0 * double(within_1ms) / double(samples));
    std::printf("tick - clock: worst behind %" PRId64 " ms, worst ahead %" PRId64 " ms\n", worst_behind, worst_ahead);
    // Positive when the count advanced more milliseconds than the clock did.
    std::printf("drift of the count against the clock over the run: %.1f ms\n", advanced_ms - elapsed_ms);
    std::printf("tick thread CPU: %.3f s (%.3f%% of one core)\n", tick_thread_cpu_seconds(),
                100.0 * tick_thread_cpu_seconds() / (elapsed_ms / 1000));
    return 0;
}
