// The idle-voice trap through the real interrupt path: the runtime brought up in the test process (the
// kernel-service test world), the SDL disk driver opened (which installs the vector-53 prologue), and a
// guest interrupt routine connected to vector 53 that runs on the DPC thread under the token. The
// routine stores methods while the trap is pending and then acknowledges it; vector 53 comes again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "devices/apu_internal.hpp"
#include "test_files.hpp"
#include "zr4rt/dpc.hpp"
#include "zr4rt/hw.hpp"
#include "zr4rt/log.hpp"
#include "zr4test/kernel_world.hpp"

using namespace kworld;
using namespace zr4rt::hw::apu;

namespace {

// What the routine saw, per call (at most 4 calls recorded).
struct Seen {
    uint32_t status, trap_method, trap_param, fe_control, voice5_before_ack;
    bool pending;
};
std::atomic<int> g_calls{0};
Seen g_seen[4];
uint32_t g_voices = 0;  // guest address of the voice array

void guest_store(uint32_t a, uint32_t v) {
    M32(a) = v;
    zr4rt::hw::dispatch_mmio_write(a, v, 4);
}

void f_00030000(GuestContext* ctx) {  // ISR: stdcall (interrupt, context)
    const int n = g_calls.load();
    Seen& s = g_seen[n < 4 ? n : 3];
    s.status = M32(kIntStatus);
    s.trap_method = M32(kTrapMethod);
    s.trap_param = M32(kTrapParam);
    s.fe_control = M32(kFeControl);
    s.pending = trap_pending();
    if (s.pending) {
        // The driver's answer to a stopped voice: other voices' parameters, then voice 2 on again.
        guest_store(kMethodPage + 0x2F8, 5);
        guest_store(kMethodPage + 0x300, 0x1111);
        guest_store(kMethodPage + 0x2F8, 6);
        guest_store(kMethodPage + 0x300, 0x2222);
        guest_store(kMethodPage + 0x124, 2);
        s.voice5_before_ack = M32(g_voices + 128 * 5);
        guest_store(kFeControl, 0x000000E0);  // acknowledges nothing
        guest_store(kFeControl, 0x00000060);
    }
    guest_store(kIntStatus, s.status);
    g_calls.fetch_add(1);
    ctx->r[EAX] = 1;
    guest_ret(ctx, 8);
}
const GuestFunction r30000(0x30000, f_00030000);

TEST(ApuTrap, IdleVoiceReportedToTheRoutineOnVector53ThenMethodsRunAtTheAcknowledge) {
    init_runtime();
    zr4test::ScratchDir dir;
    std::string error;
    ASSERT_TRUE(zr4rt::log_open(dir / "run.log", error)) << error;
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", (dir / "disk.raw").c_str(), 1);
    open_output();
    ASSERT_NE(detail::output_device(), 0u) << zr4test::read_text(dir / "run.log");

    g_voices = galloc(128 * 256, 128);
    guest_store(kVoiceBase, g_voices - zr4rt::mem::kRamView);
    guest_store(kNotifierBase, galloc(64 * 256, 64) - zr4rt::mem::kRamView);
    for (uint32_t l = 0; l < 3; ++l) guest_store(kListHead[l], 0xFFFF);
    // Voices 3, 2, 1 at the head of list 0 (so 1 -> 2 -> 3), paused: the mixer leaves them alone.
    for (uint32_t v : {3u, 2u, 1u}) {
        M32(g_voices + 128 * v + kState) = kStatePaused;
        guest_store(kMethodPage + 0x120, 0x00010000);
        guest_store(kMethodPage + 0x124, v);
    }

    HostCaller host;
    const uint32_t interrupt = galloc(32);
    host.call("KeInitializeInterrupt", {interrupt, 0x30000, 0, 53, 6, 0, 0});
    ASSERT_EQ(host.call("KeConnectInterrupt", {interrupt}), 1u);

    // Voice 2 stops; the gate is open; the processor interrupts as the mixer would after a notification.
    M32(kIdleGate) = 0x8000;
    M32(g_voices + 128 * 2 + kState) &= ~kStateActive;
    zr4rt::kernel::raise_interrupt(53);
    for (int i = 0; i < 5000 && g_calls.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(g_calls.load(), 2) << "the acknowledge raises vector 53 once more";

    EXPECT_TRUE(g_seen[0].pending);
    EXPECT_EQ(g_seen[0].status & 0x11, 0x11u);
    EXPECT_EQ(g_seen[0].trap_method, 0x8000u);
    EXPECT_EQ(g_seen[0].trap_param, 2u);
    EXPECT_EQ(g_seen[0].fe_control & 0xFE0, 0xFE0u);
    EXPECT_EQ(g_seen[0].voice5_before_ack, 0u) << "methods wait while the trap is pending";
    EXPECT_FALSE(g_seen[1].pending) << "voice 2 is on again: no idle voice in the lists";
    EXPECT_EQ(M32(g_voices + 128 * 5), 0x1111u);
    EXPECT_EQ(M32(g_voices + 128 * 6), 0x2222u);
    EXPECT_NE(M32(g_voices + 128 * 2 + kState) & kStateActive, 0u);
    EXPECT_EQ(unit().idle_reports.load(), 1u);
    EXPECT_NE(zr4test::read_text(dir / "run.log").find("apu: voice 2 idle, reported (1 reports)"), std::string::npos);
}

}  // namespace
