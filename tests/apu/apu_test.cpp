// The audio processor in-process on a real guest memory window: register stores through the device
// dispatcher, voice methods, the idle-voice trap with the real SDL disk driver open, and the mixer's
// passes driven one at a time. The interrupt path is replaced by counting versions defined here (the
// executable's definitions take precedence over the runtime's at load time); the mixer thread is kept
// off so that every pass is the test's own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "devices/apu_internal.hpp"
#include "test_files.hpp"
#include "zr4rt/hw.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"

namespace calls {
// Counts how often the replacement raise_interrupt was asked for vector 53; SetUp zeroes it, and
// the trap test expects it to become 1 only when the trap is acknowledged.
int raised53 = 0;
// Holds the last prologue registered for vector 53. It stays null until open_output registers one
// or a test assigns it, so callers must set it before calling through it.
void (*prologue53)() = nullptr;
}  // namespace calls

namespace zr4rt::kernel {
// Replaces the runtime's raise: nothing is delivered to a guest handler; a raise of vector 53 is
// counted and any other vector is dropped.
void raise_interrupt(uint32_t vector) {
    if (vector == 53) ++calls::raised53;
}
// Keeps only vector 53's prologue, and a later registration overwrites an earlier one, so tests
// can run the idle-voice check by calling it directly.
void set_interrupt_prologue(uint32_t vector, void (*prologue)()) {
    if (vector == 53) calls::prologue53 = prologue;
}
}  // namespace zr4rt::kernel

namespace {

using namespace zr4rt;
using namespace zr4rt::hw::apu;
namespace apud = zr4rt::hw::apu::detail;

// Guest physical layout of the tests.
constexpr uint32_t kVoicesPhys = 0x00100000, kNotifyPhys = 0x00200000, kPagesPhys = 0x00300000,
                   kBufferPhys = 0x00400000, kSegmentsPhys = 0x00500000, kStreamPhys = 0x00600000;

// Returns a reference straight into the guest window, so reads and writes here bypass the
// dispatcher. Tests use it to lay out records and tables and to read registers back; 4 bytes from
// the address must lie within the window.
uint32_t& w32(uint32_t a) { return *reinterpret_cast<uint32_t*>(zr4_mem + a); }
uint16_t& w16(uint32_t a) { return *reinterpret_cast<uint16_t*>(zr4_mem + a); }
// The RAM size given to mem::init in SetUpTestSuite; the end-of-RAM cases place records, slots and
// samples relative to it.
uint32_t ram() { return mem::ram_size(); }

// A guest store as generated code makes it: into memory first, then to the dispatcher.
void store(uint32_t a, uint32_t v, uint32_t width = 4) {
    // Memory is written before the dispatcher runs, so the unit sees the register already holding
    // the raw value, as after a real guest store. Only the first width bytes of v are copied, so
    // 1- and 2-byte stores change only part of the word.
    std::memcpy(zr4_mem + a, &v, width);
    hw::dispatch_mmio_write(a, v, width);
}
// m is an offset into the method page, and every method store here is 4 bytes wide; the 2-byte
// case uses store directly.
void method(uint32_t m, uint32_t v) { store(kMethodPage + m, v); }
// Voice records are 128 bytes each from kVoicesPhys, reached through the kernel RAM view; for
// example, voice 3 is at kRamView + 0x100180.
uint32_t rec(uint32_t voice) { return mem::kRamView + kVoicesPhys + 128 * voice; }
// Each voice has four 16-byte notifier slots. With a base of ram() - 176, voice 2's slot 2 starts
// at offset 2*64 + 2*16 = 160 and ends exactly at RAM's end, while voice 3's slot 2 starts 48
// bytes past it.
uint32_t slot(uint32_t voice, uint32_t n) { return mem::kRamView + kNotifyPhys + 64 * voice + 16 * n; }
// Bytes 12..15 of a notifier slot as a word: 0x01010000 once notified.
uint32_t notified(uint32_t voice, uint32_t n) { return w32(slot(voice, n) + 12); }

// The three vol words that hold eight attenuations.
void set_attenuations(uint32_t voice, const uint32_t a[8]) {
    // Attenuations 0..5 go two per word as 12-bit fields at bits 4 and 20. Attenuations 6 and 7
    // are split into nibbles: word i takes nibble i of each in bits 0..3 and 16..19. For {0, 0xFFF
    // x7}, word 0 is 0xFFFF000F and words 1 and 2 are 0xFFFFFFFF, as the statistics log line
    // shows.
    uint32_t w[3];
    for (int i = 0; i < 3; ++i)
        w[i] = a[2 * i] << 4 | a[2 * i + 1] << 20 | ((a[6] >> (4 * i)) & 0xF) | ((a[7] >> (4 * i)) & 0xF) << 16;
    w32(rec(voice) + kVol0) = w[0];
    w32(rec(voice) + kVol1) = w[1];
    w32(rec(voice) + kVol2) = w[2];
}
// Bins 0..5 take 5 bits each at bits 0, 5, 10, 16, 21 and 26, leaving bits 15 and 31 clear;
// setup_voice puts bins 6 and 7 into the low 10 bits of the format word.
uint32_t vbin_of(const uint32_t b[6]) { return b[0] | b[1] << 5 | b[2] << 10 | b[3] << 16 | b[4] << 21 | b[5] << 26; }

// Describes one voice for setup_voice; the defaults give a mono voice whose only audible slot is
// slot 0 at full level.
struct VoiceSpec {
    // Container 1 at bit 30 and decoding 1 at bit 28, the same pair that the SampleFormats table
    // reads as signed 16-bit.
    uint32_t fmt = 1u << 30 | 1u << 28;  // mono signed 16-bit buffer voice
    uint32_t bins[8] = {};
    // 0 is full level and 0xFFF mutes a slot, as GainsBinsAndAttenuations shows.
    uint32_t att[8] = {0, 0xFFF, 0xFFF, 0xFFF, 0xFFF, 0xFFF, 0xFFF, 0xFFF};  // slot 0 only, full level
    // Pitch 0 steps one sample per frame; PitchSetsTheStepPerFrame gives the other steps.
    int16_t pitch = 0;
    // ebo is the last sample index played, inclusive, so ebo 3 plays four samples; lbo is the
    // index a looping voice goes back to after ebo.
    uint32_t base = 0, ebo = 0, lbo = 0;
};

// Writes a voice record the way a driver does and turns the voice on.
void setup_voice(uint32_t v, const VoiceSpec& s) {
    // The record fields are written directly to memory; only the final voice-on goes through a
    // method.
    w32(rec(v) + kVbin) = vbin_of(s.bins);
    // The format word's low 10 bits are replaced, so any bin bits in s.fmt are lost.
    w32(rec(v) + kFmt) = (s.fmt & ~0x3FFu) | s.bins[6] | s.bins[7] << 5;
    set_attenuations(v, s.att);
    // The pitch goes in the upper half of the link word, and the lower half is 0xFFFF, the same
    // value SetUp gives the empty list heads.
    w32(rec(v) + kLink) = uint32_t(uint16_t(s.pitch)) << 16 | 0xFFFF;
    w32(rec(v) + kBase) = s.base;
    w32(rec(v) + kEbo) = s.ebo;
    w32(rec(v) + kLbo) = s.lbo;
    // Voice on takes the voice number from the value's low half. It keeps cbo's top byte and
    // clears its low 24 bits, so a voice always starts at offset 0.
    method(0x124, v);
}

// Buffer-mode sample bytes: the page table maps buffer offsets 1:1 onto kBufferPhys.
void put16(uint32_t offset, int16_t v) { w16(mem::kRamView + kBufferPhys + offset) = uint16_t(v); }

// frames is interleaved stereo with left at even indices. wanted is mix_frames's result; the tests
// read it as whether the pass asks for the interrupt.
struct Pass {
    std::vector<float> frames;
    bool wanted;
    float l(size_t i) const { return frames[2 * i]; }
    float r(size_t i) const { return frames[2 * i + 1]; }
};
// The buffer starts at zero, as the statistics test also sets it before each mix_frames call, so
// the values show only what this pass mixed.
Pass mix(uint32_t n) {
    Pass p{std::vector<float>(2 * n, 0.0f), false};
    p.wanted = apud::mix_frames(p.frames.data(), n);
    return p;
}

// A fixture whose guest memory, log and unit state are shared by all tests in the process, so each
// test depends on SetUp to clear what earlier tests left.
class Apu : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // 64 MiB of guest RAM for the whole suite.
        mem::init(64u << 20);
        std::string error;
        ASSERT_TRUE(log_open(log_dir_.path() / "run.log", error)) << error;
        // With the thread off, every chunk is mixed by an explicit mix call, so output and
        // counters follow the test alone.
        apud::keep_mixer_thread_off();
    }
    void SetUp() override {
        // Clears the 512 KiB register window, the first 8 MiB of RAM, which covers every k*Phys
        // area, and the last 64 KiB of RAM, which the end-of-RAM cases write.
        std::memset(zr4_mem + 0xFE800000u, 0, 0x80000);
        std::memset(zr4_mem + mem::kRamView, 0, 0x00800000);
        std::memset(zr4_mem + mem::kRamView + ram() - 0x10000, 0, 0x10000);
        // Clears the unit's host state, such as voices, the shadow and trap_pending, which the
        // memory clears above do not reach.
        apud::reset_for_test();
        // Log level 0 with idle reports on; cases that need otherwise set the switches again after
        // SetUp.
        set_switches_for_test(0, true);
        calls::raised53 = 0;
        w32(kVoiceBase) = kVoicesPhys;
        w32(kNotifierBase) = kNotifyPhys;
        w32(kPageTable) = kPagesPhys;
        w32(kSegmentTable) = kSegmentsPhys;
        // 64 page-table entries, 8 bytes apart, map buffer page i to kBufferPhys + 4096*i, so
        // buffer offsets up to 256 KiB land 1:1 on kBufferPhys.
        for (uint32_t i = 0; i < 64; ++i) w32(mem::kRamView + kPagesPhys + 8 * i) = kBufferPhys + 4096 * i;
        // 0xFFFF marks each list empty; the trap test checks the head's low half after insertions.
        for (uint32_t l = 0; l < 3; ++l) w32(kListHead[l]) = 0xFFFF;
    }
    // The log file collects output from every test in the suite, so checks search for a substring
    // and must not expect a line to be missing unless no earlier test could write it.
    static std::string log_text() { return zr4test::read_text(log_dir_.path() / "run.log"); }
    static inline zr4test::ScratchDir log_dir_;
};

// ---- Register stores and methods through the dispatcher ----

struct StoreCase {
    // Each case runs act on a freshly reset unit, compares words as u32 at guest addresses, and
    // then runs check for host-side state.
    const char* name;
    std::function<void()> act;
    std::vector<std::pair<uint32_t, uint32_t>> words;  // guest address, expected u32
    std::function<void()> check = nullptr;
};

TEST_F(Apu, RegisterStoresAndMethods) {
    const uint32_t voice3 = rec(3), voice5 = rec(5), voice7 = rec(7);
    // Several expected status words come from a stopped voice's notification, which sets 0x61. A
    // 4-byte store clears only the bits it sets, so 0x40 leaves 0x21, while a 2-byte store to the
    // status leaves it unchanged.
    const std::vector<StoreCase> cases = {
        {"write-one-to-clear clears only the stored bits",
         [] { method(0x124, 4), method(0x128, 4), store(kIntStatus, 0x40); },
         {{kIntStatus, 0x21}}},
        {"a 2-byte store to the status leaves the shadow",
         [] { method(0x124, 4), method(0x128, 4), store(kIntStatus, 0x1, 2), store(kIntStatus, 0x20); },
         {{kIntStatus, 0x41}}},
        {"0x37C sets the pitch and keeps the link",
         [=] { w32(voice3 + kLink) = 0x00000042, method(0x2F8, 3), method(0x37C, 0x12345678); },
         {{voice3 + kLink, 0x12340042}}},
        {"0x3D8 sets cbo and keeps its top byte",
         [=] { w32(voice3 + kCbo) = 0xAB000000, method(0x2F8, 3), method(0x3D8, 0xFFFFFFFF); },
         {{voice3 + kCbo, 0xABFFFFFF}}},
        {"0x31C sets the low half only",
         [=] { w32(voice3 + 0x1C) = 0xAAAA5555, method(0x2F8, 3), method(0x31C, 0x12345678); },
         {{voice3 + 0x1C, 0xAAAA5678}}},
        {"0x00020005 puts the voice at the head of list 1, not after voice 5",
         [=] { w32(voice5 + kLink) = 0xFFFF; w32(kListHead[1]) = 0xABCD0009; method(0x120, 0x00020005), method(0x124, 7); },
         {{voice7 + kLink, 0x00000009}, {kListHead[1], 0x00000007}, {voice5 + kLink, 0xFFFF}, {kAntecedent, 0x00020005}}},
        {"an antecedent voice gets the new voice after it",
         [=] { w32(voice5 + kLink) = 0x0000000C; method(0x120, 5), method(0x124, 7); },
         {{voice7 + kLink, 0x0000000C}, {voice5 + kLink, 0x00000007}}},
        {"with idle reports off voice on links nothing",
         [] { set_switches_for_test(0, false); w32(kListHead[1]) = 0x0009; method(0x120, 0x00020005), method(0x124, 7); },
         {{voice7 + kLink, 0}, {kListHead[1], 0x0009}}},
        {"voice on takes the value's low half and sets the state",
         [=] { w32(voice3 + kState) = 0xFFFFFFFF, w32(voice3 + kCbo) = 0xAB123456, method(0x124, 0x00010003); },
         {{voice3 + kState, 0xFFEFFFFF}, {voice3 + kCbo, 0xAB000000}}},
        {"voice off of a voice that is not active notifies nothing",
         [] { method(0x128, 4), method(0x12C, 4); },
         {{kIntStatus, 0}, {slot(4, 2) + 12, 0}}},
        {"voice release of an active voice stops and notifies slot 2",
         [] { method(0x124, 4), method(0x12C, 4); },
         {{kIntStatus, 0x61}, {slot(4, 2) + 12, 0x01010000}, {slot(4, 3) + 12, 0}, {rec(4) + kState, 0}},
         [] { EXPECT_FALSE(unit().voices[4].active); }},
        {"pause sets state bit 18 from the value",
         [] { method(0x140, 0x00040003), method(0x140, 0x00040005), method(0x140, 0x5); },
         {{rec(3) + kState, 1u << 18}, {rec(5) + kState, 0}}},
        {"voices above 255 are ignored",
         [] { method(0x2F8, 0x100), method(0x300, 0x1234), method(0x320, 0x101), method(0x124, 0x100); },
         {{rec(0) + kVbin, 0}},
         [] { EXPECT_FALSE(unit().voices[0].active); EXPECT_EQ(unit().voices[0].ssl_count[0], 0u); }},
        {"SSL methods set the current voice's lists",
         [] { method(0x2F8, 9), method(0x320, 0x00012303), method(0x35C, 0x00000402); },
         {},
         [] {
             // The SSL value holds the base above bit 8 and the count in the low byte: 0x00012303
             // gives base 0x123 and count 3, and 0x402 gives base 4 and count 2.
             const HostVoice& h = unit().voices[9];
             EXPECT_EQ(h.ssl_base[0], 0x123u); EXPECT_EQ(h.ssl_count[0], 3u);
             EXPECT_EQ(h.ssl_base[1], 0x4u); EXPECT_EQ(h.ssl_count[1], 2u);
         }},
        {"front-end memory data is copied to the front-end address",
         [] { store(kFeMemAddress, 0x80001230), store(kFeMemData, 0xCAFEBABE); },
         {{mem::kRamView + 0x1230, 0xCAFEBABE}}},
        {"front-end memory at RAM's end: the last word is written, a word past it is not",
         [] {
             // The word at ram() - 4 lies fully inside RAM and is written. At ram() - 2 it would
             // cross the end, so it is dropped and the word keeps 0x11223344.
             store(kFeMemAddress, ram() - 4), store(kFeMemData, 0x11223344);
             store(kFeMemAddress, ram() - 2), store(kFeMemData, 0x55667788);
         },
         {{mem::kRamView + ram() - 4, 0x11223344}}},
        {"segment table writes go to the current segment's entry",
         [] { method(0x190, 2), method(0x604, 0x1234); },
         {{mem::kRamView + kSegmentsPhys + 16 + 4, 0x1234}}},
        {"a voice record ending past RAM is not written",
         [] {
             // With this base, voice 9's record is the last 128 bytes of RAM and voice 10's starts
             // at RAM's end. Voice 10 is still turned on in host state.
             w32(kVoiceBase) = ram() - 128 * 10;
             method(0x2F8, 9), method(0x300, 0x55), method(0x2F8, 10), method(0x300, 0x66), method(0x124, 10);
         },
         {{mem::kRamView + ram() - 128, 0x55}},
         [] { EXPECT_TRUE(unit().voices[10].active); }},
        {"with voice array base 0 methods change host state only",
         [] { w32(kVoiceBase) = 0; method(0x124, 2), method(0x2F8, 0), method(0x300, 0x77), method(0x128, 2); },
         {{mem::kRamView + 0x100 + kState, 0}, {mem::kRamView, 0}, {kIntStatus, 0x61}},
         [] { EXPECT_FALSE(unit().voices[2].active); }},
        {"a notifier slot past RAM's end is skipped",
         [] {
             w32(kNotifierBase) = ram() - 176;  // voice 2's slot 2 is the last 16 bytes of RAM
             // Voice 3's slot 2 lies past RAM's end, so nothing is written and the status also
             // stays 0.
             method(0x124, 3), method(0x128, 3);
         },
         {{kIntStatus, 0}}},
        {"a notifier slot ending at RAM's end is written",
         [] { w32(kNotifierBase) = ram() - 176; method(0x124, 2), method(0x128, 2); },
         {{kIntStatus, 0x61}, {mem::kRamView + ram() - 4, 0x01010000}}},
        {"a 2-byte method store does nothing",
         [] { store(kMethodPage + 0x124, 6, 2); },
         {},
         [] { EXPECT_FALSE(unit().voices[6].active); }},
    };
    // The first iteration repeats the fixture's SetUp, and each later one clears what the previous
    // case left, so the cases are independent.
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.act();
        // The failing address is printed in hex.
        for (const auto& [address, value] : c.words) EXPECT_EQ(w32(address), value) << std::hex << address;
        if (c.check) c.check();
    }
}

// Without enable bit 0x40 the notification sets the status, but the next pass does not ask for the
// interrupt.
TEST_F(Apu, NotificationRaisesVector53OnlyWithItsEnable) {
    method(0x124, 1), method(0x128, 1);
    EXPECT_FALSE(mix(32).wanted);
    w32(kIntEnable) = 0x40;
    method(0x124, 1), method(0x128, 1);
    EXPECT_TRUE(mix(32).wanted);
    EXPECT_FALSE(mix(32).wanted);  // taken once
}

TEST_F(Apu, AcknowledgeCountsAreLogged) {
    // The first acknowledge clears bits 3 and 6 and is counted once as a sample-limit and once as
    // a notify acknowledge; the next 200 are trap acknowledges. Lines appear at the 1st and 201st
    // acknowledge but not at the 2nd.
    for (int i = 0; i < 201; ++i) store(kIntStatus, i == 0 ? 0x48 : 0x10);
    const std::string log = log_text();
    EXPECT_NE(log.find("apu: interrupt acknowledged 1 times (sample limit 1, trap 0, notify 1)"), std::string::npos);
    EXPECT_NE(log.find("apu: interrupt acknowledged 201 times (sample limit 1, trap 200, notify 1)"),
              std::string::npos);
    EXPECT_EQ(log.find("apu: interrupt acknowledged 2 times"), std::string::npos);
}

TEST_F(Apu, WriteStatisticsAtANonZeroLogLevel) {
    set_switches_for_test(1, true);
    // At log level 1 each store is tallied by window offset: eight stores to 0x1500 log a count of
    // 8 with only the first six values listed, then one store to 0x2008.
    for (uint32_t i = 0; i < 8; ++i) store(0xFE801500, i);
    store(0xFE802008, 0x1E0);
    hw::log_apu_stats();
    EXPECT_NE(log_text().find("apu writes 01500:8[0,1,2,3,4,5] 02008:1[1e0]"), std::string::npos) << log_text();
}

// ---- The idle-voice trap ----

TEST_F(Apu, IdleVoiceTrapGatesAndRegisters) {
    const std::string dir = log_dir_ / "disk";
    // SDL's disk driver writes the output to a file instead of a sound device, so open_output
    // succeeds without audio hardware.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", (log_dir_ / "trap.raw").c_str(), 1);
    hw::apu::open_output();
    ASSERT_NE(apud::output_device(), 0u) << log_text();
    // Opening the output is what registers the idle-voice prologue for vector 53.
    ASSERT_EQ(calls::prologue53, &apu_idle_voice_prologue);
    EXPECT_NE(log_text().find("apu: audio output opened (48 kHz stereo)"), std::string::npos);
    hw::apu::open_output();  // a second call does nothing
    // Kept to show that acknowledging the trap later does not reopen the device.
    const uint32_t device = apud::output_device();

    // List 0: voices 1 -> 2 -> 3, all playing; then voice 2 stops by itself (its state word says so).
    w32(kIdleGate) = 0x8000;
    // Each insertion with value 0x00010000 puts the voice at the head of list 0, so inserting 3, 2
    // and 1 leaves the list 1 -> 2 -> 3.
    for (uint32_t v : {3u, 2u, 1u}) method(0x120, 0x00010000), method(0x124, v);
    EXPECT_EQ(w32(kListHead[0]) & 0xFFFF, 1u);
    calls::prologue53();
    EXPECT_FALSE(hw::apu::trap_pending()) << "every voice in the lists is active";
    // Only the record's state word is cleared; the host still counts voice 2 as active until the
    // prologue finds it.
    w32(rec(2) + kState) &= ~kStateActive;
    w32(kIdleGate) = 0;
    calls::prologue53();
    EXPECT_FALSE(hw::apu::trap_pending()) << "reports only while the gate's bit 15 is set";
    w32(kIdleGate) = 0x8000;
    calls::prologue53();
    ASSERT_TRUE(hw::apu::trap_pending());
    // A report sets method 0x8000 with the idle voice as parameter, sets the front-end control to
    // 0xFE0, sets status bit 4 alongside bit 0, and marks the host voice inactive.
    EXPECT_EQ(w32(kTrapMethod), 0x8000u);
    EXPECT_EQ(w32(kTrapParam), 2u);
    EXPECT_EQ(w32(kFeControl), 0xFE0u);
    EXPECT_EQ(w32(kIntStatus), 0x11u);
    EXPECT_FALSE(unit().voices[2].active);
    w32(kTrapParam) = 0;
    calls::prologue53();
    EXPECT_EQ(w32(kTrapParam), 0u) << "a pending trap is not reported again";

    // Methods stored meanwhile wait (the whole answer through the real interrupt path is apu_trap_test's).
    method(0x2F8, 5), method(0x300, 0x1111);
    EXPECT_EQ(w32(rec(5) + kVbin), 0u);
    store(kFeControl, 0x000000E0);
    EXPECT_TRUE(hw::apu::trap_pending()) << "0xE0 acknowledges nothing";
    EXPECT_EQ(calls::raised53, 0);
    // 0x60 acknowledges the trap: the held method runs and vector 53 is raised exactly once.
    store(kFeControl, 0x00000060);
    EXPECT_FALSE(hw::apu::trap_pending());
    EXPECT_EQ(w32(rec(5) + kVbin), 0x1111u);
    EXPECT_EQ(calls::raised53, 1);
    EXPECT_EQ(apud::output_device(), device);

    // With idle reports off no trap is reported.
    apud::reset_for_test();
    set_switches_for_test(0, false);
    calls::prologue53();
    EXPECT_FALSE(hw::apu::trap_pending());
}

// ---- The mixer's chunk renderer ----

TEST_F(Apu, GainsBinsAndAttenuations) {
    struct Case {
        const char* name;
        uint32_t bins;  // every slot's bin
        uint32_t att[8];
        float left, right;  // per unit of sample
    };
    // Bin 2 sends a slot to both sides at about 1/sqrt(2).
    const float h = 0.7071f;
    const Case cases[] = {
        {"eight slots to bin 0", 0, {0, 0, 0, 0, 0, 0, 0, 0}, 8, 0},
        {"eight slots to bin 1", 1, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 8},
        {"eight slots to bin 2", 2, {0, 0, 0, 0, 0, 0, 0, 0}, 8 * h, 8 * h},
        {"bin 3 halves", 3, {0, 0xFFF, 0xFFF, 0xFFF, 0xFFF, 0xFFF, 0xFFF, 0xFFF}, 0.5f, 0.5f},
        {"bins above 9 are silent", 17, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
        {"0xFFF mutes a slot", 0, {0xFFF, 0, 0xFFF, 0, 0xFFF, 0, 0xFFF, 0}, 4, 0},
        {"1280 is a gain of 0.1", 0, {1280, 0xFFF, 0xFFF, 0xFFF, 0xFFF, 0xFFF, 0xFFF, 0xFFF}, 0.1f, 0},
        {"slot 7 alone", 1, {0xFFF, 0xFFF, 0xFFF, 0xFFF, 0xFFF, 0xFFF, 0xFFF, 640}, 0, 0.31622776f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // 0x2000 is 8192/32768.
        put16(0, 0x2000);  // 0.25
        VoiceSpec s;
        for (uint32_t& b : s.bins) b = c.bins;
        std::memcpy(s.att, c.att, sizeof s.att);
        // ebo 10 keeps the voice inside its buffer for the one frame mixed.
        s.ebo = 10;
        setup_voice(0, s);
        // A mono voice feeds its one sample to all eight slots, so eight unmuted slots in bin 0
        // sum to 8 times the sample.
        const Pass p = mix(1);
        EXPECT_NEAR(p.l(0), 0.25f * c.left, 1e-6);
        EXPECT_NEAR(p.r(0), 0.25f * c.right, 1e-6);
    }
}

TEST_F(Apu, StereoVoiceRoutesChannelsThroughEvenAndOddSlots) {
    // 0xC000 as int16 is -16384, which is -0.5.
    put16(0, 0x2000), put16(2, int16_t(0xC000));  // left 0.25, right -0.5
    VoiceSpec s;
    s.fmt |= kFmtStereo;
    // Even slots carry the left channel and odd slots the right: slot 0 sends left fully to bin 0,
    // slot 1 sends right fully to bin 1, and slots 2 and 3 cross over at 0.1, giving left 0.2 and
    // right -0.475.
    s.bins[0] = 0, s.bins[1] = 1, s.bins[2] = 1, s.bins[3] = 0;
    const uint32_t att[8] = {0, 0, 1280, 1280, 0xFFF, 0xFFF, 0xFFF, 0xFFF};
    std::memcpy(s.att, att, sizeof att);
    s.ebo = 4;
    setup_voice(0, s);
    const Pass p = mix(1);
    EXPECT_NEAR(p.l(0), 0.25f * 1 + -0.5f * 0.1f, 1e-6);
    EXPECT_NEAR(p.r(0), 0.25f * 0.1f + -0.5f * 1, 1e-6);
}

TEST_F(Apu, SampleFormats) {
    struct Case {
        const char* name;
        uint32_t container, decoding;
        uint32_t raw;
        float expected;
    };
    const Case cases[] = {
        {"unsigned 8-bit", 0, 0, 0xC0, 0.5f},
        {"unsigned 8-bit zero line", 0, 0, 0x80, 0.0f},
        {"signed 16-bit", 1, 1, 0x8000, -1.0f},
        {"24-bit sign", 3, 2, 0x00800000, -1.0f},
        {"24-bit ignores the top byte", 3, 2, 0xFF7FFFFF, 8388607.0f / 8388608.0f},
        {"24-bit small negative", 3, 2, 0x00FFFFFF, -1.0f / 8388608.0f},
        {"signed 32-bit", 3, 3, 0x40000000, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Four bytes are written, and each format reads only as many as its container holds:
        // unsigned 0xC0 is (0xC0 - 0x80)/128 = 0.5, and 24-bit sign-extends from bit 23 and
        // ignores byte 3.
        std::memcpy(zr4_mem + mem::kRamView + kBufferPhys, &c.raw, 4);
        VoiceSpec s;
        s.fmt = c.container << 30 | c.decoding << 28;
        s.ebo = 10;
        setup_voice(0, s);
        EXPECT_FLOAT_EQ(mix(1).l(0), c.expected);
    }
}

TEST_F(Apu, PitchSetsTheStepPerFrame) {
    // Sample i holds the value i, so the played value times 32768 is the index.
    for (int i = 0; i < 512; ++i) put16(2 * i, int16_t(i));
    struct Case {
        int16_t pitch;
        std::vector<int> indices;  // sample played at frames 0, 1, 2, ...
        uint32_t cbo;              // the position left after them
    };
    const Case cases[] = {
        {0, {0, 1, 2, 3}, 4},
        {4096, {0, 2, 4, 6}, 8},
        {-4096, {0, 0, 1, 1, 2}, 2},
        {32767, {0, 32, 64, 96}, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pitch);
        // Only the unit is reset here; the samples written above stay in memory.
        apud::reset_for_test();
        VoiceSpec s;
        s.pitch = c.pitch;
        s.ebo = 511;
        setup_voice(0, s);
        const Pass p = mix(uint32_t(c.indices.size()));
        for (size_t f = 0; f < c.indices.size(); ++f) EXPECT_FLOAT_EQ(p.l(f) * 32768, float(c.indices[f])) << f;
        EXPECT_EQ(w32(rec(0) + kCbo), c.cbo);
    }
}

TEST_F(Apu, BufferVoiceStopsAtEboOrLoopsToLbo) {
    for (int i = 0; i < 8; ++i) put16(2 * i, int16_t(1000 * (i + 1)));
    w32(kIntEnable) = 0x40;
    VoiceSpec s;
    s.ebo = 3;
    // The top byte set here survives both voice on and the stop; only the low 24 bits track the
    // position.
    w32(rec(0) + kCbo) = 0x5A000000;
    setup_voice(0, s);
    // Six frames against ebo 3: samples 0..3 play, the voice then stops, and the last two frames
    // are silent.
    Pass p = mix(6);
    for (int f = 0; f < 4; ++f) EXPECT_FLOAT_EQ(p.l(f) * 32768, 1000.0f * (f + 1));
    EXPECT_EQ(p.l(4), 0.0f);
    EXPECT_EQ(p.l(5), 0.0f);
    // The stop's notification sets the status to 0x61, and with enable 0x40 the pass asks for the
    // interrupt.
    EXPECT_TRUE(p.wanted);
    EXPECT_FALSE(unit().voices[0].active);
    EXPECT_EQ(w32(rec(0) + kState) & kStateActive, 0u);
    EXPECT_EQ(notified(0, 2), 0x01010000u);
    EXPECT_EQ(w32(kIntStatus), 0x61u);
    EXPECT_EQ(w32(rec(0) + kCbo), 0x5A000003u);

    // Memory and unit are reset for the loop half, but s keeps ebo 3 from above.
    SetUp();
    for (int i = 0; i < 8; ++i) put16(2 * i, int16_t(1000 * (i + 1)));
    s.fmt |= kFmtLoop;
    s.lbo = 1;
    setup_voice(0, s);
    p = mix(9);
    // After index 3 the voice goes back to lbo 1, so indices run 0,1,2,3,1,2,3,1,2, shown as
    // 1000*(index + 1). Looping sends no notification.
    const int expected[] = {1, 2, 3, 4, 2, 3, 4, 2, 3};
    for (int f = 0; f < 9; ++f) EXPECT_FLOAT_EQ(p.l(f) * 32768, 1000.0f * expected[f]) << f;
    EXPECT_TRUE(unit().voices[0].active);
    EXPECT_EQ(notified(0, 2), 0u);
}

TEST_F(Apu, PausedVoicesAreNotMixedAndTheCounterRunsOnlyInAMixingMode) {
    put16(0, 0x2000);
    VoiceSpec s;
    s.ebo = 100;
    setup_voice(0, s);
    // Method 0x140 with bit 18 set and voice 0 in the low half pauses voice 0, so nothing is mixed
    // and cbo stays 0.
    method(0x140, 1u << 18);
    EXPECT_EQ(mix(32).l(0), 0.0f);
    EXPECT_EQ(w32(rec(0) + kCbo), 0u);
    store(kSampleCounter, 1000);
    mix(64);
    // SetUp left the mix mode at 0, and with no mixing mode the counter does not move.
    EXPECT_EQ(w32(kSampleCounter), 1000u) << "no mixing mode: the counter stands";
    store(kMixMode, 0x08);
    mix(64);
    // In mode 0x08 the counter advances once per mixed frame: 1000 + 64.
    EXPECT_EQ(w32(kSampleCounter), 1064u);
}

// A stream voice over segment lists: two 16-bit segments in list A, then list B.
class StreamVoice : public Apu {
protected:
    // Segment entries are 8 bytes: the physical address of the samples at +0 and a 16-bit sample
    // count at +4.
    void segment(uint32_t index, uint32_t phys, uint16_t count) {
        w32(mem::kRamView + kSegmentsPhys + 8 * index) = phys;
        w16(mem::kRamView + kSegmentsPhys + 8 * index + 4) = count;
    }
    void samples(uint32_t phys, std::initializer_list<int> values) {
        uint32_t i = 0;
        for (int v : values) w16(mem::kRamView + phys + 2 * i++) = uint16_t(int16_t(v));
    }
    void start(uint32_t fmt_extra) {
        // Segments 4 and 5 form list A, 3 + 2 samples. Segment 9 is prepared for list B but is
        // given to it only later.
        segment(4, kStreamPhys, 3), segment(5, kStreamPhys + 0x100, 2), segment(9, kStreamPhys + 0x200, 2);
        samples(kStreamPhys, {100, 200, 300});
        samples(kStreamPhys + 0x100, {400, 500});
        samples(kStreamPhys + 0x200, {600, 700});
        VoiceSpec s;
        s.fmt |= kFmtStream | fmt_extra;
        setup_voice(0, s);
        // Method 0x320 sets list A to base 4 with 2 segments; list B stays empty.
        method(0x2F8, 0), method(0x320, 4 << 8 | 2);
    }
    static std::vector<int> played(const Pass& p) {
        std::vector<int> v;
        // Rounds back to the integer sample values written by samples().
        for (size_t f = 0; f < p.frames.size() / 2; ++f) v.push_back(int(std::lround(p.l(f) * 32768)));
        return v;
    }
};

TEST_F(StreamVoice, PlaysListAThenWaitsStarvedForListB) {
    start(kFmtWait);
    Pass p = mix(8);
    // After list A's five samples, list B is empty: with the wait bit the voice stays active on
    // list 1 and plays silence.
    EXPECT_EQ(played(p), (std::vector<int>{100, 200, 300, 400, 500, 0, 0, 0}));
    EXPECT_EQ(notified(0, 2), 0x01010000u) << "list A done";
    EXPECT_EQ(notified(0, 3), 0x01010000u) << "list B starved";
    EXPECT_TRUE(unit().voices[0].active);
    EXPECT_EQ(unit().voices[0].current_ssl, 1u);
    EXPECT_EQ(unit().notifications, 2u);
    mix(64);
    EXPECT_EQ(unit().notifications, 2u) << "starvation notifies once";
    // Giving list B segment 9 lets the waiting voice play on. It finishes list B, then finds list
    // A starved, adding two notifications.
    method(0x2F8, 0), method(0x35C, 9 << 8 | 1);
    p = mix(4);
    EXPECT_EQ(played(p), (std::vector<int>{600, 700, 0, 0}));
    EXPECT_EQ(unit().notifications, 4u) << "list B done, then list A starved";
    EXPECT_EQ(unit().voices[0].current_ssl, 0u);
}

TEST_F(StreamVoice, StopsWhenStarvedWithoutTheWaitBit) {
    start(0);
    const Pass p = mix(8);
    EXPECT_EQ(played(p), (std::vector<int>{100, 200, 300, 400, 500, 0, 0, 0}));
    // Without the wait bit, starving on list B stops the voice, and slot 3 is never notified.
    EXPECT_FALSE(unit().voices[0].active);
    EXPECT_EQ(w32(rec(0) + kState) & kStateActive, 0u);
    EXPECT_EQ(notified(0, 3), 0u);
    EXPECT_EQ(unit().notifications, 2u) << "list A done, then the stop";
}

// A stream sample address is readable only when 4 bytes from it lie within RAM; the channels of one
// stereo frame are judged one by one, so the right channel of a frame in the last 4 bytes reads 0.
TEST_F(StreamVoice, SamplesInTheLastBytesOfRamReadLikeSingleSamples) {
    struct Case {
        const char* name;
        bool stereo;
        uint32_t from_end;  // segment start, bytes before the end of RAM
        float left, right;
    };
    const Case cases[] = {
        {"stereo frame 8 bytes from the end: both channels", true, 8, 0.25f, -0.5f},
        {"stereo frame in the last 4 bytes: the right channel is past the limit", true, 4, 0.25f, 0.0f},
        {"mono sample in the last 2 bytes: past the limit", false, 2, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const uint32_t at = ram() - c.from_end;
        // Two stereo frames, left 0.25 and right -0.5, fill the last 8 bytes of RAM.
        w16(mem::kRamView + ram() - 8) = 0x2000, w16(mem::kRamView + ram() - 6) = uint16_t(int16_t(-16384));
        w16(mem::kRamView + ram() - 4) = 0x2000, w16(mem::kRamView + ram() - 2) = uint16_t(int16_t(-16384));
        segment(0, at, 1);
        VoiceSpec s;
        s.fmt |= kFmtStream | kFmtWait | (c.stereo ? kFmtStereo : 0);
        // Slot 1 routes the right channel to bin 1; the mono case mutes it so that only slot 0
        // sounds.
        s.bins[1] = 1;
        s.att[1] = c.stereo ? 0 : 0xFFF;
        setup_voice(0, s);
        // List A is a single segment, index 0 with one frame; with from_end 4 the left sample at
        // ram() - 4 has 4 bytes left and plays, while the right one at ram() - 2 has only 2.
        method(0x2F8, 0), method(0x320, 0 << 8 | 1);
        const Pass p = mix(1);
        EXPECT_FLOAT_EQ(p.l(0), c.left);
        EXPECT_FLOAT_EQ(p.r(0), c.right);
    }
}

TEST_F(Apu, SampleLimitEveryTenMilliseconds) {
    // The top byte set here is ignored, so the limit is 480 frames, 10 ms at 48 kHz.
    w32(kSampleLimit) = 0xFF000000u | 480;  // only the low 24 bits count
    w32(kIntEnable) = 0x08;
    store(kSampleCounter, 100);
    store(kMixMode, 0x10);
    int wanted = 0;
    // 50 passes of 96 frames are 4800 frames, so the counter reaches the limit 10 times.
    for (int pass = 0; pass < 50; ++pass) wanted += mix(96).wanted;  // 100 ms in 2 ms passes
    EXPECT_EQ(wanted, 10);
    // (100 + 4800) % 480 = 100.
    EXPECT_EQ(w32(kSampleCounter), (100u + 4800) % 480);
    EXPECT_EQ(w32(kIntStatus), 0x09u);
    w32(kIntEnable) = 0;
    wanted = 0;
    // With the enable cleared, the limit still runs but no pass asks for the interrupt.
    for (int pass = 0; pass < 50; ++pass) wanted += mix(96).wanted;
    EXPECT_EQ(wanted, 0);
}

// The mixer thread may run a chunk between a guest store landing in a register and the store reaching the
// dispatcher; the register must still end up holding what the store means, as the unit sees it.
TEST_F(Apu, StoreOvertakenByAMixerChunkStillEndsInTheRegister) {
    struct Case {
        const char* name;
        uint32_t address, value;
        uint32_t expected;  // the register after the store
    };
    const Case cases[] = {
        {"sample counter set", kSampleCounter, 7, 7},
        {"status acknowledge", kIntStatus, 0x08, 0x01},  // the chunk raised 0x09; the store clears bit 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // From 990 in mode 0x18, the 32-frame chunk below passes the limit of 1000 and raises
        // status 0x09 before the store is dispatched.
        w32(kSampleLimit) = 1000;
        store(kSampleCounter, 990);
        store(kMixMode, 0x18);
        std::memcpy(zr4_mem + c.address, &c.value, 4);  // the guest's store lands
        mix(32);                                         // the mixer thread runs a chunk in between
        hw::dispatch_mmio_write(c.address, c.value, 4);  // then the store reaches the unit
        EXPECT_EQ(w32(c.address), c.expected);
    }
}

TEST_F(Apu, WideSampleAtTheEndOfTheLastRamPageReadsZero) {
    // Buffer page 0 is the last page of RAM; the voice's 32-bit samples start 2 bytes into it.
    w32(mem::kRamView + kPagesPhys) = ram() - 4096;
    const uint32_t last = mem::kRamView + ram() - 4096;
    // With base 2, 32-bit sample n starts at 2 + 4n, so sample 1022 occupies bytes 0xFFA..0xFFD of
    // the page.
    w32(last + 2 + 4 * 1022) = 0x40000000;  // bytes 0xFFA..0xFFD
    w16(last + 0xFFE) = 0x7FFF;
    VoiceSpec s;
    s.fmt = 3u << 30 | 3u << 28;
    s.base = 2;
    s.ebo = 1023;
    setup_voice(0, s);
    // Method 0x3D8 sets cbo to 1022. Sample 1023 would start at 0xFFE and cross RAM's end, so it
    // reads 0 despite the 0x7FFF there.
    method(0x2F8, 0), method(0x3D8, 1022);
    const Pass p = mix(2);
    EXPECT_FLOAT_EQ(p.l(0), 0.5f);
    EXPECT_EQ(p.l(1), 0.0f);
}

TEST_F(Apu, UnmappedBufferPagesAreSilent) {
    put16(0, 0x2000);
    w32(mem::kRamView + kPagesPhys) = 0;  // page 0 unmapped
    VoiceSpec s;
    s.ebo = 4;
    setup_voice(0, s);
    EXPECT_EQ(mix(1).l(0), 0.0f);
    // A page-table base 4 bytes before RAM's end leaves an 8-byte entry partly outside RAM, and
    // the sample reads as silence.
    w32(kPageTable) = ram() - 4;  // the entry itself ends past RAM
    EXPECT_EQ(mix(1).l(0), 0.0f);
}

// ---- ADPCM against Python's audioop (high nibble first there) ----

std::vector<std::vector<int>> audioop_decode(const std::vector<std::vector<uint8_t>>& blocks_codes,
                                             const std::vector<std::pair<int, int>>& states) {
    // Writes one line per block, holding the predictor, the step index and the code bytes in hex,
    // runs python3's audioop.adpcm2lin on each line, and returns the decoded 16-bit values line by
    // line. It returns an empty result when popen fails.
    zr4test::ScratchDir dir;
    std::ostringstream in;
    for (size_t i = 0; i < blocks_codes.size(); ++i) {
        in << states[i].first << ' ' << states[i].second << ' ';
        for (uint8_t b : blocks_codes[i]) {
            char hex[3];
            // Nibbles are swapped, 0x1F becoming 0xF1, because audioop decodes the high nibble
            // first.
            std::snprintf(hex, sizeof hex, "%02x", uint8_t(b << 4 | b >> 4));
            in << hex;
        }
        in << '\n';
    }
    zr4test::write_text(dir / "in.txt", in.str());
    const std::string cmd = "python3 -W ignore -c \"import audioop,struct,sys\n"
                            "for line in open(sys.argv[1]):\n"
                            "  p,i,h=line.split(); d,_=audioop.adpcm2lin(bytes.fromhex(h),2,(int(p),int(i)))\n"
                            "  print(' '.join(str(v) for v in struct.unpack('<%dh'%(len(d)//2),d)))\" " +
                            (dir / "in.txt");
    FILE* out = popen(cmd.c_str(), "r");
    std::vector<std::vector<int>> result;
    if (out == nullptr) return result;
    char line[8192];
    // Each output line becomes one block's values; a run that fails prints fewer lines, and the
    // size check in the caller catches that.
    while (std::fgets(line, sizeof line, out)) {
        std::istringstream s(line);
        std::vector<int> values;
        for (int v; s >> v;) values.push_back(v);
        result.push_back(values);
    }
    pclose(out);
    return result;
}

TEST(Adpcm, DecodesLikeAudioop) {
    std::mt19937 rng(2053);
    std::vector<std::vector<uint8_t>> blocks, codes;
    std::vector<std::pair<int, int>> states;
    std::vector<uint32_t> channels_of, channel;
    for (int n = 0; n < 40; ++n) {
        // Blocks alternate mono and stereo; each channel takes 36 bytes, a 4-byte header followed
        // by 32 code bytes.
        const uint32_t channels = 1 + n % 2;
        std::vector<uint8_t> block(36 * channels);
        for (uint8_t& b : block) b = uint8_t(rng());
        // Byte 2 is the step index; audioop is given 88 through the min below.
        if (n % 5 == 0) block[2] = 200;  // step index above 88 counts as 88
        // Predictor bytes 0xFF and 0x7F form 0x7FFF.
        if (n % 7 == 0) block[0] = 0xFF, block[1] = 0x7F;  // predictor at the top
        for (uint32_t ch = 0; ch < channels; ++ch) {
            std::vector<uint8_t> c;
            for (uint32_t g = 0; g < 8; ++g)
                for (uint32_t b = 0; b < 4; ++b) c.push_back(block[4 * channels + 4 * (g * channels + ch) + b]);
            codes.push_back(c);
            states.emplace_back(int16_t(block[4 * ch] | block[4 * ch + 1] << 8), std::min<int>(block[4 * ch + 2], 88));
            blocks.push_back(block);
            channels_of.push_back(channels);
            channel.push_back(ch);
        }
    }
    const auto expected = audioop_decode(codes, states);
    ASSERT_EQ(expected.size(), codes.size()) << "python3 with audioop is needed";
    for (size_t i = 0; i < codes.size(); ++i) {
        SCOPED_TRACE(i);
        // 65 samples: out[0] is the header's predictor, and out[1..64] are the 64 decoded nibbles
        // of 32 code bytes.
        int16_t out[65];
        apud::decode_adpcm(blocks[i].data(), channel[i], channels_of[i], out);
        ASSERT_EQ(expected[i].size(), 64u);
        EXPECT_EQ(out[0], states[i].first);
        for (int k = 0; k < 64; ++k) ASSERT_EQ(out[k + 1], expected[i][k]) << k;
    }
}

TEST_F(Apu, AdpcmVoicePlaysDecodedBlocksInOrder) {
    // Two mono blocks; the voice plays samples 0..63 of each (the 65th decoded sample is not played).
    std::mt19937 rng(7);
    uint8_t blocks[72];
    for (uint8_t& b : blocks) b = uint8_t(rng());
    // Step indexes 10 and 20 are within 0..88.
    blocks[2] = 10, blocks[38] = 20;
    std::memcpy(zr4_mem + mem::kRamView + kBufferPhys, blocks, sizeof blocks);
    int16_t d0[65], d1[65];
    apud::decode_adpcm(blocks, 0, 1, d0);
    apud::decode_adpcm(blocks + 36, 0, 1, d1);
    VoiceSpec s;
    // Container 2 with decoding 0 selects ADPCM; ebo 127 covers the 128 samples of two 64-sample
    // blocks.
    s.fmt = 2u << 30;
    s.ebo = 127;
    setup_voice(0, s);
    const Pass p = mix(128);
    for (int f = 0; f < 64; ++f) {
        ASSERT_FLOAT_EQ(p.l(f), d0[f] / 32768.0f) << f;
        ASSERT_FLOAT_EQ(p.l(64 + f), d1[f] / 32768.0f) << f;
    }
}

// ---- The statistics line every 5 s of mixing ----

TEST_F(Apu, StatisticsLineReadsTheGameCounterOnlyWhenMapped) {
    set_switches_for_test(1, true);
    put16(0, 0x4000);
    VoiceSpec s;
    s.fmt |= kFmtLoop;
    // ebo 0 with the loop bit replays sample 0, 0.5, on every frame.
    s.ebo = 0;
    setup_voice(7, s);
    std::vector<float> buf(2 * 4800);
    // 50 passes of 4800 frames are 240000 frames, 5 s at 48 kHz, enough for one statistics line.
    auto five_seconds = [&] {
        for (int i = 0; i < 50; ++i) {
            std::fill(buf.begin(), buf.end(), 0.0f);
            apud::mix_frames(buf.data(), 4800);
            apud::output_pass(buf.data(), 4800);
        }
    };
    five_seconds();
    // Exact equality: 0.5 times the output gain must give exactly 0.4f.
    EXPECT_EQ(buf[0], 0.4f) << "0.5 through the output gain";
    std::string log = log_text();
    EXPECT_NE(log.find("apu: 1 voices playing, peak level 0.500, 0 stops forced, 0 idle reports\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("apu:   voice 7 fmt 52000000 vbin 00000000 base 000000 cbo 000000 ebo 000000 lbo 000000 "
                       "pitch 0000 vol ffff000f ffffffff ffffffff state 00200000 ssl 0/0+0 notifiers 00 00"),
              std::string::npos)
        << log;
    // Where a program maps the game's counter, its value shows.
    mem::map(0x00313000, 0x00700000, 4096, mem::kProtReadWrite);
    w32(0x00313388) = 12;
    // A pending trap adds "(one pending)" to the next line.
    unit().trap_pending = true;
    five_seconds();
    log = log_text();
    EXPECT_NE(log.find("apu: 1 voices playing, peak level 0.500, 12 stops forced, 0 idle reports (one pending)"),
              std::string::npos)
        << log;
    // The game takes all access away from that page: the counter is still read, from its physical page.
    mem::map(0x00313000, 0x00700000, 4096, mem::kProtNone);
    // With no access at the virtual address, 13 is written through the RAM view to the physical
    // word.
    w32(mem::kRamView + 0x00700388) = 13;
    five_seconds();
    log = log_text();
    EXPECT_NE(log.find("apu: 1 voices playing, peak level 0.500, 13 stops forced"), std::string::npos) << log;
    mem::unmap(0x00313000, 4096);
}

// ---- Pages whose kernel view the game protected ----

// The protection MmSetAddressProtect gives a page of the kernel view of RAM, undone at the end of the scope.
struct KernelViewProtection {
    uint32_t physical;
    // Maps the kernel-view page of phys back onto itself with prot; the destructor restores
    // read-write, so later tests see normal pages.
    KernelViewProtection(uint32_t phys, int prot) : physical(phys) {
        mem::map(mem::kRamView + phys, phys, 4096, prot);
    }
    ~KernelViewProtection() { mem::map(mem::kRamView + physical, physical, 4096, mem::kProtReadWrite); }
};

// The processor reaches memory by physical address: a voice record or notifier the game made read-only, and
// samples or a page table it made no-access, are read and written as before.
TEST_F(Apu, PagesTheGameProtectedInItsKernelViewStillReachTheProcessor) {
    for (int i = 0; i < 4; ++i) put16(2 * i, int16_t(1000 * (i + 1)));
    w32(kIntEnable) = 0x40;
    VoiceSpec s;
    s.ebo = 3;
    setup_voice(0, s);
    {
        KernelViewProtection records(kVoicesPhys, mem::kProtRead), notifiers(kNotifyPhys, mem::kProtRead),
            pages(kPagesPhys, mem::kProtNone), samples(kBufferPhys, mem::kProtNone);
        const Pass p = mix(6);
        for (int f = 0; f < 4; ++f) EXPECT_FLOAT_EQ(p.l(f) * 32768, 1000.0f * (f + 1)) << f;
        EXPECT_TRUE(p.wanted);
        // The processor's memory writer, into the read-only notifier page.
        store(kFeMemAddress, kNotifyPhys + 0x800);
        store(kFeMemData, 0x12345678);
    }
    EXPECT_FALSE(unit().voices[0].active);
    EXPECT_EQ(w32(rec(0) + kState) & kStateActive, 0u);
    // The stop at ebo 3 wrote cbo and the notifier even though both pages were read-only.
    EXPECT_EQ(w32(rec(0) + kCbo), 3u);
    EXPECT_EQ(notified(0, 2), 0x01010000u);
    EXPECT_EQ(w32(mem::kRamView + kNotifyPhys + 0x800), 0x12345678u);
}

// ---- Random stores over the window ----

TEST_F(Apu, RandomStoresNeverFaultTheHost) {
    const char* env = std::getenv("ZR4_APU_FUZZ_ITERATIONS");
    // The iteration count can be changed through the environment; 200000 is used otherwise.
    const long iterations = env ? std::atol(env) : 200000;
    std::mt19937 rng(53);
    const uint32_t registers[] = {kIntStatus,   kIntEnable,     kFeControl,   kAntecedent, kNotifierBase,
                                  kFeMemAddress, kFeMemData,    kIdleGate,    kMixMode,    kSampleLimit,
                                  kSampleCounter, kVoiceBase,   kPageTable,   kSegmentTable, kListHead[0],
                                  kListHead[1], kListHead[2]};
    const uint32_t methods[] = {0x120, 0x124, 0x128, 0x12C, 0x140, 0x190, 0x2F8, 0x300, 0x304, 0x31C, 0x320,
                                0x35C, 0x360, 0x364, 0x368, 0x37C, 0x3A0, 0x3A4, 0x3D8, 0x3DC, 0x600, 0x7FC};
    // Values favour edge cases: addresses just below RAM's end, with and without bit 31, small
    // voice-like numbers, values near 0x0FFFFFFF and 24-bit values.
    auto value = [&]() -> uint32_t {
        switch (rng() % 6) {
        case 0: return rng();
        case 1: return ram() - (rng() % 512);  // just below RAM's end
        case 2: return 0x80000000u | (ram() - (rng() % 512));
        case 3: return rng() % 300;
        case 4: return 0x0FFFFFFFu - (rng() % 64);
        default: return rng() & 0x00FFFFFF;
        }
    };
    // Set directly so that the call below never goes through a null pointer, whatever ran earlier
    // in the process.
    calls::prologue53 = &apu_idle_voice_prologue;
    w32(kIdleGate) = 0x8000;
    for (long i = 0; i < iterations; ++i) {
        // One store in eight is 1 or 2 bytes, to exercise the partial-width paths.
        const uint32_t width = (rng() % 8) == 0 ? 1 + rng() % 2 : 4;
        switch (rng() % 4) {
        case 0: store(registers[rng() % std::size(registers)], value(), width); break;
        case 1: store(kMethodPage + methods[rng() % std::size(methods)], value(), width); break;
        // Any word-aligned offset in the 512 KiB register window, including offsets with no named
        // register.
        case 2: store(0xFE800000u + (rng() % 0x80000 & ~3u), value(), width); break;
        // Any word-aligned offset in a 64 KiB method page, beyond the listed methods.
        default: store(kMethodPage + (rng() % 0x10000 & ~3u), value(), width); break;
        }
        if (i % 64 == 0) {
            mix(96);
            calls::prologue53();
            // The status register mirrors the shadow after every 4-byte acknowledge.
            store(kIntStatus, value());
            EXPECT_EQ(w32(kIntStatus), unit().shadow);
        }
        // Periodic resets keep state from piling up, and a random voice base moves the records
        // anywhere, including past RAM's end.
        if (i % 4096 == 0) SetUp(), w32(kIdleGate) = 0x8000, w32(kVoiceBase) = value();
    }
}

}  // namespace
