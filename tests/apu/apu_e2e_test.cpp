// The audio processor under zr4-run: a guest C program recompiled by tarvex, built by scripts/build-game
// and run headless with the WAV capture on. A model of the mixer predicts every captured float sample of
// the two voices it plays; its interrupt routine counts the notifications and sample-limit interrupts
// that reached it through the real interrupt path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "apu_play_samples.h"
#include "test_files.hpp"
#include "zr4test/guest_game.hpp"

namespace {

using zr4test::read_text;

// The mixer as described for these two voices: per frame, each voice's sample times its slot gains
// through the bin routing, summed over the voices, then the output gain of 0.8 and the clamp.
std::vector<std::pair<float, float>> model(size_t frames) {
    const float g_minus20 = float(std::pow(10.0, -1280.0 / 1280.0));
    const float g_minus10 = float(std::pow(10.0, -640.0 / 1280.0));
    const float h = 0.7071f;
    // Voice 0 (mono): slot 0 (gain 1) to bin 0 (left), slot 1 (-20 dB) to bin 1 (right).
    const float v0_l = 1.0f * 1.0f + g_minus20 * 0.0f, v0_r = 1.0f * 0.0f + g_minus20 * 1.0f;
    // Voice 1 (stereo): left channel via slot 0 to bin 2, right via slot 1 (-10 dB) to bin 3.
    const float even_l = 1.0f * h, even_r = 1.0f * h, odd_l = g_minus10 * 0.5f, odd_r = g_minus10 * 0.5f;
    std::vector<std::pair<float, float>> out;
    for (size_t k = 0; k < frames; ++k) {
        float l = 0, r = 0;
        if (k < VOICE0_FRAMES) {
            const float s = float(voice0_sample(uint32_t(k))) / 32768.0f;
            l += s * v0_l;
            r += s * v0_r;
        }
        if (k < VOICE1_FRAMES) {
            const float a = float(voice1_left(uint32_t(k))) / 32768.0f, b = float(voice1_right(uint32_t(k))) / 32768.0f;
            l += a * even_l + b * odd_l;
            r += a * even_r + b * odd_r;
        }
        out.emplace_back(std::clamp(l * 0.8f, -1.0f, 1.0f), std::clamp(r * 0.8f, -1.0f, 1.0f));
    }
    return out;
}

TEST(ApuRun, TwoVoicesPlayAsPredictedAndNotifyThroughVector53) {
    zr4test::ScratchDir scratch;
    zr4test::GuestGame game(scratch.path());
    const auto routine = zr4test::elf_symbol(APU_PLAY_ELF, "on_apu");
    ASSERT_TRUE(routine);
    ASSERT_NO_FATAL_FAILURE(game.build({.iso = APU_PLAY_ISO, .xbe = APU_PLAY_XBE, .name = "apu program",
                                        .profile_extra = "extra_entries = [" + zr4test::hex_address(*routine) + "]\n"}));

    const std::string wav_path = game.path("capture.wav");
    const zr4test::Outcome o = game.play(APU_PLAY_ISO, {"ZR4_AUDIO_WAV=" + wav_path});
    const std::string& log = game.log();
    ASSERT_EQ(o.exit_code, 0) << o.err << log;
    auto printed = [&](const std::string& prefix) { return game.printed(prefix); };
    EXPECT_EQ(printed("apu: connected "), 1) << log;
    // Voice 0 ends at 200 ms, voice 1's list A at 250 ms (then it stops, starved): notifications coalesce
    // only while one waits for the routine.
    EXPECT_GE(printed("apu: notify interrupts "), 1) << log;
    EXPECT_LE(printed("apu: notify interrupts "), 3) << log;
    const long limits = printed("apu: limit interrupts ");
    EXPECT_GE(limits, 5) << log;
    EXPECT_LE(limits, 13) << log;
    EXPECT_EQ(printed("apu: voice 0 slot 2 "), 0x01010000) << log;
    EXPECT_EQ(printed("apu: voice 1 slot 2 "), 0x01010000) << log;
    EXPECT_EQ(printed("apu: voice 1 slot 3 "), 0) << log;
    EXPECT_EQ(printed("apu: voice 0 state ") & (1 << 21), 0) << log;
    EXPECT_EQ(printed("apu: voice 1 state ") & (1 << 21), 0) << log;

    const std::string wav = read_text(wav_path);
    ASSERT_GT(wav.size(), 44u + 8 * 20000) << "a second of run time is captured";
    EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
    std::vector<float> samples((wav.size() - 44) / 4);
    std::memcpy(samples.data(), wav.data() + 44, samples.size() * 4);
    size_t first = 0;
    while (first + 1 < samples.size() && samples[first] == 0 && samples[first + 1] == 0) first += 2;
    const size_t frames = VOICE1_FRAMES + 2000;
    ASSERT_GE(samples.size(), first + 2 * frames) << "the voices began too late in the capture";
    EXPECT_EQ(first / 2 % 32, 0u) << "voices start at a chunk boundary";
    const auto expected = model(frames);
    for (size_t k = 0; k < frames; ++k) {
        ASSERT_NEAR(samples[first + 2 * k], expected[k].first, 1e-6) << "frame " << k;
        ASSERT_NEAR(samples[first + 2 * k + 1], expected[k].second, 1e-6) << "frame " << k;
    }
}

}  // namespace
