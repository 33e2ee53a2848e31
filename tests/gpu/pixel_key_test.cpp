// The pixel shader key and the PS uniform block: what goes into the key (and what must stay out of
// it, so that one effect never compiles twice), the key as a file format (offsets, byte order, hash),
// and the block's unpacking of colours and copies of floats.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>

#include "zr4rt/gpu_pixel.hpp"

using namespace zr4rt::gpu;

namespace {

struct Shadow {
    std::unique_ptr<MethodShadow> s = std::make_unique<MethodShadow>();
    void set(uint32_t offset, uint32_t value) { s->method_data[offset / 4] = value; }
    void setf(uint32_t offset, float value) { set(offset, std::bit_cast<uint32_t>(value)); }
};

const uint8_t kTwoD[4] = {1, 1, 1, 1};
const uint8_t kNone[4] = {0, 0, 0, 0};
const uint32_t kNoSize[4] = {0, 0, 0, 0};

PixelShaderKey key_of(const Shadow& sh, const uint8_t kinds[4] = kTwoD) {
    PixelShaderKey key;
    std::memset(key.bytes, 0xAA, sizeof key.bytes);  // the builder must write every byte
    build_pixel_shader_key(key, *sh.s, kinds);
    return key;
}

// Every combiner method of all eight stages holds a distinct non-zero word.
void fill_combiner_methods(Shadow& sh) {
    for (uint32_t i = 0; i < 8; ++i) {
        sh.set(0x0AC0 + 4 * i, 0x11000000 + i);
        sh.set(0x1E40 + 4 * i, 0x22000000 + i);
        sh.set(0x0260 + 4 * i, 0x33000000 + i);
        sh.set(0x0AA0 + 4 * i, 0x44000000 + i);
    }
}

TEST(PixelKey, StageCountDecidesWhichCombinerWordsAreCopied) {
    struct Case {
        uint32_t control;
        uint32_t copied;
    };
    for (const Case c : {Case{0, 0}, Case{3, 3}, Case{8, 8}, Case{0x109, 8}, Case{255, 8}}) {
        Shadow sh;
        fill_combiner_methods(sh);
        sh.set(0x1E60, c.control);
        const PixelShaderKey key = key_of(sh);
        for (uint32_t i = 0; i < 8; ++i) {
            const bool in = i < c.copied;
            EXPECT_EQ(key.word(kKeyColorIcw + 4 * i), in ? 0x11000000 + i : 0) << c.control << " stage " << i;
            EXPECT_EQ(key.word(kKeyColorOcw + 4 * i), in ? 0x22000000 + i : 0) << c.control << " stage " << i;
            EXPECT_EQ(key.word(kKeyAlphaIcw + 4 * i), in ? 0x33000000 + i : 0) << c.control << " stage " << i;
            EXPECT_EQ(key.word(kKeyAlphaOcw + 4 * i), in ? 0x44000000 + i : 0) << c.control << " stage " << i;
        }
        EXPECT_EQ(key.word(kKeyCombinerControl), c.control);
    }
}

// Each field lands at its offset, little-endian; the words come from the methods named for them.
TEST(PixelKey, EveryFieldAtItsOffset) {
    Shadow sh;
    fill_combiner_methods(sh);
    sh.set(0x1E60, 0x00011208);
    sh.set(0x0288, 0xA1A2A3A4);
    sh.set(0x028C, 0xB1B2B3B4);
    sh.set(0x1E70, 0xC1C2C3C4);
    sh.set(0x1E78, 0x00310000);
    sh.set(0x0300, 1);
    sh.set(0x033C, 0x0206);
    sh.set(0x02A4, 1);
    sh.set(0x029C, 0x2601);
    sh.set(0x1E74, 0x00000321);
    sh.set(0x17F8, 0x0000F0A5);
    for (uint32_t s = 0; s < 4; ++s) sh.set(0x1B14 + 64 * s, (0x9u + s) << 28 | 0x0123456);
    const uint8_t kinds[4] = {1, 2, 3, 4};
    const PixelShaderKey key = key_of(sh, kinds);

    const uint8_t expect_tail[44] = {
        0x08, 0x12, 0x01, 0x00,  // 128 combiner control
        0xA4, 0xA3, 0xA2, 0xA1,  // 132 final cw0
        0xB4, 0xB3, 0xB2, 0xB1,  // 136 final cw1
        0xC4, 0xC3, 0xC2, 0xC1,  // 140 stage program
        0x00, 0x00, 0x31, 0x00,  // 144 other stage input
        0x06, 0x02, 0x00, 0x00,  // 148 alpha func
        0x01, 0x26, 0x00, 0x00,  // 152 fog mode
        0x21, 0x03, 0x00, 0x00,  // 156 dot mapping
        0xA5, 0xF0, 0x00, 0x00,  // 160 clip plane mode
        1,    2,    3,    4,     // 164 sampler kinds
        0x9,  0xA,  0xB,  0xC,   // 168 signed masks
    };
    for (size_t i = 0; i < sizeof expect_tail; ++i) EXPECT_EQ(key.bytes[128 + i], expect_tail[i]) << "byte " << 128 + i;
    EXPECT_EQ(key.bytes[0], 0x00);  // colour icw stage 0 = 0x11000000, little-endian
    EXPECT_EQ(key.bytes[3], 0x11);
    EXPECT_EQ(key.bytes[32 + 4 * 7], 0x07);  // colour ocw stage 7 low byte
    EXPECT_EQ(key.bytes[64 + 4 * 2 + 3], 0x33);
    EXPECT_EQ(key.bytes[96 + 4 * 5], 0x05);
    EXPECT_EQ(key.stage_mode(0), 0xC4u & 0x1F);
}

TEST(PixelKey, DisabledAlphaTestAndFogAreZero) {
    Shadow written;
    written.set(0x033C, 0x0206);
    written.set(0x029C, 0x0801);
    Shadow plain;
    const PixelShaderKey disabled = key_of(written);
    EXPECT_EQ(disabled.word(kKeyAlphaFunc), 0u);
    EXPECT_EQ(disabled.word(kKeyFogMode), 0u);
    EXPECT_TRUE(pixel_shader_key_equal(disabled, key_of(plain)));

    // Enabled with a zero function or mode is the same key as disabled.
    plain.set(0x0300, 1);
    plain.set(0x02A4, 1);
    EXPECT_TRUE(pixel_shader_key_equal(key_of(plain), disabled));

    written.set(0x0300, 0x10000);
    written.set(0x02A4, 0x80000000);
    const PixelShaderKey enabled = key_of(written);
    EXPECT_EQ(enabled.word(kKeyAlphaFunc), 0x0206u);
    EXPECT_EQ(enabled.word(kKeyFogMode), 0x0801u);
}

TEST(PixelKey, SignedMaskOnlyForStagesWithATexture) {
    Shadow sh;
    for (uint32_t s = 0; s < 4; ++s) sh.set(0x1B14 + 64 * s, 0xF0000000);
    const uint8_t kinds[4] = {0, 1, 0, 7};
    const PixelShaderKey key = key_of(sh, kinds);
    EXPECT_EQ(key.signed_mask(0), 0);
    EXPECT_EQ(key.signed_mask(1), 0xF);
    EXPECT_EQ(key.signed_mask(2), 0);
    EXPECT_EQ(key.signed_mask(3), 0xF);
    EXPECT_EQ(key.sampler_kind(3), 7);
}

// Values that only reach the uniform block never change the key, so they never cost a new shader.
TEST(PixelKey, BlockOnlyStateKeepsTheKeyAndHash) {
    Shadow base;
    base.set(0x1E60, 2);
    const PixelShaderKey reference = key_of(base);
    const uint32_t block_only[] = {0x0A60, 0x0A64, 0x0A80, 0x1E20, 0x1E24, 0x02A8, 0x0340, 0x09C0, 0x09C8,
                                   0x1B28, 0x1B2C + 64, 0x1B38, 0x1B3C + 128, 0x181C, 0x1824};
    for (uint32_t offset : block_only) {
        Shadow sh;
        sh.set(0x1E60, 2);
        sh.set(offset, 0x3F8CCCCD);
        const PixelShaderKey key = key_of(sh);
        EXPECT_TRUE(pixel_shader_key_equal(key, reference)) << std::hex << offset;
        EXPECT_EQ(hash_pixel_shader_key(key), hash_pixel_shader_key(reference)) << std::hex << offset;
    }
}

// A reference FNV-1a 64, first checked against published vectors, then against the key hash.
uint64_t fnv1a(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

TEST(PixelKey, HashIsFnv1aOverTheBytesInOrder) {
    ASSERT_EQ(fnv1a(""), 0xcbf29ce484222325ull);
    ASSERT_EQ(fnv1a("a"), 0xaf63dc4c8601ec8cull);
    ASSERT_EQ(fnv1a("foobar"), 0x85944171f73967e8ull);

    std::mt19937 rng(31);
    PixelShaderKey key{};
    for (int round = 0; round < 20; ++round) {
        for (auto& b : key.bytes) b = uint8_t(rng());
        const uint64_t h = hash_pixel_shader_key(key);
        EXPECT_EQ(h, fnv1a({reinterpret_cast<const char*>(key.bytes), sizeof key.bytes}));
        // Any single changed byte makes another key.
        const size_t at = rng() % kPixelShaderKeySize;
        PixelShaderKey other = key;
        other.bytes[at] ^= uint8_t(1 + rng() % 255);
        EXPECT_FALSE(pixel_shader_key_equal(key, other)) << at;
        EXPECT_NE(hash_pixel_shader_key(other), h) << at;
        EXPECT_TRUE(pixel_shader_key_equal(key, PixelShaderKey(key)));
    }
    // The hash of the all-zero record, fixed: the name of its cache entry must not change between builds.
    const PixelShaderKey zero{};
    EXPECT_EQ(hash_pixel_shader_key(zero), fnv1a(std::string(kPixelShaderKeySize, '\0')));
}

// ---- the uniform block ----

struct Vec4 {
    float x, y, z, w;
};
void expect_vec(const float* got, Vec4 want, const char* what) {
    EXPECT_FLOAT_EQ(got[0], want.x) << what;
    EXPECT_FLOAT_EQ(got[1], want.y) << what;
    EXPECT_FLOAT_EQ(got[2], want.z) << what;
    EXPECT_FLOAT_EQ(got[3], want.w) << what;
}

PixelShaderConstants block_of(const Shadow& sh, const uint8_t kinds[4] = kTwoD, const uint32_t* widths = kNoSize,
                              const uint32_t* heights = kNoSize) {
    PixelShaderConstants block;
    std::memset(&block, 0x7F, sizeof block);  // every byte must be written
    fill_pixel_shader_constants(*sh.s, kinds, widths, heights, block);
    return block;
}

TEST(PixelBlock, ColourByteOrders) {
    Shadow sh;
    sh.set(0x0A60, 0x80FF4020);
    sh.set(0x0A80, 0x80FF4020);
    sh.set(0x1E20, 0x80FF4020);
    sh.set(0x1E24, 0x01020304);
    sh.set(0x02A8, 0x80FF4020);
    const PixelShaderConstants b = block_of(sh);
    const Vec4 argb{1.0f, 64 / 255.0f, 32 / 255.0f, 128 / 255.0f};
    expect_vec(b.c0[0], argb, "c0");
    expect_vec(b.c1[5], argb, "c1");
    expect_vec(b.fc0, argb, "fc0");
    expect_vec(b.fc1, {2 / 255.0f, 3 / 255.0f, 4 / 255.0f, 1 / 255.0f}, "fc1");
    expect_vec(b.fogColor, {32 / 255.0f, 64 / 255.0f, 1.0f, 128 / 255.0f}, "fogColor");
}

TEST(PixelBlock, PerStageFactorsFollowTheControlBits) {
    for (uint32_t control : {0x000u, 0x100u, 0x1000u, 0x1100u, 0x102u}) {
        Shadow sh;
        sh.set(0x1E60, control);
        for (uint32_t i = 0; i < 8; ++i) {
            sh.set(0x0A60 + 4 * i, 0xFF000000u | (i + 1) << 16);
            sh.set(0x0A80 + 4 * i, 0xFF000000u | (i + 1) << 8);
        }
        const PixelShaderConstants b = block_of(sh);
        for (uint32_t i = 0; i < 8; ++i) {
            const uint32_t i0 = control & 0x100 ? i : 0, i1 = control & 0x1000 ? i : 0;
            expect_vec(b.c0[i], {(i0 + 1) / 255.0f, 0, 0, 1}, "c0");
            expect_vec(b.c1[i], {0, (i1 + 1) / 255.0f, 0, 1}, "c1");
        }
    }
}

TEST(PixelBlock, TextureScaleOnlyForTexelAddressedStages) {
    Shadow sh;
    const uint8_t kinds[4] = {2, 1, 2, 0};
    const uint32_t widths[4] = {640, 640, 0, 640};
    const uint32_t heights[4] = {0, 480, 256, 480};
    const PixelShaderConstants b = block_of(sh, kinds, widths, heights);
    expect_vec(b.texSize[0], {1 / 640.0f, 1.0f, 0, 0}, "kind 2, height 0");
    expect_vec(b.texSize[1], {1, 1, 0, 0}, "kind 1");
    expect_vec(b.texSize[2], {1.0f, 1 / 256.0f, 0, 0}, "kind 2, width 0");
    expect_vec(b.texSize[3], {1, 1, 0, 0}, "kind 0");
}

TEST(PixelBlock, ScalarsAndFloatCopies) {
    Shadow sh;
    sh.set(0x0340, 0x180);
    sh.setf(0x09C0, 1.5f);
    sh.setf(0x09C4, -2.25f);
    sh.setf(0x09C8, 1e-30f);
    sh.setf(0x181C, 0.5f);
    sh.setf(0x1820, -0.0f);
    sh.setf(0x1824, 3.0f);
    for (uint32_t s = 0; s < 4; ++s) {
        for (uint32_t j = 0; j < 4; ++j) sh.setf(0x1B28 + 64 * s + 4 * j, float(10 * s + j) - 0.5f);
        sh.setf(0x1B38 + 64 * s, 2.0f + s);
        sh.setf(0x1B3C + 64 * s, -1.0f - s);
    }
    const PixelShaderConstants b = block_of(sh);
    expect_vec(b.alphaRef, {128 / 255.0f, 0, 0, 0}, "alphaRef");
    expect_vec(b.fogParams, {1.5f, -2.25f, 1e-30f, 0}, "fogParams");
    expect_vec(b.eyeVec, {0.5f, -0.0f, 3.0f, 0}, "eyeVec");
    EXPECT_TRUE(std::signbit(b.eyeVec[1]));
    for (uint32_t s = 0; s < 4; ++s) {
        expect_vec(b.bumpMat[s], {10.0f * s - 0.5f, 10.0f * s + 0.5f, 10.0f * s + 1.5f, 10.0f * s + 2.5f}, "bumpMat");
        expect_vec(b.bumpLum[s], {2.0f + s, -1.0f - s, 0, 0}, "bumpLum");
    }
    expect_vec(b.depthParams, {1, 0, 0, 0}, "depthParams");
}

// An empty shadow fills a block that is zero except the scales: nothing is left from before.
TEST(PixelBlock, UnnamedBytesAreZero) {
    Shadow sh;
    const PixelShaderConstants b = block_of(sh, kNone);
    PixelShaderConstants want;
    std::memset(&want, 0, sizeof want);
    for (auto& t : want.texSize) t[0] = t[1] = 1.0f;
    want.depthParams[0] = 1.0f;
    EXPECT_EQ(std::memcmp(&b, &want, sizeof b), 0);
}

}  // namespace
