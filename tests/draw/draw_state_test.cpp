// The pure parts of a draw: surface size, vertex-program key, sampler key and state, viewport and scissor.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "render/draw_state.hpp"
#include "render/pipeline_key.hpp"

using namespace zr4rt::gpu;
using namespace zr4rt::gpu::render;

namespace {

std::unique_ptr<MethodShadow> blank() {
    auto s = std::make_unique<MethodShadow>();
    std::memset(s->method_data, 0, sizeof s->method_data);
    std::memset(s->program, 0, sizeof s->program);
    return s;
}
void set(MethodShadow& s, uint32_t method, uint32_t value) { s.method_data[method / 4] = value; }

}  // namespace

TEST(DrawState, SurfaceSize) {
    struct Case { uint32_t clip_x, clip_y, format, w, h; float depth; };
    const Case cases[] = {
        {640u << 16, 480u << 16, 0x0000, 640, 480, 16777215.0f},
        {640u << 16, 480u << 16, 0x1000, 1280, 480, 16777215.0f},
        {640u << 16, 480u << 16, 0x2010, 1280, 960, 65535.0f},
        {630u << 16 | 10, 470u << 16 | 10, 0x0020, 640, 480, 16777215.0f},
    };
    for (const Case& c : cases) {
        auto s = blank();
        set(*s, 0x0200, c.clip_x), set(*s, 0x0204, c.clip_y), set(*s, 0x0208, c.format);
        const SurfaceSize z = draw_surface_size(*s);
        EXPECT_EQ(z.width, c.w) << std::hex << c.format;
        EXPECT_EQ(z.height, c.h) << std::hex << c.format;
        EXPECT_EQ(z.depth_max, c.depth) << std::hex << c.format;
    }
}

TEST(DrawState, VertexProgramKey) {
    auto s = blank();
    const uint32_t program[12] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 1};  // three slots, the last ends
    std::memcpy(s->program + 4 * 10, program, sizeof program);
    std::memcpy(s->program + 4 * 100, program, sizeof program);
    s->program[4 * 13] = 0xDEAD;   // after the end: not part of the program
    s->program[4 * 103] = 0xBEEF;
    const uint64_t at10 = vertex_program_key(*s, 10);
    EXPECT_EQ(at10, vertex_program_key(*s, 100));  // the same program at two slots
    uint64_t want = kFnvOffsetBasis;
    for (int slot = 0; slot < 3; ++slot) want = want * 31 ^ fnv1a64(program + 4 * slot, 16);
    EXPECT_EQ(at10, want);
    EXPECT_NE(vertex_program_key(*s, 11), at10);
    EXPECT_EQ(vertex_program_key(*s, 136), kFnvOffsetBasis);
    EXPECT_EQ(vertex_program_key(*s, 1000), kFnvOffsetBasis);
    // Start 135 without an end flag: keyed by that one slot.
    s->program[4 * 135] = 77;
    EXPECT_EQ(vertex_program_key(*s, 135), kFnvOffsetBasis * 31 ^ fnv1a64(s->program + 4 * 135, 16));
}

// Every minification filter, magnification filter and address mode of one axis gives its own key; in
// particular a filter of 16 or more no longer lands on the address-mode bits.
TEST(DrawState, SamplerKeysDoNotCollide) {
    std::set<uint32_t> keys;
    size_t made = 0;
    for (uint32_t min = 0; min < 256; ++min)
        for (uint32_t mag = 0; mag < 16; mag += 5)
            for (uint32_t v = 0; v < 16; v += 3)
                for (uint32_t levels : {1u, 9u}) {
                    keys.insert(sampler_key(levels, v << 8 | 1 | 2u << 16, min << 16 | mag << 24)), ++made;
                }
    EXPECT_EQ(keys.size(), made);
    EXPECT_NE(sampler_key(1, 0x100, 0x10 << 16), sampler_key(1, 0, 0x10 << 16));
    EXPECT_EQ(sampler_key(40, 0xFFFFFFFF, 0) >> 28, 15u);  // level count capped
    EXPECT_EQ(sampler_key(1, 0xFFFFFFFF, 0) & 0x000F0F0Fu, 0x000F0F0Fu);
}

TEST(DrawState, SamplerState) {
    struct Case {
        const char* name; uint32_t levels, address, min, mag; SamplerOverrides over;
        VkFilter want_mag, want_min; VkSamplerMipmapMode mip; float max_lod, bias; bool aniso;
    };
    const SamplerOverrides none{}, bilinear{1, 0.5f, 8.0f}, trilinear{2, -1.0f, 1.0f};
    const auto N = VK_FILTER_NEAREST, L = VK_FILTER_LINEAR;
    const auto MN = VK_SAMPLER_MIPMAP_MODE_NEAREST, ML = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    const Case cases[] = {
        {"nearest both", 1, 0x10101, 1, 1, none, N, N, MN, 0, 0, false},
        {"linear both", 1, 0x10101, 2, 2, none, L, L, MN, 0, 0, false},
        {"nearest mip nearest", 4, 0x10101, 3, 2, none, L, N, MN, 4, 0, false},
        {"nearest mip linear", 4, 0x10101, 5, 2, bilinear, L, N, ML, 4, 0, false},  // not linear: no override
        {"min 6, one level", 1, 0x10101, 6, 2, bilinear, L, L, ML, 1, 0, false},
        {"min 6, bilinear", 4, 0x10101, 6, 2, bilinear, L, L, MN, 4, 0.5f, true},
        {"min 4, trilinear", 4, 0x10101, 4, 2, trilinear, L, L, ML, 4, -1.0f, false},
        {"min 7, game's own", 4, 0x10101, 7, 2, none, L, L, MN, 4, 0, false},
    };
    for (const Case& c : cases) {
        const VkSamplerCreateInfo i = sampler_info(sampler_key(c.levels, c.address, c.min << 16 | c.mag << 24), c.over);
        EXPECT_EQ(i.magFilter, c.want_mag) << c.name;
        EXPECT_EQ(i.minFilter, c.want_min) << c.name;
        EXPECT_EQ(i.mipmapMode, c.mip) << c.name;
        EXPECT_EQ(i.maxLod, c.max_lod) << c.name;
        EXPECT_EQ(i.mipLodBias, c.bias) << c.name;
        EXPECT_EQ(bool(i.anisotropyEnable), c.aniso) << c.name;
        if (c.aniso) EXPECT_EQ(i.maxAnisotropy, 8.0f) << c.name;
        EXPECT_EQ(i.borderColor, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK);
    }
    // Address modes 1-4 are repeat, mirrored repeat, clamp to edge, clamp to border; others clamp to edge.
    const VkSamplerAddressMode modes[6] = {VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_REPEAT,
                                           VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                                           VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE};
    for (uint32_t m = 0; m < 6; ++m) {
        const VkSamplerCreateInfo i = sampler_info(sampler_key(1, m | ((m + 1) % 6) << 8 | ((m + 2) % 6) << 16, 0), none);
        EXPECT_EQ(i.addressModeU, modes[m]) << m;
        EXPECT_EQ(i.addressModeV, modes[(m + 1) % 6]) << m;
        EXPECT_EQ(i.addressModeW, modes[(m + 2) % 6]) << m;
    }
}

TEST(DrawState, ViewportAndScissor) {
    struct Case { const char* name; uint32_t x1, x2, y1, y2; float scale; uint32_t sw, sh; int ox, oy; uint32_t ew, eh; };
    const Case cases[] = {
        {"x2 below x1: whole surface", 10, 9, 0, 479, 2, 1280, 960, 0, 0, 1280, 960},
        {"full width at scale 2", 0, 639, 0, 479, 2, 1280, 960, 0, 0, 1280, 960},
        {"inner rectangle at scale 1.5", 10, 19, 4, 7, 1.5f, 960, 720, 15, 6, 15, 6},
        {"clipped to the surface", 600, 700, 0, 479, 1, 640, 480, 600, 0, 40, 480},
        {"beyond the surface: at least 1", 700, 800, 0, 10, 1, 640, 480, 700, 0, 1, 11},
    };
    for (const Case& c : cases) {
        auto s = blank();
        set(*s, 0x02C0, c.x1 | c.x2 << 16), set(*s, 0x02E0, c.y1 | c.y2 << 16);
        const ViewScissor v = viewport_scissor(*s, c.scale, c.sw, c.sh);
        EXPECT_EQ(v.viewport.width, float(c.sw)) << c.name;
        EXPECT_EQ(v.viewport.height, float(c.sh)) << c.name;
        EXPECT_EQ(v.viewport.maxDepth, 1.0f) << c.name;
        EXPECT_EQ(v.scissor.offset.x, c.ox) << c.name;
        EXPECT_EQ(v.scissor.offset.y, c.oy) << c.name;
        EXPECT_EQ(v.scissor.extent.width, c.ew) << c.name;
        EXPECT_EQ(v.scissor.extent.height, c.eh) << c.name;
    }
}

// Uniform blocks: each on the alignment; what does not fit skips the draw and the ring keeps what fitted.
TEST(DrawState, UniformBlocks) {
    struct Case { uint64_t size, used, align; bool ok; uint64_t vs, ps, used_after; };
    const Case cases[] = {
        {65536, 0, 256, true, 0, 3328, 3888},
        {65536, 5, 256, true, 256, 3584, 4144},
        {65536, 100, 64, true, 128, 3264, 3824},
        {3328 + 560, 0, 256, true, 0, 3328, 3888},           // exactly full
        {3328 + 559, 0, 256, false, 0, 3328, 3088},          // the VS block stays placed
        {3000, 0, 256, false, 0, 0, 560},                    // no VS block; the PS block at its offset
        {1000, 700, 256, false, 768, 768, 700},
    };
    std::vector<uint8_t> bytes(1);
    for (const Case& c : cases) {
        BufferRecord ring;
        ring.mapped = bytes.data(), ring.size = c.size, ring.used = c.used;
        uint64_t vs = 1, ps = 1;
        EXPECT_EQ(carve_uniform_blocks(ring, c.align, vs, ps), c.ok) << c.size << " " << c.used;
        EXPECT_EQ(vs, c.vs) << c.size << " " << c.used;
        EXPECT_EQ(ps, c.ps) << c.size << " " << c.used;
        EXPECT_EQ(ring.used, c.used_after) << c.size << " " << c.used;
    }
    BufferRecord unmapped;
    unmapped.size = 1 << 20;
    uint64_t vs, ps;
    EXPECT_FALSE(carve_uniform_blocks(unmapped, 256, vs, ps));

    auto s = blank();
    const float c5[4] = {1.5f, -2, 0, 1e-7f};
    std::memcpy(s->constants + 20, c5, 16);
    EXPECT_EQ(format_constant(*s, 5), "c5=(1.5 -2 0 1e-07)");
}

// The pixel-shader key takes each stage's signed channels only when the stage has an image; the PS block's
// texture sizes carry the stages' coordinate scales and its depth scale the depth maximum.
TEST(DrawState, PixelShaderInputs) {
    auto s = blank();
    ImageRecord image;
    StageTexture stages[4];
    stages[0] = {&image, 2, 64, 32, 0.5f, 0.25f, 0x9, 0};   // linear, signed alpha and blue, sampling a surface
    stages[1] = {nullptr, 0, 0, 0, 1, 1, 0xF, 0};           // empty: its signed mask is dropped
    stages[2] = {&image, 1, 16, 16, 1, 1, 0x2, 0};
    PixelShaderKey key;
    draw_pixel_shader_key(*s, stages, key);
    EXPECT_EQ(key.signed_mask(0), 0x9);
    EXPECT_EQ(key.signed_mask(1), 0);
    EXPECT_EQ(key.signed_mask(2), 0x2);
    EXPECT_EQ(key.sampler_kind(0), 2);
    EXPECT_EQ(key.sampler_kind(1), 0);

    PixelShaderConstants ps;
    draw_pixel_constants(*s, stages, 65535.0f, ps);
    EXPECT_EQ(ps.depthParams[0], 65535.0f);
    PixelShaderConstants plain;
    uint8_t kinds[4] = {2, 0, 1, 0};
    uint32_t w[4] = {64, 0, 16, 0}, h[4] = {32, 0, 16, 0};
    fill_pixel_shader_constants(*s, kinds, w, h, plain);
    EXPECT_EQ(ps.texSize[0][0], plain.texSize[0][0] * 0.5f);
    EXPECT_EQ(ps.texSize[0][1], plain.texSize[0][1] * 0.25f);
    EXPECT_EQ(ps.texSize[2][0], plain.texSize[2][0]);
    EXPECT_NE(plain.texSize[0][0], 0.0f);  // the linear stage has a size to scale
}
