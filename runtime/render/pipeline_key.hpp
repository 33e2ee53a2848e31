// The 96-byte pipeline key: the guest's fixed-function state that a Vulkan graphics pipeline bakes in,
// condensed by the draw, and also the record of "pipelines.list". Everything here is pure: it reads only
// its arguments, so the whole mapping from guest words to Vulkan state can be checked without a device.
#pragma once

#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>

#include "zr4rt/gpu_shadow.hpp"

namespace zr4rt::gpu::render {

inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// FNV-1a-64 of `length` bytes, continuing from `hash`.
uint64_t fnv1a64(const void* bytes, size_t length, uint64_t hash = kFnvOffsetBasis);

// Little-endian, no padding, in file order.
struct PipelineKey {
    uint64_t vertex_key;
    uint64_t pixel_hash;
    uint32_t topology;        // Vulkan: 0 point list, 1 line list, 3 triangle list
    uint32_t blend_enable;    // 0x0304
    uint32_t blend_source;    // 0x0344
    uint32_t blend_dest;      // 0x0348
    uint32_t blend_equation;  // 0x0350
    uint32_t colour_mask;     // 0x0358: alpha 24-31, red 16-23, green 8-15, blue 0-7
    uint32_t depth_test;      // 0x030C
    uint32_t depth_func;      // 0x0354
    uint32_t depth_write;     // 0x035C
    uint32_t has_depth;       // a depth surface is bound
    uint32_t stencil_test;    // 0x032C
    uint32_t stencil_func;    // 0x0364
    uint32_t stencil_fail;    // 0x0370
    uint32_t stencil_depth_fail;  // 0x0374
    uint32_t stencil_pass;    // 0x0378
    uint32_t cull_enable;     // 0x0308 != 0, unless culling is switched off
    uint32_t cull_face;       // 0x039C
    uint32_t front_face;      // 0x03A0, bit 0 inverted when the winding is flipped
    uint32_t depth_bias;      // 0x0338 != 0 with a depth surface
    uint32_t reserved;
};
static_assert(sizeof(PipelineKey) == 96);
inline constexpr size_t kPipelineKeySize = sizeof(PipelineKey);

// The diagnostic switches that change the key: ZR4_NO_CULL, ZR4_CULL_FLIP and ZR4_GPU_RAW (set = present).
struct KeySwitches {
    bool no_cull = false;
    bool cull_flip = false;
    bool raw = false;
};
// Reads the three switches now (the draw asks at every draw).
KeySwitches key_switches_from_environment();

// Fills every field of the key in table order, then applies the raw-mode overrides.
void fill_pipeline_key(PipelineKey& key, const MethodShadow& shadow, uint64_t vertex_key, uint64_t pixel_hash,
                       uint32_t topology, bool has_depth_target, const KeySwitches& switches);

// FNV-1a-64 of the 96 key bytes.
uint64_t pipeline_id(const PipelineKey& key);

// A topology a key may carry into Vulkan (0, 1 or 3); "pipelines.list" is outside data.
bool key_topology_valid(uint32_t topology);

VkBlendFactor blend_factor(uint32_t guest);
VkBlendOp blend_op(uint32_t guest);
VkStencilOp stencil_op(uint32_t guest);

// The fixed-function part of a pipeline as the key asks for it.
struct PipelineState {
    VkPrimitiveTopology topology;
    VkCullModeFlags cull_mode;
    VkFrontFace front_face;
    bool depth_bias;
    VkPipelineDepthStencilStateCreateInfo depth_stencil;
    VkPipelineColorBlendAttachmentState blend;
    VkFormat depth_attachment;
    VkFormat stencil_attachment;
};
PipelineState describe_pipeline(const PipelineKey& key, uint32_t depth_format);

}  // namespace zr4rt::gpu::render
