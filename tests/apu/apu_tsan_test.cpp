// The mixer thread, the vector-53 prologue (as the DPC thread runs it) and guest threads storing to the
// processor's window together, under ThreadSanitizer. Guest stores are what they are on the console's
// processor: single aligned word stores, then the register store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "devices/apu_internal.hpp"
#include "zr4rt/hw.hpp"
#include "zr4rt/mem.hpp"

namespace counts {
// Counters the stubbed raise_interrupt keeps: vector-53 raises in all, and raises of any vector
// made while the processor's mutex was held; the test wants more than 10 of the first and none of
// the second.
std::atomic<int> raised{0}, raised_with_lock{0};
}
namespace zr4rt::kernel {
// Replaces the kernel's raise_interrupt in this test binary, so a raise queues nothing and is only
// counted.
void raise_interrupt(uint32_t vector) {
    if (vector == 53) ++counts::raised;
    if (zr4rt::hw::apu::apu_mutex_held()) ++counts::raised_with_lock;
}
// Nothing gets installed here; the dpc thread below calls apu_idle_voice_prologue itself instead.
void set_interrupt_prologue(uint32_t, void (*)()) {}
}  // namespace zr4rt::kernel

namespace {

using namespace zr4rt::hw::apu;

// The relaxed atomic store keeps the word write from being a data race under ThreadSanitizer;
// register_write follows it, as a store to the window is dispatched after the word lands.
void guest_store(uint32_t a, uint32_t v) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(zr4_mem + a), v, __ATOMIC_RELAXED);
    zr4rt::hw::apu::register_write(a, v, 4);
}

TEST(ApuTsan, MixerPrologueAndGuestStoresTogether) {
    zr4rt::mem::init(64u << 20);
    const uint32_t voices = 0x00100000, pages = 0x00200000, buffer = 0x00300000;
    guest_store(kVoiceBase, voices);
    guest_store(kPageTable, pages);
    guest_store(kNotifierBase, 0x00400000);
    guest_store(kSegmentTable, 0x00500000);
    guest_store(kIdleGate, 0x8000);
    guest_store(kIntEnable, 0x48);
    guest_store(kSampleLimit, 96);
    // Sixteen page-table entries, 8 bytes apart, written through kRamView: entry i holds buffer +
    // 4096 * i, so entry 2 at pages + 16 holds 0x00302000.
    for (uint32_t i = 0; i < 16; ++i)
        __atomic_store_n(reinterpret_cast<uint32_t*>(zr4_mem + zr4rt::mem::kRamView + pages + 8 * i),
                         buffer + 4096 * i, __ATOMIC_RELAXED);
    guest_store(kMixMode, 0x18);  // starts the mixer thread

    std::atomic<bool> stop{false};
    // Runs the prologue about every 300 microseconds, as the DPC thread would on each vector-53
    // raise.
    std::thread dpc([&] {
        while (!stop.load()) {
            apu_idle_voice_prologue();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    // Each guest thread picks a voice, sets its parameters, links it into a list, sometimes stores
    // to 0x128, then writes status, both kFeControl acknowledge values and the sample counter.
    auto guest = [&](uint32_t seed) {
        std::mt19937 rng(seed);
        while (!stop.load()) {
            const uint32_t v = rng() % 32;
            guest_store(kMethodPage + 0x2F8, v);
            // Bits 30 and 28 are always set; any mix of the loop, stream and wait flags rides
            // along.
            guest_store(kMethodPage + 0x304, (1u << 30 | 1u << 28) | (rng() & (kFmtLoop | kFmtStream | kFmtWait)));
            guest_store(kMethodPage + 0x3DC, rng() % 8000);
            guest_store(kMethodPage + 0x37C, rng());
            guest_store(kMethodPage + 0x320, rng() & 0xFF03);
            guest_store(kMethodPage + 0x120, (rng() % 4) << 16 | rng() % 32);
            guest_store(kMethodPage + 0x124, v);
            if (rng() % 3 == 0) guest_store(kMethodPage + 0x128, rng() % 32);
            guest_store(kIntStatus, rng());
            guest_store(kFeControl, rng() % 2 ? 0x60 : 0xE0);
            guest_store(kSampleCounter, rng() % 100);
        }
    };
    std::thread g1(guest, 1), g2(guest, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    g1.join(), g2.join(), dpc.join();
    // The mixer must have kept producing frames during the 1.5 seconds while the other threads
    // stored.
    EXPECT_GT(detail::frames_done(), 48000u);
    EXPECT_GT(counts::raised.load(), 10);
    EXPECT_EQ(counts::raised_with_lock.load(), 0);
    EXPECT_GT(unit().idle_reports.load(), 0u);
}

}  // namespace
