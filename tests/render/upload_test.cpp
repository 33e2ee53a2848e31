// The renderer on the display's real device: lavapipe under a private Xvfb with the validation layer on
// (any validation message fails the test). Uploaded images are copied back into a host buffer and
// compared byte for byte; BC images are blitted into a plain image by the driver's own BC decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../display/xvfb.hpp"
#include "render/renderer.hpp"
#include "test_files.hpp"
#include "zr4rt/display.hpp"
#include "zr4rt/gpu_texture.hpp"
#include "zr4rt/log.hpp"

using namespace zr4rt::gpu::render;

namespace {

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        v[i] = uint8_t(seed >> 24);
    }
    return v;
}

class RendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
        zr4test::use_lavapipe_with_validation();
        setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);  // no settings.toml: the defaults
        std::string error;
        ASSERT_TRUE(zr4rt::log_open(dir_ / "run.log", error)) << error;
        ASSERT_TRUE(zr4rt::display::init("Vantorr", 640, 480, true)) << log_text();
        ASSERT_TRUE(init()) << log_text();
        begin_frame();
    }
    std::string log_text() { return zr4test::read_text(dir_ / "run.log"); }

    // Copies one layer and level of `image` (4 bytes per texel, or 8/16 per block when block_bytes says so)
    // into a host buffer after everything recorded so far.
    std::vector<uint8_t> read_back(ImageRecord& image, uint32_t layer, uint32_t level, uint32_t w, uint32_t h,
                                   uint32_t d, uint64_t bytes) {
        Renderer& r = renderer();
        BufferRecord buffer;
        EXPECT_TRUE(create_buffer(buffer, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT));
        const uint32_t before = transition_image(r.draw_commands, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, layer, 1};
        copy.imageExtent = {w, h, d};
        vkCmdCopyImageToBuffer(r.draw_commands, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.buffer, 1,
                               &copy);
        VkBufferMemoryBarrier to_host{};
        to_host.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
        to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        to_host.srcQueueFamilyIndex = to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        to_host.buffer = buffer.buffer;
        to_host.size = VK_WHOLE_SIZE;
        vkCmdPipelineBarrier(r.draw_commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr,
                             1, &to_host, 0, nullptr);
        transition_image(r.draw_commands, image, before);
        flush_mid_frame();
        std::vector<uint8_t> out(buffer.mapped, buffer.mapped + bytes);
        vkDestroyBuffer(r.context->device, buffer.buffer, nullptr);
        vkFreeMemory(r.context->device, buffer.memory, nullptr);
        return out;
    }

    zr4test::Xvfb xvfb_;
    zr4test::ScratchDir dir_;
};

struct Level {
    uint32_t w, h, d;
    uint64_t offset;
};

// Packs faces x levels of noise; returns the bytes and each image's place.
std::vector<uint8_t> pack(uint32_t w, uint32_t h, uint32_t d, uint32_t levels, uint32_t faces,
                          std::vector<uint64_t>& offsets, std::vector<Level>& places) {
    std::vector<uint8_t> bytes;
    for (uint32_t f = 0; f < faces; ++f)
        for (uint32_t l = 0; l < levels; ++l) {
            const uint32_t lw = std::max(1u, w >> l), lh = std::max(1u, h >> l), ld = std::max(1u, d >> l);
            offsets.push_back(bytes.size());
            places.push_back({lw, lh, ld, bytes.size()});
            const std::vector<uint8_t> image = noise(size_t(lw) * lh * ld * 4, f * 100 + l + 1);
            bytes.insert(bytes.end(), image.begin(), image.end());
        }
    return bytes;
}

}  // namespace

TEST_F(RendererTest, StartsOnceWithItsLogLine) {
    const std::string log = log_text();
    EXPECT_NE(log.find("gpu: renderer ready (internal resolution x2, depth D32S8)"), std::string::npos) << log;
    Renderer& r = renderer();
    EXPECT_EQ(r.scale, 2.0f);
    EXPECT_GE(r.uniform_alignment, 16u);
    EXPECT_NE(r.push_descriptor, nullptr);
    EXPECT_NE(r.query_pool, VK_NULL_HANDLE);
    EXPECT_EQ(r.vertex_ring.size, kRendererBufferBytes);
    EXPECT_NE(r.staging.mapped, nullptr);
    EXPECT_TRUE(init());  // a second call does nothing
    EXPECT_EQ(log_text().find("renderer ready"), log_text().rfind("renderer ready"));
    // The placeholder texture was cleared to opaque black by the first frame.
    const std::vector<uint8_t> dummy = read_back(r.dummy_texture, 0, 0, 1, 1, 1, 4);
    EXPECT_EQ(dummy, (std::vector<uint8_t>{0, 0, 0, 255}));
    EXPECT_EQ(r.dummy_texture.layout, uint32_t(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
}

TEST_F(RendererTest, UploadsReadBackByteEqual) {
    struct Case { const char* name; uint32_t w, h, d, levels; bool cube; };
    const Case cases[] = {
        {"2D 64x32, 7 levels", 64, 32, 1, 7, false},
        {"cube 16x16, 3 levels", 16, 16, 1, 3, true},
        {"3D 8x8x8, 4 levels", 8, 8, 8, 4, false},
    };
    for (const Case& c : cases) {
        std::vector<uint64_t> offsets;
        std::vector<Level> places;
        const std::vector<uint8_t> bytes = pack(c.w, c.h, c.d, c.levels, c.cube ? 6 : 1, offsets, places);
        ImageRecord image;
        ASSERT_TRUE(upload_texture(image, 0, c.w, c.h, c.levels, bytes, offsets, c.cube, c.d)) << c.name;
        EXPECT_EQ(image.layers, c.cube ? 6u : 1u);
        EXPECT_EQ(image.layout, uint32_t(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
        for (size_t i = 0; i < places.size(); ++i) {
            const Level& p = places[i];
            const uint64_t n = uint64_t(p.w) * p.h * p.d * 4;
            const std::vector<uint8_t> got =
                read_back(image, uint32_t(i / c.levels), uint32_t(i % c.levels), p.w, p.h, p.d, n);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + long(p.offset)))
                << c.name << " image " << i << " (" << p.w << "x" << p.h << "x" << p.d << ")";
        }
        free_image(image);
    }
}

TEST_F(RendererTest, StagingOffsetsAndOverflowFlush) {
    Renderer& r = renderer();
    const std::vector<uint8_t> a = noise(20, 1), b = noise(20, 2);  // 5 x 1 texels each
    ImageRecord first, second, third;
    ASSERT_TRUE(upload_texture(first, 0, 5, 1, 1, a, {0}, false, 1));
    EXPECT_EQ(r.staging.used, 20u);
    ASSERT_TRUE(upload_texture(second, 0, 5, 1, 1, b, {0}, false, 1));
    EXPECT_EQ(r.staging.used, 52u);  // the second landed at 32
    EXPECT_EQ(std::memcmp(r.staging.mapped + 32, b.data(), 20), 0);

    // Staging almost full: the next upload submits the frame so far and lands at 0.
    r.staging.used = r.staging.size - 8;
    const uint64_t flushes = r.mid_frame_flushes;
    ASSERT_TRUE(upload_texture(third, 0, 5, 1, 1, b, {0}, false, 1));
    EXPECT_EQ(r.mid_frame_flushes, flushes + 1);
    EXPECT_EQ(r.staging.used, 20u);

    // Bytes larger than the whole staging buffer can never be uploaded: refused without a flush, noted once.
    const std::vector<uint8_t> huge(kRendererBufferBytes / 4 * 5, 0x5A);  // 4096 x 8192 texels and level 1
    ImageRecord too_big;
    EXPECT_FALSE(upload_texture(too_big, 0, 4096, 8192, 2, huge, {0, kRendererBufferBytes}, false, 1));
    EXPECT_FALSE(upload_texture(too_big, 0, 4096, 8192, 2, huge, {0, kRendererBufferBytes}, false, 1));
    EXPECT_EQ(r.mid_frame_flushes, flushes + 1);
    const std::string log = log_text();
    EXPECT_NE(log.find("gpu: texture staging buffer full this frame"), std::string::npos);
    EXPECT_EQ(log.find("staging buffer full"), log.rfind("staging buffer full"));

    EXPECT_EQ(read_back(first, 0, 0, 5, 1, 1, 20), a);  // uploaded before the flush
    EXPECT_EQ(read_back(second, 0, 0, 5, 1, 1, 20), b);
    EXPECT_EQ(read_back(third, 0, 0, 5, 1, 1, 20), b);

    // Bytes that do not hold their levels are refused before the staging buffer is touched.
    const uint64_t used = r.staging.used;
    ImageRecord bad;
    EXPECT_FALSE(upload_texture(bad, 0, 8, 8, 2, noise(256, 3), {0, 256}, false, 1));
    EXPECT_EQ(r.staging.used, used);
    // A device without BC support refuses BC textures, staging untouched.
    const zr4rt::display::VulkanContext* real = r.context;
    zr4rt::display::VulkanContext no_bc = *real;
    no_bc.texture_compression_bc = false;
    r.context = &no_bc;
    EXPECT_FALSE(upload_texture(bad, 1, 4, 4, 1, noise(8, 4), {0}, false, 1));
    r.context = real;
    EXPECT_EQ(r.staging.used, used);
    EXPECT_EQ(bad.image, VK_NULL_HANDLE);
}

// Bytes too short for the regions the copy would read are refused before the staging buffer is touched;
// a volume reads every slice of every level.
TEST_F(RendererTest, ShortBytesAreRefused) {
    Renderer& r = renderer();
    struct Case { const char* name; uint32_t kind, w, h, d, levels; size_t bytes; std::vector<uint64_t> offsets; };
    const Case cases[] = {
        {"8x8, level 1 missing", 0, 8, 8, 1, 2, 256, {0, 256}},
        {"8x8x4, one slice", 0, 8, 8, 4, 1, 256, {0}},
        {"DXT1 4x4x4, one slice", 1, 4, 4, 4, 1, 8, {0}},
        {"DXT5 8x8x2, one slice", 3, 8, 8, 2, 1, 64, {0}},
        {"DXT3 8x8x4, two levels of one slice each", 2, 8, 8, 4, 2, 80, {0, 64}},
    };
    for (const Case& c : cases) {
        // At the very end of the staging buffer: a copy past the bytes would also read past the buffer.
        r.staging.used = r.staging.size - 16 * ((c.bytes + 15) / 16);
        const uint64_t used = r.staging.used;
        ImageRecord image;
        EXPECT_FALSE(upload_texture(image, c.kind, c.w, c.h, c.levels, noise(c.bytes, 5), c.offsets, false, c.d))
            << c.name;
        EXPECT_EQ(r.staging.used, used) << c.name;
        EXPECT_EQ(image.image, VK_NULL_HANDLE) << c.name;
        free_image(image);
    }
    r.staging.used = 0;
}

TEST_F(RendererTest, ImagesBeyondTheDeviceAreRefused) {
    Renderer& r = renderer();
    const uint32_t usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ImageRecord image;
    // A big surface at scale 8 is wider than any device allows; Vulkan must not see it.
    EXPECT_FALSE(create_image(image, VK_FORMAT_B8G8R8A8_UNORM, r.limits.maxImageDimension2D + 1, 64, 1, false, usage,
                              false, 1));
    EXPECT_FALSE(create_image(image, VK_FORMAT_B8G8R8A8_UNORM, 64, 64, 8, false, usage, false, 1));  // chain is 7
    EXPECT_FALSE(create_image(image, VK_FORMAT_B8G8R8A8_UNORM, 16, 16, 1, false, usage, false,
                              r.limits.maxImageDimension3D + 1));
    EXPECT_EQ(image.image, VK_NULL_HANDLE);
    ASSERT_TRUE(create_image(image, VK_FORMAT_B8G8R8A8_UNORM, 64, 64, 7, false, usage, false, 1));
    // A transition to the layout the image is in records nothing and returns it.
    EXPECT_EQ(transition_image(r.upload_commands, image, VK_IMAGE_LAYOUT_UNDEFINED), uint32_t(VK_IMAGE_LAYOUT_UNDEFINED));
    EXPECT_EQ(transition_image(r.upload_commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL),
              uint32_t(VK_IMAGE_LAYOUT_UNDEFINED));
    EXPECT_EQ(transition_image(r.upload_commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL),
              uint32_t(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL));
    flush_mid_frame();
    free_image(image);
}

// BC1 and BC3 blocks sampled 1:1 by the driver agree with the dump decoder within 2 per channel.
TEST_F(RendererTest, BlockCompressedMatchesTheDumpDecoder) {
    Renderer& r = renderer();
    ASSERT_TRUE(r.context->texture_compression_bc);
    for (uint32_t kind : {1u, 3u}) {
        const uint32_t w = 32, h = 16, block = kind == 1 ? 8 : 16;
        std::vector<uint8_t> blocks = noise(size_t(w / 4) * (h / 4) * block, 7 + kind);
        if (kind == 1)  // keep both DXT1 modes: order the endpoints of every other block
            for (size_t i = 0; i < blocks.size(); i += 16) std::swap(blocks[i + 1], blocks[i + 3]);
        ImageRecord bc;
        ASSERT_TRUE(upload_texture(bc, kind, w, h, 1, blocks, {0}, false, 1));
        VkFormatProperties props{};
        vkGetPhysicalDeviceFormatProperties(r.context->physical_device, VkFormat(bc.format), &props);
        ASSERT_TRUE(props.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT) << "no blit from BC formats";
        ImageRecord plain;
        ASSERT_TRUE(create_image(plain, VK_FORMAT_B8G8R8A8_UNORM, w, h, 1, false,
                                 VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                                 false, 1));
        transition_image(r.draw_commands, bc, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        transition_image(r.draw_commands, plain, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkImageBlit blit{};
        blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        blit.srcOffsets[1] = blit.dstOffsets[1] = {int32_t(w), int32_t(h), 1};
        vkCmdBlitImage(r.draw_commands, bc.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, plain.image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
        const std::vector<uint8_t> driver = read_back(plain, 0, 0, w, h, 1, uint64_t(w) * h * 4);
        std::vector<uint8_t> ours(size_t(w) * h * 4, 0);
        zr4rt::gpu::decode_dxt(kind, blocks.data(), w, h, ours.data());
        int worst = 0;
        for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(int(ours[i]) - int(driver[i])));
        EXPECT_LE(worst, 2) << "BC" << (kind == 1 ? 1 : 3);
        free_image(bc);
        free_image(plain);
    }
}
