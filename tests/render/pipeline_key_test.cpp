// The pipeline key without a device: guest words into the 96 bytes (with the three diagnostic switches)
// and the 96 bytes into Vulkan state.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "render/pipeline_key.hpp"
#include "zr4rt/gpu_shadow.hpp"

using namespace zr4rt::gpu::render;
using zr4rt::gpu::MethodShadow;

namespace {

// Returns a zeroed shadow with the given words set. Method numbers are byte offsets, so method / 4
// is the word index; for example, 0x0304 lands in word 0xC1. A method listed twice keeps its later
// value.
std::unique_ptr<MethodShadow> shadow_with(std::initializer_list<std::pair<uint32_t, uint32_t>> words) {
    auto m = std::make_unique<MethodShadow>();
    std::memset(m->method_data, 0, sizeof m->method_data);
    for (auto [method, value] : words) m->method_data[method / 4] = value;
    return m;
}

// A minimal key: topology 3, one of the three that key_topology_valid accepts, with a depth target
// and every other field zero.
PipelineKey depth_key() {
    PipelineKey k{};
    k.topology = 3;
    k.has_depth = 1;
    return k;
}

}  // namespace

TEST(PipelineKey, FieldsComeFromTheirMethodsInFileOrder) {
    const auto m = shadow_with({{0x0304, 1},      {0x0344, 0x0302}, {0x0348, 0x0303}, {0x0350, 0x8006},
                                {0x0358, 0x01000101}, {0x030C, 1},  {0x0354, 0x0203}, {0x035C, 1},
                                {0x032C, 1},      {0x0364, 0x0207}, {0x0370, 0x1E01}, {0x0374, 0x1E02},
                                {0x0378, 0x1E03}, {0x0308, 1},      {0x039C, 0x0405}, {0x03A0, 0x0901},
                                {0x0338, 1}});
    PipelineKey k;
    // Any byte that fill_pipeline_key leaves alone stays 0xAB and breaks the comparisons below,
    // including the final word, which is expected to be 0.
    std::memset(&k, 0xAB, sizeof k);  // every byte must be written
    fill_pipeline_key(k, *m, 0x1122334455667788ull, 0x99AABBCCDDEEFF00ull, 3, true, {});
    const uint32_t expected[20] = {3,      1,      0x0302, 0x0303, 0x8006, 0x01000101, 1, 0x0203, 1, 1,
                                   1, 0x0207, 0x1E01, 0x1E02, 0x1E03, 1,          0x0405, 0x0901, 1, 0};
    uint8_t bytes[96];
    std::memcpy(bytes, &k, 96);
    // Bytes 0 to 7 are the vertex key and bytes 8 to 15 the pixel hash, both little-endian. So
    // byte 0 is 0x88, the low byte of the first key, and byte 15 is 0x99, the high byte of the
    // second.
    EXPECT_EQ(bytes[0], 0x88);  // little-endian vertex key first
    EXPECT_EQ(bytes[15], 0x99);
    for (int i = 0; i < 20; ++i) {
        uint32_t word;
        // The 20 words follow at offsets 16 to 92. memcpy reads each one without relying on the
        // key's field types or alignment.
        std::memcpy(&word, bytes + 16 + 4 * i, 4);
        EXPECT_EQ(word, expected[i]) << "offset " << 16 + 4 * i;
    }
    // The id hashes all 96 bytes, so a byte left unwritten would change it from run to run.
    EXPECT_EQ(pipeline_id(k), fnv1a64(bytes, 96));
}

TEST(PipelineKey, Switches) {
    const auto m = shadow_with({{0x0304, 1}, {0x0358, 0}, {0x030C, 1}, {0x032C, 1}, {0x0308, 1},
                                {0x03A0, 0x0900}, {0x0338, 1}});
    // KeySwitches is given in the order no_cull, cull_flip, raw. The remaining columns are the
    // fields expected after filling.
    struct Case { KeySwitches s; bool depth_target; uint32_t cull, front, blend, mask, depth_test, stencil, bias; };
    // With the shadow's words, the first row is the baseline. The rows below show what each switch
    // changes: raw clears blend, depth and stencil tests and sets the mask to 0x01010101, but
    // keeps the bias. The flip still applies when all three switches are set.
    const Case cases[] = {
        {{}, true, 1, 0x0900, 1, 0, 1, 1, 1},
        {{}, false, 1, 0x0900, 1, 0, 1, 1, 0},                         // depth bias needs a depth surface
        {{true, false, false}, true, 0, 0x0900, 1, 0, 1, 1, 1},        // ZR4_NO_CULL
        {{false, true, false}, true, 1, 0x0901, 1, 0, 1, 1, 1},        // ZR4_CULL_FLIP
        {{false, false, true}, true, 0, 0x0900, 0, 0x01010101, 0, 0, 1},  // ZR4_GPU_RAW
        {{true, true, true}, true, 0, 0x0901, 0, 0x01010101, 0, 0, 1},
    };
    for (const Case& c : cases) {
        PipelineKey k;
        // k is not zeroed first, so every field checked below must be written by the fill.
        fill_pipeline_key(k, *m, 1, 2, 3, c.depth_target, c.s);
        // The bools stream as digits. For example, "1001" means no_cull on and a depth target
        // present.
        SCOPED_TRACE(testing::Message() << c.s.no_cull << c.s.cull_flip << c.s.raw << c.depth_target);
        EXPECT_EQ(k.cull_enable, c.cull);
        EXPECT_EQ(k.front_face, c.front);
        EXPECT_EQ(k.blend_enable, c.blend);
        EXPECT_EQ(k.colour_mask, c.mask);
        EXPECT_EQ(k.depth_test, c.depth_test);
        EXPECT_EQ(k.stencil_test, c.stencil);
        EXPECT_EQ(k.depth_bias, c.bias);
    }
}

TEST(PipelineKey, CullingAndWinding) {
    struct Case { uint32_t enable, face, front; VkCullModeFlags cull; VkFrontFace winding; };
    // In these cases, culling off gives NONE whatever the face. Faces 0x0404, 0x0405 and 0x0408
    // give FRONT, BACK and FRONT_AND_BACK, and the unknown 0x1234 falls back to BACK. Front 0x0900
    // is clockwise, while 0x0901 and the unknown 0 are counter-clockwise.
    const Case cases[] = {
        {0, 0x0405, 0x0900, VK_CULL_MODE_NONE, VK_FRONT_FACE_CLOCKWISE},
        {0, 0x0404, 0x0901, VK_CULL_MODE_NONE, VK_FRONT_FACE_COUNTER_CLOCKWISE},
        {1, 0x0404, 0x0900, VK_CULL_MODE_FRONT_BIT, VK_FRONT_FACE_CLOCKWISE},
        {1, 0x0405, 0x0901, VK_CULL_MODE_BACK_BIT, VK_FRONT_FACE_COUNTER_CLOCKWISE},
        {1, 0x0408, 0x0900, VK_CULL_MODE_FRONT_AND_BACK, VK_FRONT_FACE_CLOCKWISE},
        {1, 0x1234, 0x0000, VK_CULL_MODE_BACK_BIT, VK_FRONT_FACE_COUNTER_CLOCKWISE},
    };
    for (const Case& c : cases) {
        PipelineKey k = depth_key();
        k.cull_enable = c.enable;
        k.cull_face = c.face;
        k.front_face = c.front;
        const PipelineState s = describe_pipeline(k, VK_FORMAT_D32_SFLOAT_S8_UINT);
        EXPECT_EQ(s.cull_mode, c.cull) << std::hex << c.face;
        EXPECT_EQ(s.front_face, c.winding) << std::hex << c.front;
    }
}

TEST(PipelineKey, DepthAndStencil) {
    PipelineKey k = depth_key();
    k.depth_test = 1, k.depth_write = 1, k.depth_func = 0x0203;
    k.stencil_test = 1, k.stencil_func = 0x0206;
    k.stencil_fail = 0x150A, k.stencil_pass = 0x8507, k.stencil_depth_fail = 0x1E00;
    // With has_depth set, the given format is used for both the depth and the stencil attachment.
    PipelineState s = describe_pipeline(k, VK_FORMAT_D24_UNORM_S8_UINT);
    EXPECT_TRUE(s.depth_stencil.depthTestEnable);
    EXPECT_TRUE(s.depth_stencil.depthWriteEnable);
    EXPECT_EQ(s.depth_stencil.depthCompareOp, VK_COMPARE_OP_LESS_OR_EQUAL);
    EXPECT_TRUE(s.depth_stencil.stencilTestEnable);
    EXPECT_FALSE(s.depth_stencil.depthBoundsTestEnable);
    // Both stencil faces must carry the same ops and compare function.
    for (const VkStencilOpState& face : {s.depth_stencil.front, s.depth_stencil.back}) {
        EXPECT_EQ(face.failOp, VK_STENCIL_OP_INVERT);
        EXPECT_EQ(face.passOp, VK_STENCIL_OP_INCREMENT_AND_WRAP);
        EXPECT_EQ(face.depthFailOp, VK_STENCIL_OP_KEEP);
        EXPECT_EQ(face.compareOp, VK_COMPARE_OP_GREATER_OR_EQUAL);
    }
    EXPECT_EQ(s.depth_attachment, VK_FORMAT_D24_UNORM_S8_UINT);
    EXPECT_EQ(s.stencil_attachment, VK_FORMAT_D24_UNORM_S8_UINT);

    k.depth_test = 0;  // a depth write mask alone writes nothing
    s = describe_pipeline(k, VK_FORMAT_D32_SFLOAT_S8_UINT);
    EXPECT_FALSE(s.depth_stencil.depthTestEnable);
    EXPECT_FALSE(s.depth_stencil.depthWriteEnable);

    k.depth_test = 1;
    k.has_depth = 0;  // no depth target: nothing of depth or stencil, whatever the fields say
    s = describe_pipeline(k, VK_FORMAT_D32_SFLOAT_S8_UINT);
    EXPECT_FALSE(s.depth_stencil.depthTestEnable);
    EXPECT_FALSE(s.depth_stencil.depthWriteEnable);
    EXPECT_FALSE(s.depth_stencil.stencilTestEnable);
    EXPECT_EQ(s.depth_attachment, VK_FORMAT_UNDEFINED);
    EXPECT_EQ(s.stencil_attachment, VK_FORMAT_UNDEFINED);
}

TEST(PipelineKey, BlendTables) {
    // The last two pairs are values outside the table, and both fall back to ONE.
    const std::pair<uint32_t, VkBlendFactor> factors[] = {
        {0x0000, VK_BLEND_FACTOR_ZERO},      {0x0001, VK_BLEND_FACTOR_ONE},
        {0x0300, VK_BLEND_FACTOR_SRC_COLOR}, {0x0303, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
        {0x0308, VK_BLEND_FACTOR_SRC_ALPHA_SATURATE}, {0x8004, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA},
        {0x0309, VK_BLEND_FACTOR_ONE},       {0x8005, VK_BLEND_FACTOR_ONE}};
    for (auto [guest, vk] : factors) EXPECT_EQ(blend_factor(guest), vk) << std::hex << guest;
    // 0x8009 also maps to ADD, and the unknown 0 falls back to ADD.
    const std::pair<uint32_t, VkBlendOp> ops[] = {
        {0x8006, VK_BLEND_OP_ADD}, {0x8009, VK_BLEND_OP_ADD}, {0x8007, VK_BLEND_OP_MIN}, {0x8008, VK_BLEND_OP_MAX},
        {0x800A, VK_BLEND_OP_SUBTRACT}, {0x800B, VK_BLEND_OP_REVERSE_SUBTRACT}, {0, VK_BLEND_OP_ADD}};
    for (auto [guest, vk] : ops) EXPECT_EQ(blend_op(guest), vk) << std::hex << guest;

    PipelineKey k = depth_key();
    k.blend_enable = 1, k.blend_source = 0x0302, k.blend_dest = 0x0303, k.blend_equation = 0x800B;
    // Going by these two masks, alpha is the top byte, red the next and blue the lowest. Any
    // non-zero byte enables its channel, so 0xFF counts the same as 1.
    k.colour_mask = 0x01000001;  // alpha and blue
    const PipelineState s = describe_pipeline(k, VK_FORMAT_D32_SFLOAT_S8_UINT);
    EXPECT_TRUE(s.blend.blendEnable);
    // Each factor is checked on one side only: the source on the alpha side and the destination on
    // the colour side.
    EXPECT_EQ(s.blend.srcAlphaBlendFactor, VK_BLEND_FACTOR_SRC_ALPHA);
    EXPECT_EQ(s.blend.dstColorBlendFactor, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
    EXPECT_EQ(s.blend.alphaBlendOp, VK_BLEND_OP_REVERSE_SUBTRACT);
    EXPECT_EQ(s.blend.colorWriteMask, VK_COLOR_COMPONENT_A_BIT | VK_COLOR_COMPONENT_B_BIT);
    k.colour_mask = 0x00FF0000;
    // The format is passed as a plain number; only the write mask is checked here.
    EXPECT_EQ(describe_pipeline(k, 130).blend.colorWriteMask, VK_COLOR_COMPONENT_R_BIT);
}

TEST(PipelineKey, OnlyThreeTopologiesReachVulkan) {
    // Of 0 to 11, only 0, 1 and 3 pass. The largest 32-bit value is checked as well.
    for (uint32_t t = 0; t < 12; ++t) EXPECT_EQ(key_topology_valid(t), t == 0 || t == 1 || t == 3) << t;
    EXPECT_FALSE(key_topology_valid(0xFFFFFFFF));
}
