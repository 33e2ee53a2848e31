// Device registers, the vertical-blank loop and the AC97 channels, in-process on a real guest memory window.
// The calls into the GPU front end, the audio processor, the network card and the interrupt path are
// replaced by counting versions defined here (the executable's definitions take precedence over the
// runtime's at load time).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>
#include <xmmintrin.h>

#include "devices/devices_internal.hpp"
#include "sched/token.hpp"
#include "test_files.hpp"
#include "zr4rt/dpc.hpp"
#include "zr4rt/guest.h"
#include "zr4rt/hw.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4test/child.hpp"
#include "zr4test/host_fp.hpp"
#include "zr4test/refused_threads.hpp"

// ---- Counting replacements of the neighbours' entries ----
namespace calls {
std::vector<uint32_t> kick_offs;
int resumes = 0, apu = 0, nic = 0;
int raised[256];
// The floating-point control words the last kick-off or audio store ran with (MXCSR with its flags).
uint16_t fcw = 0;
uint32_t mxcsr = 0;

// What the renderer and the mixer do there: note the unit's control words, then some arithmetic of
// their own, which leaves the inexact flag in the x87 status word and in MXCSR.
void runtime_work() {
    asm volatile("fnstcw %0" : "=m"(fcw));
    mxcsr = _mm_getcsr();
    volatile double x = 1.0, y = 3.0;
    x = x / y;
    volatile long double lx = 2.0L;
    lx = lx / 3.0L;
}
}  // namespace calls

namespace zr4rt::gpu {
void kick_off(uint32_t put) {
    calls::kick_offs.push_back(put);
    calls::runtime_work();
}
void resume_pusher() { ++calls::resumes; }
}  // namespace zr4rt::gpu
namespace zr4rt::hw {
void apu::register_write(uint32_t, uint32_t, uint32_t) {
    ++calls::apu;
    calls::runtime_work();
}
void nic_register_write(uint32_t, uint32_t, uint32_t) { ++calls::nic; }
}  // namespace zr4rt::hw
namespace zr4rt::kernel {
void raise_interrupt(uint32_t vector) { ++calls::raised[vector & 255]; }
}  // namespace zr4rt::kernel

namespace {

using namespace zr4rt;
using zr4test::read_text;

uint32_t& w32(uint32_t a) { return *reinterpret_cast<uint32_t*>(zr4_mem + a); }
uint16_t& w16(uint32_t a) { return *reinterpret_cast<uint16_t*>(zr4_mem + a); }
uint8_t& w8(uint32_t a) { return *reinterpret_cast<uint8_t*>(zr4_mem + a); }

// The protection MmSetAddressProtect gives a page of the kernel view of RAM, undone at the end of the scope.
struct KernelViewProtection {
    uint32_t physical;
    KernelViewProtection(uint32_t phys, int prot) : physical(phys) {
        mem::map(mem::kRamView + phys, phys, 4096, prot);
    }
    ~KernelViewProtection() { mem::map(mem::kRamView + physical, physical, 4096, mem::kProtReadWrite); }
};

// A guest store as generated code makes it: into memory first, then to the dispatcher.
void guest_store(uint32_t a, uint32_t v, uint32_t width) {
    std::memcpy(zr4_mem + a, &v, width);
    hw::dispatch_mmio_write(a, v, width);
}

void reset_calls() {
    calls::kick_offs.clear();
    calls::resumes = calls::apu = calls::nic = 0;
    for (auto& r : calls::raised) r = 0;
}

class Devices : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        mem::init(64u << 20);
        std::string error;
        ASSERT_TRUE(log_open(log_dir_.path() / "run.log", error)) << error;
    }
    void SetUp() override {
        reset_calls();
        std::memset(zr4_mem + 0xFD000000u, 0, 0x00A00000);
        std::memset(zr4_mem + 0xFEC00000u, 0, 0x1000);
        hw::ac97::detail::reset();
        hw::detail::clear_dsp_mailboxes();
    }
    static std::string log_text() { return read_text(log_dir_.path() / "run.log"); }
    static size_t occurrences(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }
    static zr4test::ScratchDir log_dir_;
};
zr4test::ScratchDir Devices::log_dir_;

// ---- The store dispatcher ----

struct StoreCase {
    const char* name;
    uint32_t address, width, value;
    std::vector<std::pair<uint32_t, uint32_t>> before;  // words set before the store
    std::vector<std::pair<uint32_t, uint32_t>> after;   // words expected after it
    std::vector<uint32_t> kick_offs;
    int resumes, apu, nic;
};

TEST_F(Devices, StoreDispatchTable) {
    const std::vector<StoreCase> cases = {
        {"pgraph status acknowledged whatever the value", 0xFD400100, 4, 0, {}, {{0xFD400100, 0}}, {}, 0, 0, 0},
        {"pgraph status all ones", 0xFD400100, 4, 0xFFFFFFFF, {}, {{0xFD400100, 0}}, {}, 0, 0, 0},
        {"pcrtc ack recomputes the summary", 0xFD600100, 4, 1,
         {{0xFD400100, 4}, {0xFD400140, 4}, {0xFD600140, 1}, {0xFD000100, 0x01001000}},
         {{0xFD600100, 0}, {0xFD000100, 0x00001000}}, {}, 0, 0, 0},
        {"byte ack clears the whole word", 0xFD002100, 1, 0x01, {}, {{0xFD002100, 0}}, {}, 0, 0, 0},
        {"pvideo and ptimer acknowledged", 0xFD008100, 4, 7, {}, {{0xFD008100, 0}}, {}, 0, 0, 0},
        {"ptimer acknowledged", 0xFD009100, 2, 0x10, {}, {{0xFD009100, 0}}, {}, 0, 0, 0},
        {"pmc store replaced by the summary", 0xFD000100, 4, 0xFFFFFFFF,
         {{0xFD002100, 1}, {0xFD002140, 1}}, {{0xFD000100, 0x100}}, {}, 0, 0, 0},
        {"pmc store with nothing pending", 0xFD000100, 4, 0x12345678, {}, {{0xFD000100, 0}}, {}, 0, 0, 0},
        {"frame-buffer bit 16 cleared", 0xFD100410, 4, 0x00010001, {}, {{0xFD100410, 0x00000001}}, {}, 0, 0, 0},
        {"frame-buffer without bit 16 kept", 0xFD100410, 4, 0x00000003, {}, {{0xFD100410, 0x00000003}}, {}, 0, 0, 0},
        {"pfifo status keeps bit 4", 0xFD002400, 4, 0, {}, {{0xFD002400, 0x10}}, {}, 0, 0, 0},
        {"cache1 status keeps bit 4", 0xFD003214, 4, 3, {}, {{0xFD003214, 0x13}}, {}, 0, 0, 0},
        {"fifo access odd value resumes", 0xFD400720, 4, 1, {}, {{0xFD400720, 1}}, {}, 1, 0, 0},
        {"fifo access even value does not", 0xFD400720, 4, 2, {}, {{0xFD400720, 2}}, {}, 0, 0, 0},
        {"dma put of four bytes kicks off", 0xFD800040, 4, 0x1234, {}, {{0xFD800040, 0x1234}}, {0x1234}, 0, 0, 0},
        {"dma put of two bytes does not", 0xFD800040, 2, 0x1234, {}, {{0xFD800040, 0x1234}}, {}, 0, 0, 0},
        {"near a register is plain memory", 0xFD600104, 4, 9, {}, {{0xFD600104, 9}}, {}, 0, 0, 0},
        {"byte inside a status word is plain", 0xFD600101, 1, 9, {}, {{0xFD600100, 0x900}}, {}, 0, 0, 0},
        {"audio processor first word", 0xFE800000, 4, 5, {}, {{0xFE800000, 5}}, {}, 0, 1, 0},
        {"audio processor last word", 0xFE87FFFC, 4, 5, {}, {{0xFE87FFFC, 5}}, {}, 0, 1, 0},
        {"network card", 0xFEF00010, 4, 5, {}, {{0xFEF00010, 5}}, {}, 0, 0, 1},
        {"ac97 global status rebuilt", 0xFEC00130, 4, 0, {}, {{0xFEC00130, 0x100}}, {}, 0, 0, 0},
        {"usb window is plain memory", 0xFED00000, 4, 0xAB, {}, {{0xFED00000, 0xAB}}, {}, 0, 0, 0},
    };
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (auto [a, v] : c.before) w32(a) = v;
        guest_store(c.address, c.value, c.width);
        for (auto [a, v] : c.after) EXPECT_EQ(w32(a), v) << std::hex << a;
        EXPECT_EQ(calls::kick_offs, c.kick_offs);
        EXPECT_EQ(calls::resumes, c.resumes);
        EXPECT_EQ(calls::apu, c.apu);
        EXPECT_EQ(calls::nic, c.nic);
        EXPECT_EQ(calls::raised[51], 0) << "a store raises nothing by itself";
    }
}

TEST_F(Devices, SummaryBitsAndTheGpuInterrupt) {
    struct Unit {
        uint32_t status, enable, bit;
    };
    for (Unit u : {Unit{0xFD002100, 0xFD002140, 1u << 8}, Unit{0xFD400100, 0xFD400140, 1u << 12},
                   Unit{0xFD009100, 0xFD009140, 1u << 20}, Unit{0xFD600100, 0xFD600140, 1u << 24}}) {
        SetUp();
        w32(u.status) = 0x4;
        EXPECT_EQ(hw::detail::pmc_summary(), 0u) << "pending but not enabled";
        w32(u.enable) = 0x6;
        EXPECT_EQ(hw::detail::pmc_summary(), u.bit);
        // The master enable gates the vector; the summary is written either way.
        hw::raise_gpu_interrupt();
        EXPECT_EQ(w32(0xFD000100), u.bit);
        EXPECT_EQ(calls::raised[51], 0);
        w32(0xFD000140) = 1;
        hw::raise_gpu_interrupt();
        EXPECT_EQ(calls::raised[51], 1);
    }
    SetUp();
    w32(0xFD008100) = 1;
    w32(0xFD000140) = 1;
    hw::raise_gpu_interrupt();
    EXPECT_EQ(w32(0xFD000100), 0u) << "the video unit is not part of the summary";
    EXPECT_EQ(calls::raised[51], 0);
}

TEST(BlankPeriod, ByRefreshRate) {
    const std::pair<double, int64_t> rates[] = {{57.9, 16666666}, {0.0, 16666666},      {std::nan(""), 16666666},
                                                {144.0, 16666666}, {62.0, 16129032},    {58.0, 17241379},
                                                {60.0, 16666666},  {59.94, 16683350}};
    for (auto [hz, period] : rates) EXPECT_EQ(hw::detail::blank_period_ns(hz), period) << hz;
}

// ---- The vertical-blank loop on an injected clock ----
namespace fake {
int64_t now = 1000000000;
std::vector<int64_t> sleeps;
uint64_t methods = 0, flips = 0, dropped = 0;
int wait_state_logs = 0;
double hz = 60.0;
int64_t now_ns() { return now; }
void sleep_ns(int64_t ns) {
    sleeps.push_back(ns);
    now += ns;
}
double refresh_hz() { return hz; }
uint64_t methods_seen() { return methods; }
uint64_t kickoffs() { return 7; }
uint64_t flip_count() { return flips; }
uint64_t dropped_count() { return dropped; }
double gap() { return 12.5; }
void log_wait_state() { ++wait_state_logs; }
void raise(uint32_t v) { ++calls::raised[v & 255]; }
hw::detail::BlankSources sources() {
    sleeps.clear();
    wait_state_logs = 0;
    methods = flips = dropped = 0;
    hz = 60.0;
    return {&now_ns, &sleep_ns, &refresh_hz, &kickoffs, &methods_seen, &flip_count, &dropped_count, &gap,
            &log_wait_state, &raise};
}
}  // namespace fake

TEST_F(Devices, BlankLoopSleepsOnePeriodAndResynchronisesAfterAHoldUp) {
    hw::detail::BlankLoop loop(fake::sources());
    const int64_t start = fake::now;
    const uint64_t counted = hw::vblanks();
    loop.step();
    ASSERT_EQ(fake::sleeps.size(), 1u);
    EXPECT_EQ(fake::sleeps[0], 16666666);
    EXPECT_EQ(loop.deadline(), start + 16666666);
    EXPECT_EQ(hw::vblanks(), counted + 1);

    // 62 Hz shortens the period; a rate outside 58..62 goes back to 60 Hz.
    fake::hz = 62.0;
    loop.step();
    EXPECT_EQ(fake::sleeps.back(), 16129032);
    fake::hz = 144.0;
    loop.step();
    EXPECT_EQ(fake::sleeps.back(), 16666666);

    // Held up for 150 ms: this blank comes at once and restarts the schedule from now; the next one is a
    // full period later, not a burst of catch-up blanks.
    fake::now += 150000000;
    const size_t slept = fake::sleeps.size();
    loop.step();
    EXPECT_EQ(fake::sleeps.size(), slept) << "no sleep when the deadline has passed";
    EXPECT_EQ(loop.deadline(), fake::now);
    loop.step();
    EXPECT_EQ(fake::sleeps.back(), 16666666);

    // 90 ms late is within the tolerance: the schedule keeps its deadlines and catches up.
    fake::now += 90000000;
    const int64_t kept = loop.deadline() + 16666666;
    loop.step();
    EXPECT_EQ(loop.deadline(), kept);
}

TEST_F(Devices, VerticalBlankInterruptNeedsBothEnables) {
    hw::detail::BlankLoop loop(fake::sources());
    w32(0xFD600140) = 1;
    const uint64_t before = hw::vblanks();
    loop.step();
    EXPECT_EQ(hw::vblanks(), before + 1);
    EXPECT_EQ(loop.raised(), 0u);
    EXPECT_EQ(w32(0xFD600100), 0u) << "PMC enable clear: the status is not touched";
    EXPECT_EQ(calls::raised[51], 0);

    w32(0xFD000140) = 1;
    w32(0xFD600100) = 0x10;
    loop.step();
    EXPECT_EQ(w32(0xFD600100), 0x11u);
    EXPECT_EQ(w32(0xFD000100), 1u << 24);
    EXPECT_EQ(calls::raised[51], 1);
    EXPECT_EQ(loop.raised(), 1u);
    EXPECT_NE(log_text().find("hw: first vblank interrupt raised"), std::string::npos);

    // The guest's routine acknowledges; the next blank sets the bits again.
    guest_store(0xFD600100, 1, 4);
    EXPECT_EQ(w32(0xFD600100), 0u);
    EXPECT_EQ(w32(0xFD000100), 0u);
    loop.step();
    EXPECT_EQ(w32(0xFD600100), 1u);
    EXPECT_EQ(calls::raised[51], 2);
}

TEST_F(Devices, StatisticsWatchdogAndWaitDump) {
    hw::detail::BlankLoop loop(fake::sources());
    hw::request_wait_dump();
    loop.step();
    EXPECT_EQ(fake::wait_state_logs, 1) << "the dump request is served at the next blank";
    loop.step();
    EXPECT_EQ(fake::wait_state_logs, 1) << "and only once";

    // Flips per blank for the 600-blank display line: 0, 1, 2 and 5 flips, the rest none.
    for (uint64_t add : {1, 2, 5}) {
        fake::flips += add;
        loop.step();
    }
    fake::dropped = 4;
    // The GPU does no work at all: the watchdog stays quiet through blank 3600, reports at the second quiet
    // sample after it (blank 4200), and then only counts.
    int at_3900 = -1;
    while (loop.count() < 4800) {
        loop.step();
        if (loop.count() == 3900) at_3900 = fake::wait_state_logs;
    }
    EXPECT_EQ(at_3900, 1);
    EXPECT_EQ(fake::wait_state_logs, 2);
    // Work resumes, then stops again: a second episode gets its own single report.
    fake::methods += 50000;
    while (loop.count() < 6000) loop.step();
    EXPECT_EQ(fake::wait_state_logs, 3);

    const std::string log = log_text();
    EXPECT_EQ(occurrences(log, "hw: the GPU got almost no work for 10 s: logging thread state"), 2u);
    // This process maps nothing at the game's counter: the line shows 0 instead of faulting.
    EXPECT_NE(log.find("stats: 0 vblanks, 7 GPU kick-offs, 0 methods; D3D's vblank count 0"), std::string::npos);
    EXPECT_NE(log.find("display: vblanks with 0/1/2/3+ flips: 597/1/1/1, 4 frames dropped, longest gap 12.5 ms"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("display: vblanks with 0/1/2/3+ flips: 600/0/0/0, 0 frames dropped"), std::string::npos);
}

TEST_F(Devices, WaitVblankReturnsAtOnceForAnOldCountAndAfter50msOtherwise) {
    hw::detail::BlankLoop loop(fake::sources());
    loop.step();
    auto t0 = std::chrono::steady_clock::now();
    hw::wait_vblank(hw::vblanks() - 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
    t0 = std::chrono::steady_clock::now();
    hw::wait_vblank(hw::vblanks() + 1000);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(49));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
}

TEST_F(Devices, MailboxesAndKeepAlive) {
    const uint32_t base = 0x80200000;
    hw::add_dsp_mailbox(base);
    hw::add_dsp_mailbox(base);
    hw::add_dsp_mailbox(0x00001000);  // no RAM there
    for (uint32_t i = 1; i < 9; ++i) hw::add_dsp_mailbox(base + 4 * i);
    for (uint32_t i = 0; i < 9; ++i) w32(base + 4 * i) = 0x100 + i;
    w32(base - 4) = 5;  // a word next to the table, never registered
    w32(0xFE85A018) = 1;
    hw::tick();
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(w32(base + 4 * i), 0u) << i;
    EXPECT_EQ(w32(base + 32), 0x108u) << "a ninth mailbox is ignored";
    EXPECT_EQ(w32(base - 4), 5u);
    EXPECT_EQ(w32(0xFE85A018), 0x00CCCCCCu);
    const std::string log = log_text();
    EXPECT_EQ(occurrences(log, "hw: audio DSP command mailbox at 0x80200000 "), 1u);
    EXPECT_EQ(occurrences(log, "hw: audio DSP command mailbox at 0x80200020 "), 0u);
    EXPECT_EQ(occurrences(log, "mailbox at 0x00001000"), 0u);

    // The game makes the page of a mailbox read-only: its commands are still acknowledged.
    hw::detail::clear_dsp_mailboxes();
    hw::add_dsp_mailbox(0x80201010);
    w32(0x80201010) = 9;
    {
        KernelViewProtection read_only(0x00201000, mem::kProtRead);
        hw::tick();
    }
    EXPECT_EQ(w32(0x80201010), 0u);
}

// Generated code reaches the device layer with the host unit still carrying the guest's floating-point
// state: a device store, or the tick at a safepoint. The renderer and the mixer behind them must compute
// with the runtime's own control words (a guest with unmasked exceptions would otherwise have them trap,
// and the threads they start would inherit the guest's words), and the guest must get back exactly its
// own control words and flags.
struct GuestFpState {
    const char* name;
    uint16_t fcw;
    uint32_t mxcsr;
};

struct DevicePath {
    const char* name;
    std::function<void(GuestContext&)> run;
    size_t kick_offs;
    int apu;
};

using zr4test::host_fcw;
using zr4test::host_fsw;
using zr4test::set_host_fcw;


TEST_F(Devices, DeviceCodeRunsInTheRuntimeFloatingPointStateAndTheGuestKeepsItsOwn) {
    const GuestFpState states[] = {
        {"single precision, round toward zero; MXCSR toward zero, flush to zero", 0x0C7F, 0xFF80},
        {"round down; MXCSR round down, flush to zero", 0x067F, 0xBF80},
        {"invalid, zero-divide and overflow unmasked in both units", 0x0272, 0x1900},
    };
    const DevicePath paths[] = {
        {"push-buffer PUT store", [](GuestContext&) { w32(0xFD800040) = 0x2000; zr4_mmio_write(0xFD800040, 0x2000, 4); },
         1, 0},
        {"audio processor store", [](GuestContext&) { w32(0xFE820010) = 1; zr4_mmio_write(0xFE820010, 1, 4); }, 0, 1},
        {"tick at a safepoint finds PUT moved",
         [](GuestContext& ctx) {
             w32(0xFD800040) = 0x3000;  // stored where no hooked store reported it
             ctx.preempt = 1;
             zr4_safepoint(&ctx);
         },
         1, 0},
    };
    void (*previous_hook)() = token::tick_hook();
    token::set_tick_hook(&hw::tick);
    for (const DevicePath& path : paths) {
        for (const GuestFpState& state : states) {
            SCOPED_TRACE(std::string(path.name) + ", " + state.name);
            SetUp();
            alignas(16) GuestContext ctx{};
            calls::fcw = 0;
            calls::mxcsr = 0;
            // The unit as generated code leaves it: the guest's words, no flag raised yet.
            asm volatile("fninit");
            set_host_fcw(state.fcw);
            _mm_setcsr(state.mxcsr);
            const uint16_t guest_fcw = host_fcw(), guest_fsw = host_fsw();
            const uint32_t guest_mxcsr = _mm_getcsr();
            path.run(ctx);
            const uint16_t fcw_after = host_fcw(), fsw_after = host_fsw();
            const uint32_t mxcsr_after = _mm_getcsr();
            asm volatile("fninit");
            _mm_setcsr(0x1F80);

            EXPECT_EQ(calls::kick_offs.size(), path.kick_offs);
            EXPECT_EQ(calls::apu, path.apu);
            EXPECT_EQ(calls::fcw, 0x037F) << "the device layer computed with the guest's x87 control word";
            EXPECT_EQ(calls::mxcsr & ~0x3Fu, 0x1F80u) << "the device layer computed with the guest's MXCSR";
            EXPECT_EQ(fcw_after, guest_fcw);
            EXPECT_EQ(fsw_after, guest_fsw) << "the device layer's x87 flags reached the guest";
            EXPECT_EQ(mxcsr_after, guest_mxcsr) << "the device layer's SSE flags reached the guest";
        }
    }
    token::set_tick_hook(previous_hook);
}

// The game's own vertical-blank counter on a page the game made no-access is read from its physical page.
TEST_F(Devices, StatisticsLineReadsTheGameCounterOnANoAccessPage) {
    mem::map(0x00393000, 0x00700000, 4096, mem::kProtNone);
    w32(mem::kRamView + 0x007001C8) = 4321;
    hw::detail::BlankLoop loop(fake::sources());
    while (loop.count() < 300) loop.step();
    mem::unmap(0x00393000, 4096);
    EXPECT_NE(log_text().find("D3D's vblank count 4321"), std::string::npos);
}

// ---- AC97 on an injected clock ----
namespace ac97clock {
int64_t now = 5000000000;
int64_t now_ns() { return now; }
}  // namespace ac97clock

namespace sink {
std::vector<std::pair<uint32_t, uint32_t>> calls;  // channel offset, frames
int16_t first_sample = 0;
void record(uint32_t offset, const int16_t* samples, uint32_t frames) {
    calls.push_back({offset, frames});
    first_sample = samples[0];
}
}  // namespace sink

constexpr uint32_t kCh0 = 0xFEC00100;
constexpr uint32_t kListPhys = 0x00300000, kBufferPhys = 0x00310000;

class Ac97 : public Devices {
protected:
    void SetUp() override {
        Devices::SetUp();
        hw::ac97::detail::set_clock(&ac97clock::now_ns);
        std::memset(zr4_mem + 0x80000000u + kListPhys, 0, 32 * 8);
    }
    static void descriptor(uint32_t i, uint16_t samples, bool ioc) {
        const uint32_t at = 0x80000000u + kListPhys + 8 * i;
        w32(at) = kBufferPhys;
        w16(at + 4) = samples;
        w16(at + 6) = ioc ? 0x8000 : 0;
    }
    // Programs channel 0 and starts it at t0.
    static int64_t start(uint8_t lvi, uint8_t cr) {
        guest_store(kCh0 + 0x00, kListPhys, 4);
        guest_store(kCh0 + 0x05, lvi, 1);
        guest_store(kCh0 + 0x0B, cr, 1);
        return ac97clock::now;
    }
    static uint16_t sr() { return w16(kCh0 + 6); }
    static uint8_t civ() { return w8(kCh0 + 4); }
};

TEST_F(Ac97, ResetState) {
    w32(0xFEC00130) = 0;
    hw::ac97::detail::reset();
    for (uint32_t c = 0; c < 8; ++c) EXPECT_EQ(w16(kCh0 + 16 * c + 6), 1u) << c;
    EXPECT_EQ(w32(0xFEC00130), 0x100u);
}

TEST_F(Ac97, BufferTimingInterruptAndAcknowledge) {
    for (uint32_t i = 0; i < 4; ++i) descriptor(i, 1920, true);
    w16(0x80000000u + kBufferPhys) = 0x1234;
    sink::calls.clear();
    hw::ac97::set_sink(&sink::record);
    const int64_t t0 = start(3, 0x11);
    EXPECT_EQ(sr(), 0u) << "running";
    EXPECT_EQ(w16(kCh0 + 8), 1920u);
    EXPECT_FALSE(hw::ac97::detail::dma_pass(t0 + 19999999));
    EXPECT_EQ(civ(), 0u);
    EXPECT_TRUE(hw::ac97::detail::dma_pass(t0 + 20000000)) << "960 frames at 48 kHz last 20 ms";
    EXPECT_EQ(civ(), 1u);
    EXPECT_EQ(w8(kCh0 + 0x0A), 2u);
    EXPECT_EQ(sr() & 8, 8u);
    EXPECT_EQ(w32(0xFEC00130), 0x120u);
    EXPECT_EQ(calls::raised[54], 1);
    ASSERT_EQ(sink::calls.size(), 1u);
    EXPECT_EQ(sink::calls[0], std::make_pair(0u, 960u));
    EXPECT_EQ(sink::first_sample, 0x1234);
    hw::ac97::set_sink(nullptr);

    // The guest cannot clear the status bit through the global register while the condition holds.
    guest_store(0xFEC00130, 0, 4);
    EXPECT_EQ(w32(0xFEC00130), 0x120u);
    // Writing one to BCIS acknowledges it.
    guest_store(kCh0 + 6, 0x08, 1);
    EXPECT_EQ(sr(), 0u);
    EXPECT_EQ(w32(0xFEC00130), 0x100u);
    // The next buffer is timed from the end of the first.
    EXPECT_FALSE(hw::ac97::detail::dma_pass(t0 + 39999999));
    EXPECT_TRUE(hw::ac97::detail::dma_pass(t0 + 40000000));
    EXPECT_EQ(calls::raised[54], 2);
}

TEST_F(Ac97, ShortBuffersAndFourCompletionsPerWake) {
    for (uint32_t i = 0; i < 32; ++i) descriptor(i, i % 2, false);  // lengths 0 and 1
    const int64_t t0 = start(31, 0x01);
    EXPECT_FALSE(hw::ac97::detail::dma_pass(t0 + 20832));
    EXPECT_EQ(civ(), 0u);
    hw::ac97::detail::dma_pass(t0 + 20833);
    EXPECT_EQ(civ(), 1u) << "a length of 0 lasts one frame";
    hw::ac97::detail::dma_pass(t0 + 2 * 20833 - 1);
    EXPECT_EQ(civ(), 1u);
    hw::ac97::detail::dma_pass(t0 + 2 * 20833);
    EXPECT_EQ(civ(), 2u) << "so does a length of 1";
    hw::ac97::detail::dma_pass(t0 + 1000000);
    EXPECT_EQ(civ(), 6u) << "at most four buffers complete per wake";
    EXPECT_EQ(calls::raised[54], 0) << "no IOC, no interrupt";
}

TEST_F(Ac97, ChannelHeldUpForLongGoesOnFromNowInsteadOfABurst) {
    // 20 ms buffers, the driver keeping the last valid index one behind the current one, as a looping ring
    // does; then the process is stopped for 5 s (a paused run, a suspended machine).
    for (uint32_t i = 0; i < 32; ++i) descriptor(i, 1920, true);
    const int64_t t0 = start(31, 0x11);
    int completed = 0;
    uint8_t last = civ();
    for (int64_t ms = 5000; ms <= 5100; ++ms) {
        hw::ac97::detail::dma_pass(t0 + ms * 1000000);
        completed += (civ() - last) & 31;
        last = civ();
        guest_store(kCh0 + 0x05, (civ() + 31) & 31, 1);
        guest_store(kCh0 + 6, 0x1C, 1);
    }
    // 100 ms after the continue: about five buffers of 20 ms, not 4 per wake of the 250 missed.
    EXPECT_LE(completed, 10);
    EXPECT_GE(completed, 5);
    EXPECT_EQ(sr() & 1, 0u) << "still running";
}

TEST_F(Ac97, HaltsAtTheLastValidBufferAndRestartsWhenLviMoves) {
    for (uint32_t i = 0; i < 4; ++i) descriptor(i, 96, false);  // 1 ms each
    const int64_t t0 = start(1, 0x05);                           // run + LVBIE
    hw::ac97::detail::dma_pass(t0 + 1000000);
    EXPECT_EQ(civ(), 1u);
    EXPECT_TRUE(hw::ac97::detail::dma_pass(t0 + 2000000));
    EXPECT_EQ(civ(), 1u) << "CIV stays at LVI";
    EXPECT_EQ(sr(), 0x7u) << "halted, last valid buffer completed";
    EXPECT_FALSE(hw::ac97::detail::dma_pass(t0 + 10000000)) << "a halted channel completes nothing";
    EXPECT_EQ(civ(), 1u);
    // Writing the run bit again does not restart a channel halted at LVI.
    guest_store(kCh0 + 0x0B, 0x05, 1);
    EXPECT_EQ(sr() & 3, 3u);
    // Moving LVI on does.
    ac97clock::now = t0 + 10000000;
    guest_store(kCh0 + 0x05, 3, 1);
    EXPECT_EQ(civ(), 2u);
    EXPECT_EQ(sr() & 3, 0u);
    hw::ac97::detail::dma_pass(ac97clock::now + 999999);
    EXPECT_EQ(civ(), 2u);
    hw::ac97::detail::dma_pass(ac97clock::now + 1000000);
    EXPECT_EQ(civ(), 3u);

    // Halted again at LVI 3, the driver stops the channel, appends buffers, then runs it: it goes on
    // with the buffer after the old LVI.
    for (uint32_t i = 4; i < 6; ++i) descriptor(i, 96, false);
    hw::ac97::detail::dma_pass(ac97clock::now + 2000000);
    EXPECT_EQ(sr() & 3, 3u);
    guest_store(kCh0 + 0x0B, 0x04, 1);  // run bit off
    guest_store(kCh0 + 0x06, 0x1C, 1);  // acknowledge
    ac97clock::now += 5000000;
    guest_store(kCh0 + 0x05, 5, 1);     // append while stopped: nothing runs yet
    EXPECT_EQ(civ(), 4u);
    EXPECT_EQ(sr() & 1, 1u);
    EXPECT_FALSE(hw::ac97::detail::dma_pass(ac97clock::now + 3000000));
    EXPECT_EQ(civ(), 4u);
    ac97clock::now += 3000000;
    guest_store(kCh0 + 0x0B, 0x05, 1);  // run
    EXPECT_EQ(sr() & 3, 0u);
    hw::ac97::detail::dma_pass(ac97clock::now + 1000000);
    EXPECT_EQ(civ(), 5u);
}

TEST_F(Ac97, RunBitStopResetAndAListBeyondRam) {
    for (uint32_t i = 0; i < 4; ++i) descriptor(i, 96, true);
    ac97clock::now = 7000000000;
    const int64_t t0 = start(3, 0x11);
    ac97clock::now = t0 + 500000;
    guest_store(kCh0 + 0x0B, 0x11, 1);  // run again while running: nothing, the timing stays
    hw::ac97::detail::dma_pass(t0 + 1000000);
    EXPECT_EQ(civ(), 1u);
    guest_store(kCh0 + 0x0B, 0x10, 1);  // run bit clear: halted, CIV untouched
    EXPECT_EQ(sr() & 1, 1u);
    EXPECT_EQ(civ(), 1u);
    EXPECT_FALSE(hw::ac97::detail::dma_pass(t0 + 9000000));
    EXPECT_EQ(civ(), 1u);

    guest_store(kCh0 + 0x0B, 0x02, 1);  // reset registers
    EXPECT_EQ(w32(kCh0), 0u);
    EXPECT_EQ(civ(), 0u);
    EXPECT_EQ(w8(kCh0 + 0x0B), 0u);
    EXPECT_EQ(sr(), 1u);
    EXPECT_EQ(w32(0xFEC00130), 0x100u);

    // A list past the end of RAM reads as empty buffers without IOC: they complete, nothing faults and no
    // interrupt is raised.
    const int before = calls::raised[54];
    guest_store(kCh0, 0x0FFFFFF8, 4);
    guest_store(kCh0 + 0x05, 31, 1);
    ac97clock::now = t0 + 20000000;
    guest_store(kCh0 + 0x0B, 0x11, 1);
    EXPECT_EQ(w16(kCh0 + 8), 0u);
    hw::ac97::detail::dma_pass(ac97clock::now + 20833);
    EXPECT_EQ(civ(), 1u);
    EXPECT_EQ(calls::raised[54], before);
}

// Channel 3's list base is the global status word. Resetting that channel, by whatever store reaches its
// control byte, leaves the codec-ready bit and the pending bit of another channel in place.
TEST_F(Ac97, ResettingTheChannelOverTheGlobalStatusKeepsIt) {
    struct Case {
        const char* name;
        uint32_t address, value, width;
    };
    const Case cases[] = {
        {"byte store to the control byte", 0xFEC0013B, 0x02, 1},
        {"half-word store over PIV and the control byte", 0xFEC0013A, 0x0200, 2},
        {"word store over PICB, PIV and the control byte", 0xFEC00138, 0x02000000, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(zr4_mem + 0xFEC00000u, 0, 0x1000);
        hw::ac97::detail::reset();
        descriptor(0, 1920, true);
        const int64_t t0 = start(3, 0x11);
        ASSERT_TRUE(hw::ac97::detail::dma_pass(t0 + 20000000));
        ASSERT_EQ(w32(0xFEC00130), 0x120u) << "channel 0's buffer completed with IOC";
        guest_store(c.address, c.value, c.width);
        EXPECT_EQ(w32(0xFEC00130), 0x120u);
        EXPECT_EQ(w16(0xFEC00136), 1u) << "channel 3 is reset and halted";
        EXPECT_EQ(w8(0xFEC0013B), 0u);
    }
}

// The controller reads its descriptor list by physical address: a list on a page whose kernel view the game
// made no-access is read as before.
TEST_F(Ac97, DescriptorListOnAPageTheGameMadeNoAccess) {
    for (uint32_t i = 0; i < 4; ++i) descriptor(i, 1920, true);
    KernelViewProtection no_access(kListPhys, mem::kProtNone);
    const int64_t t0 = start(3, 0x11);
    EXPECT_EQ(w16(kCh0 + 8), 1920u);
    EXPECT_TRUE(hw::ac97::detail::dma_pass(t0 + 20000000));
    EXPECT_EQ(civ(), 1u);
    EXPECT_EQ(sr() & 8, 8u);
}

// ---- Random stores over the device windows ----
TEST_F(Devices, RandomStoresNeverFaultTheHost) {
    const char* env = std::getenv("ZR4_DEVICES_FUZZ_ITERATIONS");
    const long iterations = env != nullptr ? std::atol(env) : 200000;
    std::mt19937 rng(12345);
    // Addresses biased to the registers that act, with values that point anywhere.
    const uint32_t hot[] = {0xFD000100, 0xFD002100, 0xFD002400, 0xFD003214, 0xFD008100, 0xFD009100, 0xFD100410,
                            0xFD400100, 0xFD400720, 0xFD600100, 0xFD800040, 0xFE85A018, 0xFEC00130};
    const uint32_t windows[][2] = {{0xFD000000, 0x01000000}, {0xFE800000, 0x80000}, {0xFEC00000, 0x1000},
                                   {0xFED00000, 0x1000},     {0xFEF00000, 0x1000}};
    int64_t now = 9000000000;
    ac97clock::now = now;
    for (long i = 0; i < iterations; ++i) {
        const uint32_t width = 1u << (rng() % 3);
        uint32_t address;
        switch (rng() % 4) {
        case 0: address = hot[rng() % std::size(hot)]; break;
        case 1: address = 0xFEC00100 + rng() % 0x80; break;
        default: {
            const auto& w = windows[rng() % std::size(windows)];
            address = w[0] + rng() % w[1];
        }
        }
        address &= ~(width - 1);
        const uint32_t value = (rng() % 4 == 0) ? (rng() % 64) : uint32_t(rng());
        guest_store(address, width == 4 ? value : value & ((1u << (8 * width)) - 1), width);
        if (i % 64 == 0) {
            now += rng() % 3000000;
            ac97clock::now = now;
            hw::ac97::detail::dma_pass(now);
            hw::tick();
        }
        if ((address & ~3u) == 0xFEC00130) ASSERT_EQ(w32(0xFEC00130) & 0x100, 0x100u);
    }
    SUCCEED();
}

}  // namespace

namespace {

// The runtime's own threads cannot be done without: a start the host refuses is the exhausted-resource
// stop, with the thread named, not an exception that ends the run without a word.
TEST_F(Devices, ARuntimeThreadStartTheHostRefusesStopsWith74) {
    const struct {
        const char* thread;
        void (*start)();
    } cases[] = {
        {"AC97 DMA", [] { zr4rt::hw::ac97::init(); }},
        {"timer", [] { zr4rt::kernel::start_timer_thread(); }},
    };
    for (const auto& c : cases) {
        const kworld::ChildResult r = kworld::run_in_child([&] {
            zr4test::refused_thread_starts = 1;
            c.start();
            return 0;
        });
        EXPECT_TRUE(r.exited) << c.thread << " ended by signal " << r.code;
        EXPECT_EQ(r.code, 74) << c.thread << "\n" << r.err;
        EXPECT_NE(r.err.find(std::string("cannot start the ") + c.thread + " thread"), std::string::npos) << r.err;
    }
}

}  // namespace
