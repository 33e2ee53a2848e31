// Push-buffer front end costs and frame pacing, with a plain timer; run by hand:
//   bench_gpu [frames | parse]
// - ns per parsed word for a frame of about 300,000 words of draws (constants, ranges, inline vertices,
//   begin/end) with the runtime's least-behaviour renderer: the whole parse runs inside the game's PUT
//   store, so a frame should cost about 1 ms of its 16.7;
// - flip intervals (mean, p99) over `frames` flips (600 by default) at the frame-rate limits 60 (vertical
//   blanks from the real vertical-blank thread) and 30 (deadline sleeps), each in a child process since
//   the limit is a setting read once per process.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <ctime>
#include <vector>

#include "zr4rt/gpu.hpp"
#include "zr4rt/guest.h"
#include "zr4rt/hw.hpp"
#include "zr4rt/mem.hpp"
#include "zr4test/pushbuf.h"

namespace {

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr uint32_t kJump = 0x01000000u;  // physical offset of the loop's jump word

struct Writer {
    uint32_t at;
    void word(uint32_t w) {
        M32(zr4rt::mem::kRamView + at) = w;
        at += 4;
    }
    void header(uint32_t m, uint32_t n, bool same = false) { word(same ? pb_same_method(0, m, n) : pb_methods(0, m, n)); }
};

// Writes [jump to frame][frame ...][jump back to the first jump] and returns the frame's end. A kick-off
// to the end parses the frame; a kick-off to the first jump goes back (one command).
uint32_t write_frame(uint32_t target_words, bool flip, uint32_t* words) {
    Writer w{kJump};
    w.word(pb_jump(kJump + 4));
    while (w.at - kJump < target_words * 4) {
        w.header(0x1EA4, 1);  // 16 constants
        w.word(96);
        w.header(0x0B80, 16);
        for (uint32_t i = 0; i < 16; ++i) w.word(0x3F800000u + i);
        w.header(0x17FC, 1);
        w.word(5);
        w.header(0x1810, 2);  // two ranges
        w.word(0x0F000000u);
        w.word(0x0F000010u);
        w.header(0x1818, 256, true);  // 256 inline vertex words
        for (uint32_t i = 0; i < 256; ++i) w.word(i);
        w.header(0x17FC, 1);
        w.word(0);
        w.header(0x0304, 4);  // some render state
        for (uint32_t i = 0; i < 4; ++i) w.word(i);
    }
    if (flip) {
        w.header(0x0130, 1);
        w.word(0);
    }
    const uint32_t end = w.at;
    w.word(pb_jump(kJump));
    *words = (end - kJump) / 4;
    return end;
}

void words_bench() {
    zr4rt::mem::init(64u << 20);
    uint32_t words = 0;
    const uint32_t end = write_frame(300000, false, &words);
    zr4rt::gpu::kick_off(kJump);  // the origin
    const int frames = 200;
    zr4rt::gpu::kick_off(end);    // warm
    zr4rt::gpu::kick_off(kJump);
    const int64_t t0 = now_ns(), c0 = thread_cpu_ns();
    for (int i = 0; i < frames; ++i) {
        zr4rt::gpu::kick_off(end);
        zr4rt::gpu::kick_off(kJump);
    }
    const double ns = double(now_ns() - t0), cpu = double(thread_cpu_ns() - c0);
    std::printf("parse: %u words per frame, %.2f ns per word (%.2f ns of thread CPU), %.3f ms per frame\n",
                words, ns / (double(words) * frames), cpu / (double(words) * frames), ns / frames / 1e6);
}

void flip_bench(int limit, int frames) {
    char value[16];
    std::snprintf(value, sizeof value, "%d", limit);
    setenv("ZR4_FPS_LIMIT", value, 1);
    zr4rt::mem::init(64u << 20);
    zr4rt::hw::init();  // the vertical-blank thread
    uint32_t words = 0;
    const uint32_t end = write_frame(1000, true, &words);
    zr4rt::gpu::kick_off(kJump);
    std::vector<int64_t> at;
    for (int i = 0; i <= frames; ++i) {
        zr4rt::gpu::kick_off(end);  // parse, flip, pace
        at.push_back(now_ns());
        zr4rt::gpu::kick_off(kJump);
    }
    std::vector<double> gaps;
    for (size_t i = 1; i < at.size(); ++i) gaps.push_back(double(at[i] - at[i - 1]) / 1e6);
    double sum = 0;
    for (double g : gaps) sum += g;
    std::sort(gaps.begin(), gaps.end());
    std::printf("flip interval at limit %d: mean %.3f ms, p99 %.3f ms, max %.3f ms over %zu flips\n", limit,
                sum / double(gaps.size()), gaps[gaps.size() * 99 / 100], gaps.back(), gaps.size());
}

}  // namespace

int main(int argc, char** argv) {
    const bool parse_only = argc > 1 && std::string(argv[1]) == "parse";
    const int frames = argc > 1 && !parse_only ? std::max(2, std::atoi(argv[1])) : 600;
    for (int limit : {60, 30}) {
        if (parse_only) break;
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            flip_bench(limit, frames);
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    words_bench();
    return 0;
}
