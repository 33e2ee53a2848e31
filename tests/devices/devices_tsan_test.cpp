// The device threads (vertical blank, AC97 DMA) against a guest thread storing to the same registers,
// under ThreadSanitizer. Guest stores are modelled as what they are on the console's processor: single
// aligned word stores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sched/token.hpp"
#include "zr4rt/hw.hpp"
#include "zr4rt/mem.hpp"

// What the device unit reaches outside the sources built here.
namespace counts {
std::atomic<int> gpu{0}, ac97{0}, wait_dumps{0};
}
namespace zr4rt::kernel {
void raise_interrupt(uint32_t vector) {
    if (vector == 51) ++counts::gpu;
    if (vector == 54) ++counts::ac97;
}
void log_wait_state() { ++counts::wait_dumps; }
}  // namespace zr4rt::kernel
namespace zr4rt::display {
double refresh_hz() { return 0.0; }
uint64_t dropped() { return 0; }
}  // namespace zr4rt::display

namespace {

void guest_store(uint32_t a, uint32_t v, uint32_t width) {
    if (width == 4) __atomic_store_n(reinterpret_cast<uint32_t*>(zr4_mem + a), v, __ATOMIC_RELAXED);
    if (width == 1) __atomic_store_n(zr4_mem + a, uint8_t(v), __ATOMIC_RELAXED);
    zr4rt::hw::dispatch_mmio_write(a, v, width);
}

TEST(DevicesTsan, StartUpDefaultsThenDeviceThreadsAgainstGuestStores) {
    zr4rt::mem::init(64u << 20);
    zr4rt::hw::init();
    // The defaults and resets of start-up.
    auto word = [](uint32_t a) { return __atomic_load_n(reinterpret_cast<uint32_t*>(zr4_mem + a), __ATOMIC_RELAXED); };
    EXPECT_EQ(word(0xFE820010), 0xFCu);
    for (uint32_t a : {0xFD003214u, 0xFD002400u, 0xFD003220u}) EXPECT_EQ(word(a), 0x10u) << std::hex << a;
    EXPECT_EQ(word(0xFEC00130), 0x100u);
    for (uint32_t c = 0; c < 8; ++c) EXPECT_EQ(word(0xFEC00104 + 16 * c) >> 16, 1u) << "SR of channel " << c;
    EXPECT_EQ(zr4rt::token::tick_hook(), &zr4rt::hw::tick);
    // A channel over 1 ms buffers in RAM, interrupting on each.
    for (uint32_t i = 0; i < 32; ++i) {
        __atomic_store_n(reinterpret_cast<uint32_t*>(zr4_mem + 0x80300000u + 8 * i), 0x00310000u, __ATOMIC_RELAXED);
        __atomic_store_n(reinterpret_cast<uint32_t*>(zr4_mem + 0x80300004u + 8 * i), 96u | (0x8000u << 16),
                         __ATOMIC_RELAXED);
    }
    guest_store(0xFEC00100, 0x00300000, 4);
    guest_store(0xFEC00105, 31, 1);
    guest_store(0xFEC0010B, 0x11, 1);
    guest_store(0xFD600140, 1, 4);
    guest_store(0xFD000140, 1, 4);
    zr4rt::hw::request_wait_dump();

    std::atomic<bool> stop{false};
    std::thread guest([&] {
        while (!stop.load()) {
            guest_store(0xFD000100, 0, 4);
            guest_store(0xFD600100, 1, 4);
            guest_store(0xFEC00106, 0x1C, 1);
            guest_store(0xFEC00105, (__atomic_load_n(zr4_mem + 0xFEC00104, __ATOMIC_RELAXED) + 31) & 31, 1);
            guest_store(0xFEC00130, 0, 4);
            zr4rt::hw::tick();
        }
    });
    std::thread pacer([&] {
        while (!stop.load()) zr4rt::hw::wait_vblank(zr4rt::hw::vblanks());
    });
    const uint64_t before = zr4rt::hw::vblanks();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    stop = true;
    guest.join();
    pacer.join();
    const uint64_t blanks = zr4rt::hw::vblanks() - before;
    EXPECT_GE(blanks, 40u);
    EXPECT_LE(blanks, 80u);
    EXPECT_GE(counts::gpu.load(), 40);
    EXPECT_GE(counts::ac97.load(), 100) << "about one a millisecond";
    EXPECT_EQ(counts::wait_dumps.load(), 1);
}

}  // namespace
