// State-dump rounds that signal the guest threads while threads start, run and end: the dump thread reads
// each record's timer fields, which the record's own thread writes when it registers with the token and
// clears when it unregisters. Built under ThreadSanitizer, which fails the run on an unordered access.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/dump.hpp"
#include "sched/token.hpp"
#include "zr4rt/thread.hpp"
#include "zr4test/kernel_world.hpp"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<int> g_running{0};

// Stays alive until the test lets it go, sleeping (so a dump signal reaches it) without the execution
// token (so the other threads run).
void lingering(zr4rt::GuestThread*) {
    zr4rt::token::ReleasedScope released;
    g_running.fetch_add(1);
    while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void short_lived(zr4rt::GuestThread*) {}

zr4rt::GuestThread* start(void (*routine)(zr4rt::GuestThread*)) {
    zr4rt::ThreadParams params;
    params.host_routine = routine;
    return zr4rt::thread::create(params);
}

TEST(StateDumpTsan, RoundsSignalThreadsThatStartRunAndEnd) {
    kworld::init_runtime();
    zr4rt::dump::install_thread_dump_handler();
    std::vector<zr4rt::GuestThread*> lingerers;
    for (int i = 0; i < 3; ++i) lingerers.push_back(start(&lingering));
    while (g_running.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::atomic<bool> dumping{true};
    std::thread churn([&] {
        while (dumping.load()) {
            zr4rt::GuestThread* t = start(&short_lived);
            if (t != nullptr) zr4rt::thread::wait_terminated(t, -1);
        }
    });
    for (int round = 0; round < 4; ++round) zr4rt::dump::run_rounds(0, 1);
    dumping.store(false);
    churn.join();
    g_stop.store(true);
    for (zr4rt::GuestThread* t : lingerers) EXPECT_TRUE(zr4rt::thread::wait_terminated(t, 10'000'000'000));
}

}  // namespace
