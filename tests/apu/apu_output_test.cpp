// The mixer thread with a real SDL output: the disk driver's file against the WAV capture, an unknown
// driver (no output, mixing goes on), and a paused device whose queue never grows past the cap. Each test
// runs in its own process (SDL and the mixer thread start once per process). The interrupt path is
// replaced by counting versions defined here.
#include <SDL.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "devices/apu_internal.hpp"
#include "test_files.hpp"
#include "zr4rt/hw.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"

namespace calls {
std::atomic<int> raised53{0};
std::atomic<void (*)()> prologue53{nullptr};
}  // namespace calls

namespace zr4rt::kernel {
void raise_interrupt(uint32_t vector) {
    if (vector == 53) ++calls::raised53;
}
void set_interrupt_prologue(uint32_t vector, void (*prologue)()) {
    if (vector == 53) calls::prologue53 = prologue;
}
}  // namespace zr4rt::kernel

namespace {

using namespace zr4rt;
using namespace zr4rt::hw::apu;
using namespace std::chrono_literals;

void store(uint32_t a, uint32_t v) {
    std::memcpy(zr4_mem + a, &v, 4);
    hw::dispatch_mmio_write(a, v, 4);
}
uint32_t& w32(uint32_t a) { return *reinterpret_cast<uint32_t*>(zr4_mem + a); }

class Output : public ::testing::Test {
protected:
    void SetUp() override {
        mem::init(64u << 20);
        std::string error;
        ASSERT_TRUE(log_open(dir_ / "run.log", error)) << error;
        setenv("ZR4_AUDIO_WAV", (dir_ / "capture.wav").c_str(), 1);
        setenv("SDL_DISKAUDIOFILE", (dir_ / "disk.raw").c_str(), 1);
    }
    // A looping mono 16-bit voice over one buffer page of a ramp that never reaches zero, both slots of
    // the first pair at full level into bins 0 and 1.
    void play_voice() {
        const uint32_t voices = 0x00100000, pages = 0x00200000, buffer = 0x00300000;
        w32(kVoiceBase) = voices;
        w32(kPageTable) = pages;
        w32(kNotifierBase) = 0x00400000;
        w32(mem::kRamView + pages) = buffer;
        for (uint32_t i = 0; i < 2048; ++i)
            *reinterpret_cast<int16_t*>(zr4_mem + mem::kRamView + buffer + 2 * i) = int16_t(500 + 13 * i);
        const uint32_t r = mem::kRamView + voices;
        w32(r + kVbin) = 0 | 1 << 5 | 31 << 10 | 31 << 16 | 31 << 21 | 31 << 26;
        w32(r + kFmt) = 1u << 30 | 1u << 28 | kFmtLoop | 31 | 31 << 5;
        w32(r + kVol0) = 0, w32(r + kVol1) = 0, w32(r + kVol2) = 0;
        w32(r + kEbo) = 2047;
        store(kMethodPage + 0x124, 0);
    }
    std::string log_text() const { return zr4test::read_text(dir_ / "run.log"); }
    static std::vector<float> floats(const std::string& bytes, size_t from) {
        std::vector<float> v((bytes.size() - from) / 4);
        std::memcpy(v.data(), bytes.data() + from, v.size() * 4);
        return v;
    }
    zr4test::ScratchDir dir_;
};

// Frames with any sound, in order (the device writes silence while its queue is empty).
std::vector<std::pair<float, float>> sounding(const std::vector<float>& samples) {
    std::vector<std::pair<float, float>> frames;
    for (size_t i = 0; i + 1 < samples.size(); i += 2)
        if (samples[i] != 0 || samples[i + 1] != 0) frames.emplace_back(samples[i], samples[i + 1]);
    return frames;
}

TEST_F(Output, DiskDriverFileHoldsTheCapturedFrames) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    // The disk driver sleeps this long per 1024-frame buffer; 20 ms keeps it ahead of real time.
    setenv("SDL_DISKAUDIODELAY", "20", 1);
    hw::apu::open_output();
    ASSERT_NE(detail::output_device(), 0u) << log_text();
    EXPECT_EQ(calls::prologue53.load(), &apu_idle_voice_prologue);
    play_voice();
    std::this_thread::sleep_for(1200ms);
    // Each pass goes into the capture before the device's queue, so the device's file is read first: a
    // pass that reaches it between the two reads is then in the capture too.
    const uint64_t before = detail::frames_done();
    const std::string disk = zr4test::read_text(dir_ / "disk.raw");
    const std::string wav = zr4test::read_text(dir_ / "capture.wav");
    const uint64_t after = detail::frames_done();

    ASSERT_GE(wav.size(), 44u);
    const uint8_t header[44] = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0x7F, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                16,  0,   0,   0,   3,    0,    2,    0,    0x80, 0xBB, 0, 0, 0, 0xDC, 5, 0,
                                8,   0,   32,  0,   'd',  'a',  't',  'a',  0xFF, 0xFF, 0xFF, 0x7F};
    EXPECT_EQ(std::memcmp(wav.data(), header, 44), 0);
    // 8 bytes a frame; the file is flushed after every pass.
    EXPECT_GE(wav.size() - 44, 8 * (before - 4800));
    EXPECT_LE(wav.size() - 44, 8 * after);
    EXPECT_GT(after, 48000u);
    EXPECT_LT(after, 48000u * 3);

    const auto captured = sounding(floats(wav, 44));
    const auto played = sounding(floats(disk, 0));
    ASSERT_GT(played.size(), 24000u) << "half a second reached the device";
    ASSERT_LE(played.size(), captured.size());
    if (detail::dropped_passes() == 0) {
        for (size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], captured[i]) << i;
    } else {
        // A loaded machine slows the disk driver; passes the full queue turned away are in the capture
        // only, so the device's frames are the capture's in order with whole passes missing.
        size_t j = 0;
        for (size_t i = 0; i < played.size(); ++i, ++j) {
            while (j < captured.size() && captured[j] != played[i]) ++j;
            ASSERT_LT(j, captured.size()) << "device frame " << i << " is not in the capture in order";
        }
    }
    // Output gain 0.8 of the ramp's first sample into the left side.
    EXPECT_FLOAT_EQ(captured[0].first, 500.0f / 32768 * 0.8f);
    EXPECT_FLOAT_EQ(captured[0].second, 500.0f / 32768 * 0.8f);
}

TEST_F(Output, UnknownDriverLeavesNoOutputAndMixingGoesOn) {
    setenv("SDL_AUDIODRIVER", "zr4-no-such-driver", 1);
    hw::apu::open_output();
    EXPECT_EQ(detail::output_device(), 0u);
    EXPECT_NE(log_text().find("apu: no audio output: "), std::string::npos) << log_text();
    EXPECT_EQ(calls::prologue53.load(), nullptr) << "no idle-voice trap without an audio device";
    w32(kIntEnable) = 0x08;
    w32(kSampleLimit) = 4800;
    store(kMixMode, 0x18);
    play_voice();
    std::this_thread::sleep_for(600ms);
    const int raised = calls::raised53.load();
    const uint64_t frames = detail::frames_done();
    EXPECT_GT(frames, 20000u);
    EXPECT_GE(zr4test::read_text(dir_ / "capture.wav").size(), 44u + 8 * (frames - 4800));  // a pass may be in flight
    // A sample-limit interrupt every 4800 frames (100 ms); the last pass may not have raised its own yet.
    EXPECT_GE(raised, int(frames / 4800) - 1);
    EXPECT_LE(raised, int(frames / 4800) + 1);
}

std::set<long> threads_of_this_process() {
    std::set<long> tids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') tids.insert(std::atol(e->d_name));
        closedir(dir);
    }
    return tids;
}

std::atomic<bool> g_hold_over{false};
void hold_this_thread(int) {
    const timespec hold{1, 500000000};
    nanosleep(&hold, nullptr);
    g_hold_over.store(true);
}

// The mixer thread held up for 1.5 s (a stopped process, a suspended machine) goes on from now: the time it
// missed is not mixed in a run of back-to-back passes, which would play the voices and raise the sample-limit
// interrupts through 1.5 s in a few milliseconds.
TEST_F(Output, MixerHeldUpForLongGoesOnFromNowInsteadOfABurst) {
    setenv("SDL_AUDIODRIVER", "zr4-no-such-driver", 1);
    hw::apu::open_output();
    w32(kIntEnable) = 0x08;
    w32(kSampleLimit) = 4800;
    const std::set<long> before = threads_of_this_process();
    store(kMixMode, 0x18);
    play_voice();
    std::this_thread::sleep_for(200ms);
    std::vector<long> started;
    for (long tid : threads_of_this_process())
        if (!before.count(tid)) started.push_back(tid);
    ASSERT_EQ(started.size(), 1u) << "the mixer thread alone started";
    struct sigaction sa {};
    sa.sa_handler = hold_this_thread;
    ASSERT_EQ(sigaction(SIGUSR2, &sa, nullptr), 0);
    ASSERT_EQ(syscall(SYS_tgkill, getpid(), started[0], SIGUSR2), 0);
    while (!g_hold_over.load()) std::this_thread::yield();
    const auto from = std::chrono::steady_clock::now();
    const uint64_t frames = detail::frames_done();
    const int raised = calls::raised53.load();
    std::this_thread::sleep_for(60ms);
    const uint64_t mixed = detail::frames_done() - frames;
    const int interrupts = calls::raised53.load() - raised;
    const auto waited_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
    // At most one pass of 100 ms, the 30 ms the mix keeps ahead and the time waited, not the 72,000 frames of
    // the hold.
    EXPECT_LE(mixed, 4800u + 1440u + 48u * uint64_t(waited_ms + 2));
    EXPECT_LE(interrupts, 2 + int(waited_ms / 100));
}

TEST_F(Output, PausedDeviceNeverQueuesPastTheCap) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    hw::apu::open_output();
    const SDL_AudioDeviceID device = detail::output_device();
    ASSERT_NE(device, 0u) << log_text();
    SDL_PauseAudioDevice(device, 1);
    play_voice();
    uint32_t largest = 0;
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end) {
        largest = std::max(largest, SDL_GetQueuedAudioSize(device));
        std::this_thread::sleep_for(2ms);
    }
    // A pass is queued only while at most 76,799 bytes wait; one pass is at most 4800 frames.
    EXPECT_LE(largest, 76799u + 4800 * 8);
    EXPECT_GT(largest, 76799u - 4800 * 8);
    EXPECT_GT(detail::dropped_passes(), 100u);
}

}  // namespace
