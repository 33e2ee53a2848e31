// Guest fixed-function words to the pipeline key, and the key to Vulkan state.
#include "render/pipeline_key.hpp"

#include <cstdlib>

namespace zr4rt::gpu::render {

// 64-bit FNV-1a: each byte is xored in, then the hash is multiplied by the prime. Passing an
// earlier result as the seed gives the same hash as hashing the joined bytes.
uint64_t fnv1a64(const void* bytes, size_t length, uint64_t hash) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < length; ++i) {
        hash ^= p[i];
        hash *= kFnvPrime;
    }
    return hash;
}

// Read from the environment on each call; any value, even an empty one, turns a switch on.
KeySwitches key_switches_from_environment() {
    KeySwitches s;
    s.no_cull = std::getenv("ZR4_NO_CULL") != nullptr;
    s.cull_flip = std::getenv("ZR4_CULL_FLIP") != nullptr;
    s.raw = std::getenv("ZR4_GPU_RAW") != nullptr;
    return s;
}

// Guest words are copied as they stand, so equal guest state gives byte-equal keys;
// describe_pipeline later turns them into Vulkan values.
void fill_pipeline_key(PipelineKey& key, const MethodShadow& m, uint64_t vertex_key, uint64_t pixel_hash,
                       uint32_t topology, bool has_depth_target, const KeySwitches& switches) {
    key.vertex_key = vertex_key;
    key.pixel_hash = pixel_hash;
    key.topology = topology;
    key.blend_enable = m.method(0x0304);
    key.blend_source = m.method(0x0344);
    key.blend_dest = m.method(0x0348);
    key.blend_equation = m.method(0x0350);
    key.colour_mask = m.method(0x0358);
    key.depth_test = m.method(0x030C);
    key.depth_func = m.method(0x0354);
    key.depth_write = m.method(0x035C);
    key.has_depth = has_depth_target ? 1 : 0;
    key.stencil_test = m.method(0x032C);
    key.stencil_func = m.method(0x0364);
    key.stencil_fail = m.method(0x0370);
    key.stencil_depth_fail = m.method(0x0374);
    key.stencil_pass = m.method(0x0378);
    // ZR4_NO_CULL forces culling off, whatever the guest sets.
    key.cull_enable = m.method(0x0308) != 0 && !switches.no_cull ? 1 : 0;
    key.cull_face = m.method(0x039C);
    // ZR4_CULL_FLIP toggles the low bit: 0x0900 becomes 0x0901, which describe_pipeline then reads
    // as counter-clockwise.
    key.front_face = m.method(0x03A0) ^ (switches.cull_flip ? 1u : 0u);
    // Depth bias is enabled only when there is a depth target to bias.
    key.depth_bias = m.method(0x0338) != 0 && has_depth_target ? 1 : 0;
    // Zeroed because pipeline_id hashes the whole key, this field included.
    key.reserved = 0;
    // The raw switch turns off culling, stencil, blending and depth testing and writes all four
    // channels.
    if (switches.raw) {
        key.cull_enable = 0;
        key.stencil_test = 0;
        key.blend_enable = 0;
        key.colour_mask = 0x01010101;
        key.depth_test = 0;
    }
}

// The id hashes the key's raw bytes, so every field must be set for equal states to hash equal.
uint64_t pipeline_id(const PipelineKey& key) { return fnv1a64(&key, sizeof key); }

// Only Vulkan's point list (0), line list (1) and triangle list (3) are accepted.
bool key_topology_valid(uint32_t topology) { return topology == 0 || topology == 1 || topology == 3; }

// Any guest value not listed maps to ONE.
VkBlendFactor blend_factor(uint32_t guest) {
    switch (guest) {
    case 0x0000: return VK_BLEND_FACTOR_ZERO;
    case 0x0300: return VK_BLEND_FACTOR_SRC_COLOR;
    case 0x0301: return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case 0x0302: return VK_BLEND_FACTOR_SRC_ALPHA;
    case 0x0303: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case 0x0304: return VK_BLEND_FACTOR_DST_ALPHA;
    case 0x0305: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case 0x0306: return VK_BLEND_FACTOR_DST_COLOR;
    case 0x0307: return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case 0x0308: return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;
    case 0x8001: return VK_BLEND_FACTOR_CONSTANT_COLOR;
    case 0x8002: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
    case 0x8003: return VK_BLEND_FACTOR_CONSTANT_ALPHA;
    case 0x8004: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA;
    default: return VK_BLEND_FACTOR_ONE;
    }
}

// Any equation not listed maps to ADD.
VkBlendOp blend_op(uint32_t guest) {
    switch (guest) {
    case 0x8007: return VK_BLEND_OP_MIN;
    case 0x8008: return VK_BLEND_OP_MAX;
    case 0x800A: return VK_BLEND_OP_SUBTRACT;
    case 0x800B: return VK_BLEND_OP_REVERSE_SUBTRACT;
    default: return VK_BLEND_OP_ADD;
    }
}

// Any operation not listed keeps the stencil value.
VkStencilOp stencil_op(uint32_t guest) {
    switch (guest) {
    case 0x0000: return VK_STENCIL_OP_ZERO;
    case 0x1E01: return VK_STENCIL_OP_REPLACE;
    case 0x1E02: return VK_STENCIL_OP_INCREMENT_AND_CLAMP;
    case 0x1E03: return VK_STENCIL_OP_DECREMENT_AND_CLAMP;
    case 0x150A: return VK_STENCIL_OP_INVERT;
    case 0x8507: return VK_STENCIL_OP_INCREMENT_AND_WRAP;
    case 0x8508: return VK_STENCIL_OP_DECREMENT_AND_WRAP;
    default: return VK_STENCIL_OP_KEEP;
    }
}

PipelineState describe_pipeline(const PipelineKey& key, uint32_t depth_format) {
    PipelineState s{};
    // The key's topology is already a Vulkan value and is cast directly.
    s.topology = VkPrimitiveTopology(key.topology);
    // A cull face of 0x0404 culls front faces, 0x0408 culls both, and any other value culls back
    // faces.
    if (key.cull_enable == 0) s.cull_mode = VK_CULL_MODE_NONE;
    else if (key.cull_face == 0x0404) s.cull_mode = VK_CULL_MODE_FRONT_BIT;
    else if (key.cull_face == 0x0408) s.cull_mode = VK_CULL_MODE_FRONT_AND_BACK;
    else s.cull_mode = VK_CULL_MODE_BACK_BIT;
    // Only 0x0900 is clockwise; every other value is counter-clockwise.
    s.front_face = key.front_face == 0x0900 ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE;
    s.depth_bias = key.depth_bias == 1;

    VkPipelineDepthStencilStateCreateInfo& ds = s.depth_stencil;
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    // Without a depth target, the depth and stencil tests stay off, the compare op stays NEVER and
    // both attachment formats are UNDEFINED.
    ds.depthCompareOp = VK_COMPARE_OP_NEVER;
    if (key.has_depth) {
        ds.depthTestEnable = key.depth_test != 0;
        // Depth writes need the test to be on as well as the write word.
        ds.depthWriteEnable = key.depth_test != 0 && key.depth_write != 0;
        // The low three bits of the guest word are taken as the Vulkan compare op: a word of
        // 0x0203 gives 3, LESS_OR_EQUAL.
        ds.depthCompareOp = VkCompareOp(key.depth_func & 7);
        ds.stencilTestEnable = key.stencil_test != 0;
        VkStencilOpState face{};
        face.failOp = stencil_op(key.stencil_fail);
        face.passOp = stencil_op(key.stencil_pass);
        face.depthFailOp = stencil_op(key.stencil_depth_fail);
        face.compareOp = VkCompareOp(key.stencil_func & 7);
        // Both faces share one stencil state.
        ds.front = face;
        ds.back = face;
        // One format serves both the depth and the stencil attachment.
        s.depth_attachment = VkFormat(depth_format);
        s.stencil_attachment = VkFormat(depth_format);
    } else {
        s.depth_attachment = VK_FORMAT_UNDEFINED;
        s.stencil_attachment = VK_FORMAT_UNDEFINED;
    }

    VkPipelineColorBlendAttachmentState& b = s.blend;
    b.blendEnable = key.blend_enable != 0;
    // Colour and alpha share one pair of factors and one operation.
    b.srcColorBlendFactor = b.srcAlphaBlendFactor = blend_factor(key.blend_source);
    b.dstColorBlendFactor = b.dstAlphaBlendFactor = blend_factor(key.blend_dest);
    b.colorBlendOp = b.alphaBlendOp = blend_op(key.blend_equation);
    // A channel is written when its byte of the mask is nonzero; alpha is the top byte, then red,
    // green and blue, so 0x01010101 writes all four.
    b.colorWriteMask = ((key.colour_mask >> 16) & 0xFF ? VK_COLOR_COMPONENT_R_BIT : 0) |
                       ((key.colour_mask >> 8) & 0xFF ? VK_COLOR_COMPONENT_G_BIT : 0) |
                       (key.colour_mask & 0xFF ? VK_COLOR_COMPONENT_B_BIT : 0) |
                       ((key.colour_mask >> 24) & 0xFF ? VK_COLOR_COMPONENT_A_BIT : 0);
    return s;
}

}  // namespace zr4rt::gpu::render
