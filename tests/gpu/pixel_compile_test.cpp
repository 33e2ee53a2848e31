// Compile-all: every key must give a fragment shader that compiles with the runtime's options and
// passes the SPIR-V validator (a failed compile drops the game's draws), and the block the text
// declares must lie exactly where the runtime writes it. Failing cases leave their text and key in the
// test's output folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "zr4rt/gpu_pixel.hpp"
#include "zr4test/shader/compile.hpp"

using namespace zr4rt::gpu;
namespace sh = zr4test::shader;

namespace {

std::vector<uint32_t> key_words(const PixelShaderKey& key) {
    std::vector<uint32_t> words(kPixelShaderKeySize / 4);
    for (size_t i = 0; i < words.size(); ++i) words[i] = key.word(4 * i);
    return words;
}

struct Case {
    std::string name;
    PixelShaderKey key;
};

// Compiles all cases on four threads; returns the failures' messages.
std::vector<std::string> compile_all(const std::vector<Case>& cases) {
    std::atomic<size_t> next{0};
    std::mutex lock;
    std::vector<std::string> failures;
    auto worker = [&] {
        for (size_t i; (i = next++) < cases.size();) {
            const Case& c = cases[i];
            const std::string text = translate_pixel_shader(c.key);
            std::string problem;
            if (text != translate_pixel_shader(c.key)) problem = "translation is not repeatable";
            const sh::Compiled compiled = sh::compile_checked(text, sh::Stage::fragment, c.name, key_words(c.key));
            if (!compiled.ok) problem += compiled.error;
            if (!problem.empty()) {
                std::lock_guard guard(lock);
                failures.push_back(c.name + ": " + problem);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    return failures;
}

void expect_none(const std::vector<std::string>& failures) {
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed; first: " << failures.front();
}

// Every texture-stage mode on every stage with every sampler kind (and one beyond the table), with
// signed channels, both source stages, fog and the alpha test.
TEST(PixelCompile, EveryModeStageAndKind) {
    unsetenv("ZR4_GPU_FLAT");
    unsetenv("ZR4_GPU_MARK_MODES");
    std::vector<Case> cases;
    const uint8_t kinds[] = {0, 1, 2, 3, 4, 0xFF};
    for (uint32_t mode = 0; mode < 32; ++mode)
        for (unsigned stage = 0; stage < 4; ++stage)
            for (uint8_t kind : kinds) {
                PixelShaderKey key{};
                key.set_word(kKeyStageProgram, mode << 5 * stage | (stage ? 1u : 0u));  // stage 0 fetches
                key.bytes[kKeySamplerKind] = stage ? 1 : kind;
                key.bytes[kKeySamplerKind + stage] = kind;
                key.bytes[kKeySignedMask + stage] = uint8_t(mode & 0xF);
                key.bytes[kKeySignedMask] |= uint8_t(kind & 0xC);
                key.set_word(kKeyOtherStageInput, (mode & 1) << 16 | (mode & 3) << 20);
                key.set_word(kKeyDotMapping, mode * 0x111u);
                key.set_word(kKeyClipPlaneMode, 0x5A5A);
                key.set_word(kKeyFogMode, (mode & 3) ? 0x800 + (mode & 3) : 0);
                key.set_word(kKeyAlphaFunc, 0x200 + (mode & 7));
                key.set_word(kKeyCombinerControl, 1);
                key.set_word(kKeyColorIcw, 0x08090A0B);
                key.set_word(kKeyColorOcw, 0xC0CD);
                cases.push_back({"psh_mode" + std::to_string(mode) + "_stage" + std::to_string(stage) + "_kind" +
                                     std::to_string(kind),
                                 key});
            }
    expect_none(compile_all(cases));
}

// Random keys: whole random records (as a damaged cache might hold), and keys whose combiner words
// name the final combiner's SUM and EF anywhere, with the diagnostic switches on for some.
TEST(PixelCompile, SeededRandomKeys) {
    std::mt19937 rng(0x31);
    std::vector<Case> cases;
    for (int i = 0; i < 120; ++i) {
        PixelShaderKey key;
        for (auto& b : key.bytes) b = uint8_t(rng());
        cases.push_back({"psh_random_bytes_" + std::to_string(i), key});
    }
    for (int i = 0; i < 120; ++i) {
        PixelShaderKey key{};
        auto byte_with_sum_or_ef = [&] {
            const uint32_t reg = rng() % 3 == 0 ? 14 + rng() % 2 : rng() % 16;
            return (rng() & 0xF0) | reg;
        };
        auto word = [&] {
            return byte_with_sum_or_ef() << 24 | byte_with_sum_or_ef() << 16 | byte_with_sum_or_ef() << 8 |
                   byte_with_sum_or_ef();
        };
        for (uint32_t s = 0; s < 8; ++s) {
            key.set_word(kKeyColorIcw + 4 * s, word());
            key.set_word(kKeyAlphaIcw + 4 * s, word());
            key.set_word(kKeyColorOcw + 4 * s, rng() & 0xFFFFF);
            key.set_word(kKeyAlphaOcw + 4 * s, rng() & 0xFFFFF);
        }
        key.set_word(kKeyCombinerControl, rng() % 12 | (rng() & 0x1100));
        key.set_word(kKeyFinalCw0, word());
        key.set_word(kKeyFinalCw1, word());
        key.set_word(kKeyStageProgram, rng());
        key.set_word(kKeyOtherStageInput, rng());
        key.set_word(kKeyDotMapping, rng());
        key.set_word(kKeyFogMode, rng() % 2 ? 0x800 + rng() % 6 : 0);
        key.set_word(kKeyAlphaFunc, rng() % 2 ? 0x200 + rng() % 8 : 0);
        for (unsigned s = 0; s < 4; ++s) {
            key.bytes[kKeySamplerKind + s] = uint8_t(rng() % 6);
            key.bytes[kKeySignedMask + s] = uint8_t(rng() & 0xF);
        }
        cases.push_back({"psh_random_combiners_" + std::to_string(i), key});
    }
    expect_none(compile_all(cases));

    // The switches add lines; those texts compile too.
    setenv("ZR4_GPU_FLAT", "1", 1);
    setenv("ZR4_GPU_MARK_MODES", "0,1,6,7", 1);
    cases.resize(40);
    const auto switched = compile_all(cases);
    unsetenv("ZR4_GPU_FLAT");
    unsetenv("ZR4_GPU_MARK_MODES");
    expect_none(switched);
}

// The member offsets of PS as the compiler lays the declared block out, read from the SPIR-V: they
// must equal where fill_pixel_shader_constants writes.
TEST(PixelCompile, UniformBlockOffsetsMatchTheHostRecord) {
    unsetenv("ZR4_GPU_FLAT");
    unsetenv("ZR4_GPU_MARK_MODES");
    const std::string text = translate_pixel_shader(PixelShaderKey{});
    const size_t main_at = text.find("void main() {\n");
    ASSERT_NE(main_at, std::string::npos);
    const std::string head = text.substr(0, text.find("layout(set = 0, binding = 2)"));
    const std::string probe = head +
                              "layout(location = 0) out vec4 oColor;\n"
                              "void main() { oColor = depthParams + c0[7] + bumpLum[3]; }\n";
    const sh::Compiled c = sh::compile(probe, sh::Stage::fragment, "ps_offsets");
    ASSERT_TRUE(c.ok) << c.error;

    // OpDecorate (71) Block (2) names the struct; OpMemberDecorate (72) Offset (35) gives each member's
    // offset, ArrayStride (6) on OpDecorate the arrays' strides.
    const std::span<const uint32_t> w(c.spirv);
    uint32_t block = 0;
    std::map<uint32_t, uint32_t> offsets;
    std::map<uint32_t, uint32_t> member_offset;
    std::vector<uint32_t> strides;
    for (size_t at = 5; at < w.size();) {
        const uint32_t op = w[at] & 0xFFFF, count = w[at] >> 16;
        ASSERT_GT(count, 0u);
        if (op == 71 && count >= 3 && w[at + 2] == 2) block = w[at + 1];
        if (op == 71 && count >= 4 && w[at + 2] == 6) strides.push_back(w[at + 3]);
        at += count;
    }
    ASSERT_NE(block, 0u);
    for (size_t at = 5; at < w.size();) {
        const uint32_t op = w[at] & 0xFFFF, count = w[at] >> 16;
        if (op == 72 && count >= 5 && w[at + 1] == block && w[at + 3] == 35) member_offset[w[at + 2]] = w[at + 4];
        at += count;
    }
    const std::vector<uint32_t> want = {
        offsetof(PixelShaderConstants, c0),        offsetof(PixelShaderConstants, c1),
        offsetof(PixelShaderConstants, fc0),       offsetof(PixelShaderConstants, fc1),
        offsetof(PixelShaderConstants, texSize),   offsetof(PixelShaderConstants, fogColor),
        offsetof(PixelShaderConstants, alphaRef),  offsetof(PixelShaderConstants, fogParams),
        offsetof(PixelShaderConstants, bumpMat),   offsetof(PixelShaderConstants, bumpLum),
        offsetof(PixelShaderConstants, eyeVec),    offsetof(PixelShaderConstants, depthParams)};
    const std::vector<uint32_t> table = {0, 128, 256, 272, 288, 352, 368, 384, 400, 464, 528, 544};
    ASSERT_EQ(want, table);
    ASSERT_EQ(member_offset.size(), table.size());
    for (uint32_t m = 0; m < table.size(); ++m) EXPECT_EQ(member_offset[m], table[m]) << "member " << m;
    ASSERT_FALSE(strides.empty());
    for (uint32_t stride : strides) EXPECT_EQ(stride, 16u);
}

}  // namespace
