// Audio processor costs, with a plain timer; run by hand:
//   bench_apu [seconds]      (default 60)
// - one mixer pass (96 frames, the 2 ms a pass normally covers) at 64 and 256 playing voices: the mean is
//   the mixer's share of one core, the longest is the longest APU-mutex hold (a pass holds it throughout);
// - live, for the given seconds, with the SDL disk driver writing to /dev/null at real-time pace: the
//   mixer thread with 64 voices, a guest-like thread storing voice methods meanwhile (store cost, mean,
//   p99, longest), the passes dropped because the device queue was full, and the device queue's depth.
#include <SDL.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "devices/apu_internal.hpp"
#include "zr4rt/hw.hpp"
#include "zr4rt/mem.hpp"

namespace {

using namespace zr4rt::hw::apu;

int64_t clock_ns(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
uint32_t& w32(uint32_t a) { return *reinterpret_cast<uint32_t*>(zr4_mem + a); }
void store(uint32_t a, uint32_t v) {
    w32(a) = v;
    zr4rt::hw::apu::register_write(a, v, 4);
}

// Voices of every kind the game uses: 16-bit mono and stereo buffer voices (looping), ADPCM, and 16-bit
// stream voices over long segments; pitches spread around 0 so positions move at different rates.
void setup_voices(uint32_t count) {
    const uint32_t voices = 0x00100000, pages = 0x00200000, buffer = 0x00300000, segments = 0x00500000;
    w32(kVoiceBase) = voices;
    w32(kPageTable) = pages;
    w32(kSegmentTable) = segments;
    w32(kNotifierBase) = 0x00400000;
    for (uint32_t p = 0; p < 256; ++p) w32(zr4rt::mem::kRamView + pages + 8 * p) = buffer + 4096 * p;
    for (uint32_t i = 0; i < 256 * 1024; ++i) w32(zr4rt::mem::kRamView + buffer + 4 * i) = i * 2654435761u;
    for (uint32_t s = 0; s < 256; ++s) {
        w32(zr4rt::mem::kRamView + segments + 8 * s) = buffer + 4096 * s;
        w32(zr4rt::mem::kRamView + segments + 8 * s + 4) = 0xFFFF;
    }
    for (uint32_t v = 0; v < count; ++v) {
        const uint32_t r = zr4rt::mem::kRamView + voices + 128 * v;
        uint32_t fmt = 1u << 30 | 1u << 28 | kFmtLoop;
        switch (v % 4) {
        case 1: fmt |= kFmtStereo; break;
        case 2: fmt = 2u << 30 | kFmtLoop; break;
        case 3: fmt |= kFmtStream; break;
        }
        w32(r + kVbin) = v % 10 | (v + 1) % 10 << 5 | 31 << 10 | 31 << 16 | 31 << 21 | 31 << 26;
        w32(r + kFmt) = fmt | 31 | 31 << 5;
        w32(r + kVol0) = 0x100 << 20 | 0x080 << 4;
        w32(r + kVol1) = 0xFFFu << 20 | 0xFFF0;
        w32(r + kVol2) = 0xFFFu << 20 | 0xFFF0 | 0xF000F;
        w32(r + kBase) = 4096 * (v % 64);
        w32(r + kEbo) = 60000;
        w32(r + kLink) = uint32_t(int16_t(int(v % 9) * 400 - 1600)) << 16 | 0xFFFF;
        store(kMethodPage + 0x2F8, v);
        store(kMethodPage + 0x320, v << 8 | 200);
        store(kMethodPage + 0x124, v);
    }
}

void pass_costs() {
    detail::keep_mixer_thread_off();
    std::vector<float> buffer(2 * 96);
    for (uint32_t count : {64u, 256u}) {
        detail::reset_for_test();
        setup_voices(count);
        const int passes = 3000;
        const int64_t cpu0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < passes; ++i) {
            std::fill(buffer.begin(), buffer.end(), 0.0f);
            detail::mix_frames(buffer.data(), 96);
        }
        // CPU time for the share of a core (a loaded machine preempts the wall clock).
        const double mean = double(clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0) / passes;
        // The mutex is held per 32-frame chunk: one chunk's wall time is one hold (a preempted mixer keeps it).
        std::vector<int64_t> holds;
        for (int i = 0; i < 3 * passes; ++i) {
            const int64_t start = clock_ns(CLOCK_MONOTONIC);
            detail::mix_frames(buffer.data(), 32);
            holds.push_back(clock_ns(CLOCK_MONOTONIC) - start);
        }
        std::sort(holds.begin(), holds.end());
        std::printf("mixer pass, %3u voices: %.1f us CPU (%.2f%% of one core); APU-mutex hold (one chunk) median "
                    "%.1f us, p99 %.1f us, longest %.1f us\n",
                    count, mean / 1000, 100.0 * mean / 2e6, double(holds[holds.size() / 2]) / 1000,
                    double(holds[holds.size() * 99 / 100]) / 1000, double(holds.back()) / 1000);
    }
}

void store_cost_alone() {
    const int64_t start = clock_ns(CLOCK_MONOTONIC);
    for (uint32_t i = 0; i < 500000; ++i) {
        store(kMethodPage + 0x2F8, i % 64);
        store(kMethodPage + 0x37C, (i % 17) << 16);
    }
    std::printf("method store, mixer idle: %.0f ns\n", double(clock_ns(CLOCK_MONOTONIC) - start) / 1e6);
}

void live(int seconds) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    // The disk driver sleeps this many ms per 1024-frame buffer (default 21, slower than real time once
    // its own overhead is added): 20 keeps it a real-time consumer.
    setenv("SDL_DISKAUDIODELAY", "20", 0);
    zr4rt::hw::apu::open_output();
    const uint32_t device = detail::output_device();
    if (device == 0) {
        std::printf("live: no audio output\n");
        return;
    }
    setup_voices(64);  // the first voice on starts the mixer thread
    std::atomic<bool> stop{false};
    std::vector<int64_t> costs;
    int64_t storer_cpu = 0;
    std::thread storer([&] {
        uint32_t i = 0;
        while (!stop.load()) {
            // Batches of 100 method stores, so the clock's own cost stays out of the figure.
            const int64_t start = clock_ns(CLOCK_MONOTONIC);
            for (int k = 0; k < 50; ++k, ++i) {
                store(kMethodPage + 0x2F8, i % 64);
                store(kMethodPage + 0x37C, (i % 17) << 16);
            }
            costs.push_back((clock_ns(CLOCK_MONOTONIC) - start) / 100);
            timespec ms{0, 1000000};
            nanosleep(&ms, nullptr);
        }
        storer_cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    });
    const int64_t cpu0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID), t0 = clock_ns(CLOCK_MONOTONIC);
    const uint64_t frames0 = detail::frames_done();
    double queued_sum = 0;
    long samples = 0;
    while (clock_ns(CLOCK_MONOTONIC) - t0 < int64_t(seconds) * 1000000000) {
        timespec ms{0, 10000000};
        nanosleep(&ms, nullptr);
        queued_sum += SDL_GetQueuedAudioSize(device);
        ++samples;
    }
    stop = true;
    storer.join();
    const double elapsed = double(clock_ns(CLOCK_MONOTONIC) - t0) / 1e9;
    const double cpu = double(clock_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - storer_cpu) / 1e9;
    if (costs.empty()) costs.push_back(0);
    std::sort(costs.begin(), costs.end());
    double mean = 0;
    for (int64_t c : costs) mean += double(c);
    mean /= double(costs.size());
    std::printf("live %.0f s, 64 voices: %llu frames (%.4f of real time), %llu passes dropped\n", elapsed,
                (unsigned long long)(detail::frames_done() - frames0),
                double(detail::frames_done() - frames0) / (elapsed * 48000), (unsigned long long)detail::dropped_passes());
    std::printf("live: mixer + SDL disk device thread CPU %.2f%% of one core\n", 100.0 * cpu / elapsed);
    std::printf("live: method store with the mixer running: mean %.0f ns; per batch of 100: p99 %lld ns, longest %lld "
                "ns a store (%zu batches)\n",
                mean, (long long)costs[costs.size() * 99 / 100], (long long)costs.back(), costs.size());
    std::printf("live: device queue %.1f ms on average (the mixer's 30 ms head start) + the device buffer of "
                "1024 frames (21.3 ms)\n",
                queued_sum / double(samples) / 384.0);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    zr4rt::mem::init(64u << 20);
    // The pass costs need the mixer thread off, the live part needs it on: the former in a child.
    const pid_t child = fork();
    if (child == 0) {
        pass_costs();
        store_cost_alone();
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    live(seconds);
    return 0;
}
