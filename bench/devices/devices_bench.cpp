// Device-register costs and timing, with a plain timer; run by hand:
//   bench_devices [blanks]
// - the store dispatcher on addresses without a side effect (every guest store to a device window pays it);
// - the idle hardware tick (every safepoint and kernel call pays it);
// - vertical-blank intervals as a pacing thread sees them through wait_vblank (mean, p99 jitter);
// - CPU used by the vertical-blank and AC97 DMA threads meanwhile, with one AC97 channel running.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "zr4rt/hw.hpp"
#include "zr4rt/mem.hpp"

namespace {

int64_t clock_ns(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double dispatch_ns(long iterations) {
    const uint32_t addresses[] = {0xFD001000, 0xFD600104, 0xFD400200, 0xFED00010, 0xFD100410, 0xFDFFFFFC};
    const int64_t start = clock_ns(CLOCK_MONOTONIC);
    for (long i = 0; i < iterations; ++i) zr4rt::hw::dispatch_mmio_write(addresses[i % 6], uint32_t(i) & 0xFFFF, 4);
    return double(clock_ns(CLOCK_MONOTONIC) - start) / double(iterations);
}

double tick_ns(long iterations) {
    const int64_t start = clock_ns(CLOCK_MONOTONIC);
    for (long i = 0; i < iterations; ++i) zr4rt::hw::tick();
    return double(clock_ns(CLOCK_MONOTONIC) - start) / double(iterations);
}

// Blank intervals as a pacing thread sees them, and the CPU the other threads (vertical blank, AC97 DMA)
// use meanwhile.
void measure(int blanks, const char* what) {
    zr4rt::hw::wait_vblank(zr4rt::hw::vblanks());
    const uint64_t first = zr4rt::hw::vblanks();
    std::vector<int64_t> seen;
    const int64_t cpu_before = clock_ns(CLOCK_PROCESS_CPUTIME_ID) - clock_ns(CLOCK_THREAD_CPUTIME_ID);
    const int64_t wall_before = clock_ns(CLOCK_MONOTONIC);
    seen.push_back(wall_before);
    while (int(seen.size()) <= blanks) {
        const uint64_t n = zr4rt::hw::vblanks();
        zr4rt::hw::wait_vblank(n);
        if (zr4rt::hw::vblanks() > n) seen.push_back(clock_ns(CLOCK_MONOTONIC));
    }
    const int64_t wall = clock_ns(CLOCK_MONOTONIC) - wall_before;
    const uint64_t counted = zr4rt::hw::vblanks() - first;
    const int64_t cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID) - clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_before;
    std::vector<double> jitter;
    double sum = 0;
    for (size_t i = 1; i < seen.size(); ++i) {
        const double interval = double(seen[i] - seen[i - 1]) / 1e6;
        sum += interval;
        jitter.push_back(std::fabs(interval - 16.666666));
    }
    std::sort(jitter.begin(), jitter.end());
    // The mean from the counter itself; the jitter as the waiting thread saw each blank.
    std::printf("%s: %llu blanks in %.3f s: mean interval %.4f ms (as seen %.4f ms), p99 jitter %.3f ms, max %.3f ms\n",
                what, static_cast<unsigned long long>(counted), double(wall) / 1e9, double(wall) / 1e6 / double(counted),
                sum / double(jitter.size()), jitter[size_t(double(jitter.size() - 1) * 0.99)], jitter.back());
    std::printf("%s: vertical-blank and DMA threads: %.3f ms CPU in %.1f s (%.3f%% of one core)\n", what,
                double(cpu) / 1e6, double(wall) / 1e9, 100.0 * double(cpu) / double(wall));
}

}  // namespace

int main(int argc, char** argv) {
    const int blanks = argc > 1 ? std::atoi(argv[1]) : 600;
    zr4rt::mem::init(64u << 20);
    dispatch_ns(1000000);
    std::printf("dispatch_mmio_write, no-effect address: %.2f ns\n", dispatch_ns(50000000));
    std::printf("idle tick: %.2f ns\n", tick_ns(20000000));

    zr4rt::hw::init();
    measure(blanks, "no AC97 channel running");
    // One AC97 channel over 20 ms buffers: the DMA thread now wakes every millisecond.
    for (uint32_t i = 0; i < 32; ++i) {
        *reinterpret_cast<uint32_t*>(zr4_mem + 0x80300000u + 8 * i) = 0x00310000u;
        *reinterpret_cast<uint32_t*>(zr4_mem + 0x80300004u + 8 * i) = 1920u;
    }
    *reinterpret_cast<uint32_t*>(zr4_mem + 0xFEC00100u) = 0x00300000u;
    zr4rt::hw::dispatch_mmio_write(0xFEC00100u, 0x00300000u, 4);
    *(zr4_mem + 0xFEC00105u) = 31;
    zr4rt::hw::dispatch_mmio_write(0xFEC00105u, 31, 1);
    *(zr4_mem + 0xFEC0010Bu) = 1;
    zr4rt::hw::dispatch_mmio_write(0xFEC0010Bu, 1, 1);
    measure(blanks, "one AC97 channel running");
    return 0;
}
