// Frame pacing: the pacing step over a clock and vertical-blank counter the test drives (exact schedule
// arithmetic), the same step with the real clock and the real vertical-blank wait (wide bounds), and a
// flip parsed on a host-routine guest thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gpu/frontend.hpp"
#include "recording_renderer.hpp"
#include "test_files.hpp"
#include "zr4rt/guest.h"
#include "zr4rt/hw.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/thread.hpp"
#include "zr4test/kernel_world.hpp"
#include "zr4test/pushbuf.h"

namespace gpu = zr4rt::gpu;
using gpu::detail::Pacer;
using gpu::detail::PaceSources;

namespace {

// The driven world of one pacing step.
struct World {
    int64_t now = 0;
    uint64_t vblanks = 0;
    bool vblank_advances = false;  // every read of the counter sees one more blank
    bool flip = false;
    int finishes = 0;
    std::vector<int64_t> sleeps;           // targets of sleep_until
    std::vector<uint64_t> vblank_waits;    // counts given to wait_vblank
    int64_t wait_takes_ns = 0;             // how far a vblank wait moves the clock
};
World w;

PaceSources driven() {
    return PaceSources{
        [] { return w.now; },
        [](int64_t when) {
            w.sleeps.push_back(when);
            w.now = when;
        },
        [] { return w.vblank_advances ? ++w.vblanks : w.vblanks; },
        [](uint64_t seen) {
            w.vblank_waits.push_back(seen);
            w.now += w.wait_takes_ns;
        },
        [] { return std::exchange(w.flip, false); },
        [] { ++w.finishes; },
    };
}

bool flip_and_pace_on(Pacer& p) {
    w.flip = true;
    return p.pace(60);
}

// One log per process: CTest runs every case as its own process, many at once.
std::string log_path() {
    return (std::filesystem::temp_directory_path() / ("zr4_gpu_pacing_test." + std::to_string(::getpid()) + ".log")).string();
}
std::string log_text() { return zr4test::read_text(log_path()); }
using zr4test::count_of;

class Pacing : public ::testing::Test {
protected:
    void SetUp() override {
        w = World{};
        w.now = 1'000'000'000;
        std::string error;
        ASSERT_TRUE(zr4rt::log_open(log_path(), error)) << error;
    }
    bool flip_and_pace(Pacer& p, int32_t limit) {
        w.flip = true;
        return p.pace(limit);
    }
};

TEST_F(Pacing, WithoutAFlipNothingWaitsAndNoFrameFinishes) {
    Pacer p(driven());
    for (int32_t limit : {0, 30, 60}) EXPECT_FALSE(p.pace(limit));
    EXPECT_EQ(w.finishes, 0);
    EXPECT_TRUE(w.sleeps.empty());
    EXPECT_TRUE(w.vblank_waits.empty());
}

TEST_F(Pacing, NoLimitFinishesEveryFlipWithoutWaiting) {
    Pacer p(driven());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(flip_and_pace(p, 0));
    EXPECT_EQ(w.finishes, 3);
    EXPECT_TRUE(w.sleeps.empty());
    EXPECT_TRUE(w.vblank_waits.empty());
    EXPECT_EQ(p.paced_frames(), 0u);
}

TEST_F(Pacing, SixtyWaitsOnlyWhenNoBlankPassedSinceTheLastPacedFlip) {
    Pacer p(driven());
    w.vblanks = 5;  // blanks counted before the first flip: no wait
    flip_and_pace(p, 60);
    EXPECT_TRUE(w.vblank_waits.empty());
    w.wait_takes_ns = 7'000'000;  // the counter stays at 5: the second flip waits, given the count seen
    flip_and_pace(p, 60);
    EXPECT_EQ(w.vblank_waits, (std::vector<uint64_t>{5}));
    w.vblanks = 6;
    flip_and_pace(p, 60);
    EXPECT_EQ(w.vblank_waits.size(), 1u);
    EXPECT_EQ(w.finishes, 3);
    EXPECT_EQ(p.paced_frames(), 3u);
}

TEST_F(Pacing, DeadlineScheduleForLimitsOtherThanSixty) {
    struct Step {
        int64_t at_ms;           // clock when the flip is paced (from 1 s)
        int64_t sleep_until_ns;  // -1: no sleep
        int64_t next_deadline_ns;
    };
    struct Row {
        const char* name;
        int32_t limit;
        std::vector<Step> steps;
    };
    const int64_t t0 = 1'000'000'000, p30 = 33'333'333, p144 = 6'944'444;
    const std::vector<Row> rows = {
        {"30: first flip starts the schedule, a flip 10 ms later sleeps the rest",
         30,
         {{0, -1, t0 + p30}, {10, t0 + p30, t0 + 2 * p30}}},
        {"30: a late frame restarts from now without catching up",
         30,
         {{0, -1, t0 + p30}, {100, -1, t0 + 100'000'000 + p30}, {101, t0 + 100'000'000 + p30,
                                                                   t0 + 100'000'000 + 2 * p30}}},
        {"144: integer period", 144, {{0, -1, t0 + p144}, {1, t0 + p144, t0 + 2 * p144}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        w = World{};
        Pacer p(driven());
        for (const Step& s : r.steps) {
            w.sleeps.clear();
            w.now = t0 + s.at_ms * 1'000'000;
            flip_and_pace(p, r.limit);
            if (s.sleep_until_ns < 0)
                EXPECT_TRUE(w.sleeps.empty());
            else
                EXPECT_EQ(w.sleeps, (std::vector<int64_t>{s.sleep_until_ns}));
            EXPECT_EQ(p.deadline(), s.next_deadline_ns);
        }
    }
    // A deadline more than four periods ahead (the limit went down) restarts from now.
    w = World{};
    w.now = t0;
    Pacer p(driven());
    flip_and_pace(p, 1000);
    flip_and_pace(p, 1000);
    w.now = t0 - 1'000'000'000;  // the schedule now lies far ahead of the clock
    flip_and_pace(p, 30);
    EXPECT_EQ(p.deadline(), w.now + p30);
}

// Two threads pacing at the limit of 60 at once: the first has read the blank counter after its wait
// (blank 6) when the second, which flipped meanwhile, paces a frame on the next blank (7) from start to
// end. Blank 7 stays the last paced one, so a further flip before blank 8 waits.
Pacer* g_racing = nullptr;
std::thread::id g_first_thread;
int g_first_reads = 0;

TEST_F(Pacing, SixtyKeepsTheLatestPacedBlankWhenTwoThreadsPaceAtOnce) {
    PaceSources sources = driven();
    sources.vblanks = [] {
        if (std::this_thread::get_id() != g_first_thread || ++g_first_reads != 2) return w.vblanks;
        w.vblanks = 6;  // the blank that ended the first thread's wait
        const uint64_t seen = w.vblanks;
        w.vblanks = 7;
        w.flip = true;
        std::thread([] { g_racing->pace(60); }).join();
        return seen;
    };
    Pacer p(sources);
    g_racing = &p;
    w.vblanks = 5;
    flip_and_pace(p, 60);  // blank 5 already counted: no wait
    g_first_thread = std::this_thread::get_id();
    g_first_reads = 0;
    flip_and_pace(p, 60);  // waits for a blank after 5; the other thread paces inside
    g_first_thread = std::thread::id();
    EXPECT_EQ(w.finishes, 3);
    EXPECT_EQ(p.paced_frames(), 3u);
    flip_and_pace(p, 60);  // still blank 7: a frame was paced on it, so this one waits
    EXPECT_EQ(w.vblank_waits, (std::vector<uint64_t>{5, 7}));
}

TEST_F(Pacing, OneStatisticsLinePerSixHundredFrames) {
    Pacer vblank(driven());
    w.vblank_advances = true;
    for (int i = 0; i < 1199; ++i) flip_and_pace(vblank, 60);
    EXPECT_EQ(count_of(log_text(), "gpu: frame pacing: waited 0.00 ms per frame for the vblank"), 1u);
    flip_and_pace(vblank, 60);
    EXPECT_EQ(count_of(log_text(), "gpu: frame pacing: waited"), 2u);

    // Deadline mode: at 100 fps each frame comes 5 ms after the last deadline and sleeps the other 5.
    Pacer deadline(driven());
    w.vblank_advances = false;
    for (int i = 0; i < 600; ++i) {
        flip_and_pace(deadline, 100);
        w.now += 5'000'000;
    }
    // The first frame started the schedule without sleeping.
    EXPECT_EQ(count_of(log_text(), "gpu: frame pacing: slept 4.99 ms per frame for the 100 fps limit"), 1u)
        << log_text();
}

// The vertical-blank statistic counts the wait for the blank only. Here another guest thread takes the token
// while the pacing thread waits and keeps it while 600 ms pass on the clock after the blank has come: the
// pacing thread's way back to the token is not time spent waiting for the blank. The clock is this test's own,
// as two threads read and move it.
std::atomic<int64_t> g_clock{0};
std::atomic<bool> g_helper_holds{false}, g_blank_came{false};
std::atomic<int> g_reads_after_blank{0};
Pacer* g_contended = nullptr;
zr4rt::GuestThread* g_helper = nullptr;
void hold_the_token(zr4rt::GuestThread*) {
    g_helper_holds.store(true);
    // Let the pacing thread read the clock after its blank if it does so without the token; give up waiting
    // for that after two seconds (it waits for the token first).
    for (int i = 0; i < 2000 && g_reads_after_blank.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_clock += 600'000'000;
}
void pace_six_hundred_frames(zr4rt::GuestThread*) {
    w.vblank_advances = true;  // 599 frames each find a blank already counted
    for (int i = 0; i < 599; ++i) flip_and_pace_on(*g_contended);
    w.vblank_advances = false;
    zr4rt::ThreadParams params;
    params.host_routine = hold_the_token;
    g_helper = zr4rt::thread::create(params);  // waits for the token this thread holds
    flip_and_pace_on(*g_contended);  // the 600th waits 7 ms for its blank
}

TEST_F(Pacing, VblankStatisticLeavesOutTheWayBackToTheToken) {
    kworld::init_runtime();
    PaceSources sources = driven();
    sources.now_ns = [] {
        if (g_blank_came.load()) ++g_reads_after_blank;
        return g_clock.load();
    };
    sources.wait_vblank = [](uint64_t seen) {
        w.vblank_waits.push_back(seen);
        while (!g_helper_holds.load()) std::this_thread::yield();  // the token went to the helper
        g_clock += 7'000'000;
        g_blank_came.store(true);
    };
    Pacer p(sources);
    g_contended = &p;
    zr4rt::ThreadParams params;
    params.host_routine = pace_six_hundred_frames;
    zr4rt::GuestThread* t = zr4rt::thread::create(params);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(kworld::join_guest(t));
    ASSERT_NE(g_helper, nullptr);
    ASSERT_TRUE(kworld::join_guest(g_helper));
    EXPECT_EQ(w.vblank_waits.size(), 1u);
    EXPECT_EQ(count_of(log_text(), "gpu: frame pacing: waited 0.01 ms per frame for the vblank"), 1u) << log_text();
}

// The real clock, sleep and vertical-blank wait (no vertical-blank thread runs in this process, so every
// wait for a blank ends at its 50 ms limit).
TEST_F(Pacing, RealClockWaitsWithinWideBounds) {
    static int finishes = 0;
    static bool flip = false;
    finishes = 0;
    PaceSources real = gpu::detail::real_pace_sources();
    real.take_flip = [] { return std::exchange(flip, false); };
    real.finish_frame = [] { ++finishes; };
    auto timed = [](Pacer& p, int32_t limit) {
        flip = true;
        const auto t = std::chrono::steady_clock::now();
        p.pace(limit);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    };
    Pacer sixty(real);
    EXPECT_GE(timed(sixty, 60), 45.0);  // no blank for 50 ms
    Pacer thirty(real);
    EXPECT_LT(timed(thirty, 30), 25.0);  // the first flip starts the schedule: no 33 ms sleep
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double second = timed(thirty, 30);
    EXPECT_GE(second, 15.0);
    EXPECT_LT(second, 200.0);
    EXPECT_EQ(finishes, 3);
}

// A flip parsed on a thread that runs a host routine (the DPC thread) is left pending for the next
// parse on an ordinary thread, which paces it and finishes the frame.
uint32_t g_dpc_buffer = 0;
void parse_a_flip(zr4rt::GuestThread*) {
    const uint32_t origin = g_dpc_buffer;
    M32(zr4rt::mem::kRamView + origin) = pb_methods(0, 0x0130, 1);
    M32(zr4rt::mem::kRamView + origin + 4) = 0;
    zr4_store32(zr4rt::hw::kDmaPut, origin + 8);
}

TEST_F(Pacing, FlipOnTheDpcThreadIsPacedByTheNextOrdinaryParse) {
    kworld::init_runtime();
    gpu::detail::reset_front_end();
    gpurec::reset();
    g_dpc_buffer = kworld::galloc(4096) - zr4rt::mem::kRamView;
    zr4_store32(zr4rt::hw::kDmaPut, g_dpc_buffer);  // the origin
    zr4rt::ThreadParams params;
    params.host_routine = parse_a_flip;
    zr4rt::GuestThread* t = zr4rt::thread::create(params);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(kworld::join_guest(t));
    EXPECT_EQ(gpu::flips(), 1u);
    EXPECT_TRUE(gpu::detail::flip_pending());
    EXPECT_EQ(gpurec::rec().finishes, 0);
    zr4_store32(zr4rt::hw::kDmaPut, g_dpc_buffer + 8);  // nothing new to parse, but pacing runs
    EXPECT_FALSE(gpu::detail::flip_pending());
    EXPECT_EQ(gpurec::rec().finishes, 1);
}

}  // namespace
