// The parts of a draw that are pure arithmetic over guest words: surface size, vertex-program key, sampler
// key and sampler state, and the viewport and scissor rectangle. Kept apart from the recording so every
// mapping from guest words to Vulkan state can be checked without a device.
#pragma once

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <string>

#include "render/renderer.hpp"
#include "render/texture_binding.hpp"
#include "zr4rt/gpu_pixel.hpp"
#include "zr4rt/gpu_shadow.hpp"

namespace zr4rt::gpu::render {

struct SurfaceSize {
    uint32_t width = 0;   // guest pixels after the anti-aliasing doubling
    uint32_t height = 0;
    float depth_max = 16777215.0f;
};

// From the surface clip (0x0200, 0x0204) and format (0x0208) words.
SurfaceSize draw_surface_size(const MethodShadow& shadow);

// The vertex program's key from `start`: the program's slots through its end instruction, each hashed on
// its own and folded in, so the same program started at two different slots keys the same.
uint64_t vertex_program_key(const MethodShadow& shadow, uint32_t start);

// One sampler key per combination of level count, filters and address modes. The address word keeps bits
// 0-3, 8-11 and 16-19; the minification filter (8 bits) sits in bits 20-27 and the magnification filter in
// 12-15 so that neither overlaps the address modes; bits 28-31 hold the level count, at most 15.
uint32_t sampler_key(uint32_t levels, uint32_t address_word, uint32_t filter_word);

// Player overrides for mip-mapped linear minification, fixed for the run.
struct SamplerOverrides {
    int32_t filter_mode = 0;  // 0 the game's own, 1 bilinear, 2 trilinear
    float lod_bias = 0.0f;
    float max_anisotropy = 1.0f;
};
// The sampler that the key asks for.
VkSamplerCreateInfo sampler_info(uint32_t key, const SamplerOverrides& overrides);

// The renderer's sampler for a key, made on first use and kept for the run. A key whose sampler cannot be
// made is remembered as failed and served by a default sampler (linear, repeat, no mip levels) made with
// the first sampler, so no draw ever binds an empty sampler; null only when not even that one exists.
VkSampler get_sampler(uint32_t key);

inline constexpr uint32_t kVsBlockBytes = 3088;  // c[192] and surf
inline constexpr uint32_t kPsBlockBytes = 560;   // 35 vec4

// Places the two uniform blocks of a draw in the ring after what is used, each on `alignment`; false when
// either does not fit (or the ring has no host pointer): the draw is skipped, never flushed for uniforms.
bool carve_uniform_blocks(BufferRecord& ring, uint64_t alignment, uint64_t& vs_offset, uint64_t& ps_offset);

// "c%d=(%g %g %g %g)" of one vertex-program constant, for the draw log.
std::string format_constant(const MethodShadow& shadow, int index);

// The draw's pixel-shader key: built from the shadow and the stages' sampler kinds, with one signed-channel
// byte per stage (the low byte of its signed mask when it has an image, else 0).
void draw_pixel_shader_key(const MethodShadow& shadow, const StageTexture stages[4], PixelShaderKey& key);
// The draw's `PS` block: built from the shadow and the stages, then `texSize` scaled by each stage's
// coordinate scale and `depthParams`.x set to the depth maximum.
void draw_pixel_constants(const MethodShadow& shadow, const StageTexture stages[4], float depth_max,
                          PixelShaderConstants& block);

// Viewport and scissor for a bound colour surface of scaled size (surface_width, surface_height).
struct ViewScissor {
    VkViewport viewport;
    VkRect2D scissor;
};
ViewScissor viewport_scissor(const MethodShadow& shadow, float scale, uint32_t surface_width, uint32_t surface_height);
// Records the draw's viewport and scissor on draw_commands for the bound colour target.
void set_viewport_scissor(const MethodShadow& shadow);

}  // namespace zr4rt::gpu::render
