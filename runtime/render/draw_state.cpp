/*
 * Turns guest method words into plain values for one draw: the surface size and depth range, a
 * hash key for the vertex program, a packed sampler key and the sampler it decodes to, the two
 * uniform-block offsets in the vertex ring, the pixel-shader key and constants, and the viewport
 * and scissor. sampler_key packs the key and sampler_info unpacks it, so the two must keep the
 * same bit layout. carve_uniform_blocks changes only the ring's used mark; the offsets it returns
 * are where draw writes the blocks.
 */
#include "render/draw_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "render/pipeline_key.hpp"

namespace zr4rt::gpu::render {

SurfaceSize draw_surface_size(const MethodShadow& shadow) {
    const uint32_t cx = shadow.method(0x0200), cy = shadow.method(0x0204), format = shadow.method(0x0208);
    SurfaceSize s;
    // The width is the sum of the clip word's two 16-bit halves: cx = 0x02800000 gives 0 + 640 =
    // 640.
    s.width = (cx & 0xFFFF) + (cx >> 16);
    s.height = (cy & 0xFFFF) + (cy >> 16);
    // An anti-aliasing field of 0 keeps the size, 2 doubles both axes, and any other nonzero value
    // doubles only the width.
    const uint32_t aa = (format >> 12) & 0xF;
    if (aa != 0) s.width *= 2;
    if (aa == 2) s.height *= 2;
    // A depth format field of 1 gives the 16-bit maximum; every other value gives the 24-bit one.
    s.depth_max = ((format >> 4) & 0xF) == 1 ? 65535.0f : 16777215.0f;
    return s;
}

uint64_t vertex_program_key(const MethodShadow& shadow, uint32_t start) {
    uint64_t key = kFnvOffsetBasis;
    // The walk stops at the first slot whose fourth word has bit 0 set; a program without that bit
    // is hashed through the last program slot.
    for (uint32_t slot = start; slot < kProgramSlots; ++slot) {
        const uint32_t* words = shadow.program + 4 * slot;
        // Each 16-byte slot is hashed on its own and folded in with multiply-by-31 and xor, so the
        // key follows slot contents and order but not start.
        key = key * 31 ^ fnv1a64(words, 16);
        if (words[3] & 1) break;
    }
    return key;
}

uint32_t sampler_key(uint32_t levels, uint32_t address_word, uint32_t filter_word) {
    const uint32_t min_filter = (filter_word >> 16) & 0xFF, mag_filter = (filter_word >> 24) & 0xF;
    // Level counts above 15 are clamped to fit the top four bits: levels 9, min filter 6, mag
    // filter 2 and address word 0x00030101 give 0x90632101.
    return std::min(levels, 15u) << 28 | min_filter << 20 | mag_filter << 12 | (address_word & 0x000F0F0Fu);
}

VkSamplerCreateInfo sampler_info(uint32_t key, const SamplerOverrides& overrides) {
    const uint32_t levels = key >> 28, min_filter = (key >> 20) & 0xFF, mag_filter = (key >> 12) & 0xF;
    auto address = [](uint32_t m) {
        // Guest modes 1 to 4 map to Vulkan modes 0 to 3 (repeat, mirrored repeat, clamp to edge,
        // clamp to border); any other value clamps to edge.
        return m >= 1 && m <= 4 ? VkSamplerAddressMode(m - 1) : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    };
    // Minification values 1, 3 and 5 sample nearest within a level; 5 and 6 blend between levels.
    const bool min_nearest = min_filter == 1 || min_filter == 3 || min_filter == 5;
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = mag_filter == 1 ? VK_FILTER_NEAREST : VK_FILTER_LINEAR;
    info.minFilter = min_nearest ? VK_FILTER_NEAREST : VK_FILTER_LINEAR;
    info.mipmapMode = min_filter == 5 || min_filter == 6 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = address(key & 0xF);
    info.addressModeV = address((key >> 8) & 0xF);
    info.addressModeW = address((key >> 16) & 0xF);
    info.mipLodBias = 0.0f;
    info.anisotropyEnable = VK_FALSE;
    info.maxAnisotropy = 1.0f;
    info.compareEnable = VK_FALSE;
    info.compareOp = VK_COMPARE_OP_NEVER;
    info.minLod = 0.0f;
    // Filter values above 2 allow mip levels up to the key's count; 0 to 2 sample level 0 only.
    info.maxLod = min_filter > 2 ? float(levels) : 0.0f;
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    info.unnormalizedCoordinates = VK_FALSE;
    // The player's filtering applies only where the game itself filters linearly between mip levels.
    if (levels > 1 && min_filter > 2 && !min_nearest) {
        if (overrides.filter_mode == 2) info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
        else if (overrides.filter_mode == 1) info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        info.mipLodBias = overrides.lod_bias;
        if (overrides.max_anisotropy > 1.0f) {
            info.anisotropyEnable = VK_TRUE;
            info.maxAnisotropy = overrides.max_anisotropy;
        }
    }
    return info;
}

bool carve_uniform_blocks(BufferRecord& ring, uint64_t alignment, uint64_t& vs_offset, uint64_t& ps_offset) {
    // A zero alignment counts as 1, so the rounding never divides by zero. With used at 1000 and
    // alignment 256, the vertex block goes at 1024 and the pixel block at 1024 + 3088 rounded up,
    // which is 4352.
    const uint64_t a = alignment ? alignment : 1;
    auto align = [a](uint64_t v) { return (v + a - 1) / a * a; };
    vs_offset = align(ring.used);
    const bool vs_fits = vs_offset + kVsBlockBytes <= ring.size;
    if (vs_fits) ring.used = vs_offset + kVsBlockBytes;
    // If the vertex block did not fit, used stays where it was and the pixel block is only tested
    // at the same offset, for the result.
    ps_offset = vs_fits ? align(ring.used) : vs_offset;
    const bool ps_fits = ps_offset + kPsBlockBytes <= ring.size;
    if (ps_fits) ring.used = ps_offset + kPsBlockBytes;
    return vs_fits && ps_fits && ring.mapped;
}

std::string format_constant(const MethodShadow& shadow, int index) {
    // An index outside the constant range gives an empty string and nothing is read.
    if (index < 0 || index >= int(kConstantCount)) return {};
    float c[4];
    std::memcpy(c, shadow.constants + 4 * index, sizeof c);
    char text[160];
    snprintf(text, sizeof text, "c%d=(%g %g %g %g)", index, double(c[0]), double(c[1]), double(c[2]), double(c[3]));
    return text;
}

void draw_pixel_shader_key(const MethodShadow& shadow, const StageTexture stages[4], PixelShaderKey& key) {
    uint8_t kinds[4];
    // A stage without an image gives kind 0 here and a signed byte of 0 below, so whatever stale
    // data its record holds does not change the key.
    for (int i = 0; i < 4; ++i) kinds[i] = uint8_t(stages[i].image ? stages[i].kind : 0);
    build_pixel_shader_key(key, shadow, kinds);
    for (int i = 0; i < 4; ++i) key.bytes[kKeySignedMask + i] = uint8_t(stages[i].image ? stages[i].signed_mask : 0);
}

void draw_pixel_constants(const MethodShadow& shadow, const StageTexture stages[4], float depth_max,
                          PixelShaderConstants& block) {
    uint8_t kinds[4];
    uint32_t widths[4], heights[4];
    for (int i = 0; i < 4; ++i) {
        kinds[i] = uint8_t(stages[i].image ? stages[i].kind : 0);
        widths[i] = stages[i].width, heights[i] = stages[i].height;
    }
    fill_pixel_shader_constants(shadow, kinds, widths, heights, block);
    block.depthParams[0] = depth_max;
    for (int i = 0; i < 4; ++i) {
        // The texture sizes written by fill_pixel_shader_constants are multiplied by each stage's
        // coordinate scale after the fill.
        block.texSize[i][0] *= stages[i].scale_x;
        block.texSize[i][1] *= stages[i].scale_y;
    }
}

ViewScissor viewport_scissor(const MethodShadow& shadow, float scale, uint32_t surface_width, uint32_t surface_height) {
    ViewScissor v{};
    v.viewport = {0.0f, 0.0f, float(surface_width), float(surface_height), 0.0f, 1.0f};
    const uint32_t h = shadow.method(0x02C0), vw = shadow.method(0x02E0);
    int64_t x1 = h & 0xFFF, x2 = (h >> 16) & 0xFFF, y1 = vw & 0xFFF, y2 = (vw >> 16) & 0xFFF;
    // An inverted guest rectangle turns into an 8192-square scissor, which no longer clips;
    // otherwise adding one makes the inclusive right and bottom edges exclusive.
    if (x2 < x1 || y2 < y1) x1 = y1 = 0, x2 = y2 = 8192;
    else ++x2, ++y2;
    // Guest pixels are scaled and truncated, and the far edge is clamped to the surface. The
    // extent is kept at least 1, so the scissor is never empty. For example, x from 0 to 639 at
    // scale 1.5 gives 0 to 960.
    auto scaled = [scale](int64_t v) { return int64_t(std::trunc(double(v) * scale)); };
    const int64_t sx1 = scaled(x1), sy1 = scaled(y1);
    const int64_t sx2 = std::min<int64_t>(surface_width, scaled(x2)), sy2 = std::min<int64_t>(surface_height, scaled(y2));
    v.scissor.offset = {int32_t(sx1), int32_t(sy1)};
    v.scissor.extent = {uint32_t(std::max<int64_t>(1, sx2 - sx1)), uint32_t(std::max<int64_t>(1, sy2 - sy1))};
    return v;
}

}  // namespace zr4rt::gpu::render
