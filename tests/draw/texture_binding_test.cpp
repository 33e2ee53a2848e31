// Texture binding: the data hash, the cache's key and kinds, and guest RAM bounds without a device; then
// the cache on the display's real device (lavapipe under a private Xvfb, validation layer on), reading the
// bound image back to see which bytes it was made from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../display/xvfb.hpp"
#include "render/draw_state.hpp"
#include "render/texture_binding.hpp"
#include "render/vertex_fetch.hpp"
#include "host_write_tracking.hpp"
#include "test_files.hpp"
#include "zr4rt/display.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"

using namespace zr4rt::gpu;
using namespace zr4rt::gpu::render;

namespace {

constexpr uint32_t kRam = 1 << 20;

uint8_t* phys() {
    static bool ram = (zr4rt::mem::init(kRam), true);
    (void)ram;
    return zr4_mem + zr4rt::mem::kRamView;
}

// A shadow with texture stage `stage` enabled: a swizzled A8R8G8B8 texture of 2^log_w x 2^log_h, one level.
struct Stage {
    std::unique_ptr<MethodShadow> shadow = std::make_unique<MethodShadow>();
    Stage() { std::memset(shadow->method_data, 0, sizeof shadow->method_data); }
    void set(uint32_t stage, uint32_t offset, uint32_t value) {
        shadow->method_data[(0x1B00 + 64 * stage + offset) / 4] = value;
    }
    void texture(uint32_t stage, uint32_t address, uint32_t log_w, uint32_t log_h, uint32_t signed_mask = 0) {
        set(stage, 0x00, address);
        set(stage, 0x04, 2u << 4 | 0x06u << 8 | 1u << 16 | log_w << 20 | log_h << 24);
        set(stage, 0x0C, 1u << 30);
        set(stage, 0x14, signed_mask << 28);
    }
    TextureDesc desc(uint32_t stage) {
        TextureDesc d;
        EXPECT_TRUE(decode_texture_stage(*shadow, stage, d));
        return d;
    }
};

}  // namespace

TEST(TextureBinding, DataHash) {
    EXPECT_EQ(texture_data_hash(nullptr, 0), 0xAF4D1B3F837D0A46ull);
    EXPECT_EQ(texture_data_hash(reinterpret_cast<const uint8_t*>("abc"), 3), 0x13FF08DF9B744AEBull);
    // Every byte of whole blocks and of the tail counts, and so does the length.
    std::vector<uint8_t> bytes(70, 0x5A);
    const uint64_t h = texture_data_hash(bytes.data(), bytes.size());
    for (size_t i : {0, 31, 32, 63, 64, 69}) {
        bytes[i] ^= 1;
        EXPECT_NE(texture_data_hash(bytes.data(), bytes.size()), h) << i;
        bytes[i] ^= 1;
    }
    EXPECT_NE(texture_data_hash(bytes.data(), 64), texture_data_hash(bytes.data(), 65));
}

// The texture unit reads by physical address: bytes and a palette on pages whose kernel view the game made
// no-access are hashed as before.
TEST(TextureBinding, HashesReadPagesTheGameMadeNoAccessInItsKernelView) {
    std::memset(phys() + 0x40000, 0x21, 8192);
    const uint64_t want = texture_data_hash(phys() + 0x40000, 4096);
    TextureDesc pal;
    clear_texture_desc(pal);
    pal.palette_entries = 256, pal.palette_address = 0x41000;
    zr4rt::mem::map(zr4rt::mem::kRamView + 0x40000, 0x40000, 8192, zr4rt::mem::kProtNone);
    TextureEntry entry;
    const uint64_t bytes = texture_bytes_hash(entry, 0x40000, 4096);
    const uint64_t palette = texture_palette_hash(pal);
    zr4rt::mem::map(zr4rt::mem::kRamView + 0x40000, 0x40000, 8192, zr4rt::mem::kProtReadWrite);
    EXPECT_EQ(bytes, want);
    EXPECT_EQ(palette, texture_data_hash(phys() + 0x41000, 1024));
}

TEST(TextureBinding, KeysKindsAndBounds) {
    phys();
    Stage s;
    s.texture(0, 0x1000, 3, 3);
    s.texture(1, 0x1000, 3, 3, 0x2);
    const TextureDesc plain = s.desc(0), signed_variant = s.desc(1);
    EXPECT_NE(texture_cache_key(plain), texture_cache_key(signed_variant));  // signed mask alone: a new entry
    EXPECT_EQ(texture_cache_key(plain), texture_cache_key(s.desc(0)));

    TextureDesc d = plain;
    struct Kind { uint8_t cube, linear; uint32_t depth, kind; };
    for (const Kind& k : {Kind{0, 0, 1, 1}, Kind{0, 1, 1, 2}, Kind{0, 0, 2, 4}, Kind{1, 0, 1, 3}, Kind{1, 1, 4, 3},
                          Kind{0, 1, 8, 4}}) {
        d.cube = k.cube, d.linear = k.linear, d.depth = k.depth;
        EXPECT_EQ(texture_sampler_kind(d), k.kind) << int(k.cube) << int(k.linear) << k.depth;
    }

    // Bounds against the RAM, not the 128 MiB physical window.
    EXPECT_TRUE(guest_bytes_in_ram(kRam - 256, 256));
    EXPECT_FALSE(guest_bytes_in_ram(kRam - 256, 257));
    EXPECT_TRUE(guest_bytes_in_ram(0xF0000000u | (kRam - 4), 4));  // bits 28-31 ignored
    EXPECT_FALSE(guest_bytes_in_ram(0x07FFFF00u, 16));               // inside 128 MiB, past the RAM
    EXPECT_FALSE(guest_bytes_in_ram(0x0FFFFFFFu, 0xFFFFFFFFull * 4));  // no wrap

    // The palette hash: over the palette's bytes when they are all in RAM, else 0.
    TextureDesc pal = plain;
    pal.palette_entries = 256, pal.palette_address = kRam - 1024;
    std::memset(phys() + kRam - 1024, 0x33, 1024);
    EXPECT_EQ(texture_palette_hash(pal), texture_data_hash(phys() + kRam - 1024, 1024));
    pal.palette_address = kRam - 1020;
    EXPECT_EQ(texture_palette_hash(pal), 0u);
    pal.palette_entries = 0, pal.palette_address = 0;
    EXPECT_EQ(texture_palette_hash(pal), 0u);

    // Sampling part of a larger surface image.
    EXPECT_FLOAT_EQ(surface_sample_scale(2.0f, 640, 1280), 1.0f);
    EXPECT_FLOAT_EQ(surface_sample_scale(1.0f, 320, 1280), 0.25f);
    EXPECT_FLOAT_EQ(surface_sample_scale(4.0f, 640, 1280), 1.0f);

    // A texture ending exactly at the end of RAM is hashed; one byte later the stage stays empty unhashed.
    // (No renderer here, so the upload itself fails and no stage gets an image.)
    for (const auto& [address, hashed] : {std::pair{kRam - 256u, true}, {kRam - 255u, false}}) {
        Stage t;
        t.texture(2, address, 3, 3);  // 8 x 8 x 4 bytes
        StageTexture out[4];
        bind_textures(*t.shadow, out);
        const TextureEntry& entry = texture_cache()[texture_cache_key(t.desc(2))];
        EXPECT_EQ(entry.hashed_frame != ~uint64_t(0), hashed) << std::hex << address;
        EXPECT_EQ(out[2].image, nullptr);
        EXPECT_EQ(out[2].kind, 0u);
    }
}

class TextureCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
        zr4test::use_lavapipe_with_validation();
        setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
        std::string error;
        ASSERT_TRUE(zr4rt::log_open(dir_ / "run.log", error)) << error;
        ASSERT_TRUE(zr4rt::display::init("Vantorr", 640, 480, true));
        ASSERT_TRUE(init());
        begin_frame();
        phys();
    }
    // The first texel of `image` (B, G, R, A) after everything recorded so far.
    uint32_t first_texel(ImageRecord& image) {
        Renderer& r = renderer();
        BufferRecord buffer;
        EXPECT_TRUE(create_buffer(buffer, 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT));
        const uint32_t before = transition_image(r.draw_commands, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {1, 1, 1};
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
        uint32_t texel;
        std::memcpy(&texel, buffer.mapped, 4);
        vkDestroyBuffer(r.context->device, buffer.buffer, nullptr);
        vkFreeMemory(r.context->device, buffer.memory, nullptr);
        return texel;
    }
    void fill(uint32_t address, uint32_t texel, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) std::memcpy(phys() + address + 4 * i, &texel, 4);
    }

    zr4test::Xvfb xvfb_;
    zr4test::ScratchDir dir_;
};

// Changed bytes keep the first upload for the rest of the frame and show in the next frame; a signed-mask
// variant of the same bytes is an entry of its own.
TEST_F(TextureCacheTest, ChangedBytesShowInTheNextFrame) {
    Renderer& r = renderer();
    const uint32_t address = 0x20000;
    Stage s;
    s.texture(0, address, 2, 2);
    s.texture(3, address, 2, 2, 0x1);
    fill(address, 0xFF112233u, 16);

    StageTexture out[4];
    bind_textures(*s.shadow, out);
    ASSERT_NE(out[0].image, nullptr);
    ASSERT_NE(out[3].image, nullptr);
    EXPECT_NE(out[0].image, out[3].image);
    EXPECT_EQ(out[0].kind, 1u);
    EXPECT_EQ(out[3].signed_mask, 0x1u);
    EXPECT_EQ(out[1].kind, 0u);  // disabled stages: nothing
    EXPECT_EQ(first_texel(*out[0].image), 0xFF112233u);
    const VkImage first = out[0].image->image;

    fill(address, 0x80445566u, 16);  // the guest rewrites the texture mid-frame
    bind_textures(*s.shadow, out);
    EXPECT_EQ(out[0].image->image, first);
    EXPECT_EQ(first_texel(*out[0].image), 0xFF112233u);

    ++r.frame;  // the next frame
    bind_textures(*s.shadow, out);
    ASSERT_NE(out[0].image, nullptr);
    EXPECT_EQ(first_texel(*out[0].image), 0x80445566u);
    const TextureEntry& entry = texture_cache()[texture_cache_key(s.desc(0))];
    EXPECT_EQ(entry.rebuilds, 1u);
    EXPECT_EQ(r.retired[r.frame & 1].size(), 2u);  // both old images wait for the frame's parity to return

    ++r.frame;  // unchanged bytes: the same image, no rebuild
    const VkImage second = out[0].image->image;
    bind_textures(*s.shadow, out);
    EXPECT_EQ(out[0].image->image, second);
    EXPECT_EQ(entry.rebuilds, 1u);
}

// A paletted texture is what its palette makes of its bytes: new colours at the same palette address show
// in the next frame though no texel byte changed, and the same colours again keep the image.
TEST_F(TextureCacheTest, NewPaletteColoursShowInTheNextFrame) {
    Renderer& r = renderer();
    const uint32_t address = 0xC0000, palette = 0xC1000;
    Stage s;
    s.texture(0, address, 2, 2);
    s.set(0, 0x04, 2u << 4 | 0x0Bu << 8 | 1u << 16 | 2u << 20 | 2u << 24);  // I8 with a palette, 4 x 4
    s.set(0, 0x20, palette);                                                 // 256 entries
    std::memset(phys() + address, 0, 16);                                    // every texel is entry 0
    const uint32_t colours[] = {0xFFFF0000u, 0xFF00FF00u, 0xFF00FF00u, 0x800000FFu};
    StageTexture out[4];
    VkImage previous = VK_NULL_HANDLE;
    for (size_t i = 0; i < std::size(colours); ++i) {
        ++r.frame;
        std::memcpy(phys() + palette, &colours[i], 4);
        bind_textures(*s.shadow, out);
        ASSERT_NE(out[0].image, nullptr) << i;
        EXPECT_EQ(first_texel(*out[0].image), colours[i]) << i;
        if (i > 0) EXPECT_EQ(out[0].image->image == previous, colours[i] == colours[i - 1]) << i;
        previous = out[0].image->image;
    }
    EXPECT_EQ(texture_cache()[texture_cache_key(s.desc(0))].rebuilds, 2u);
}

// Cached textures whose guest pages were not written keep their hash without their bytes being read (with
// write tracking); bytes written by a store from another thread, a pread() into RAM through the mirror, a
// runtime memcpy or a store through a user mapping show in the next frame. Without tracking every texture
// is read every frame, with the same pictures.
class TextureWriteTest : public TextureCacheTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TextureWriteTest, WrittenTexturesAndOnlyThoseAreReadAgain) {
    const bool tracking = GetParam();
    if (tracking && !zr4test::host_can_track_writes()) GTEST_SKIP() << "this kernel cannot track writes";
    zr4rt::mem::allow_write_tracking(tracking);
    Renderer& r = renderer();
    constexpr uint32_t kCount = 6, kBytes = 64 * 64 * 4;
    const uint32_t base = tracking ? 0x40000 : 0x80000;  // entries of their own for each run
    auto address = [&](uint32_t i) { return base + i * 0x8000; };
    std::vector<Stage> stages(kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
        fill(address(i), 0xFF000000u | i, 64 * 64);
        stages[i].texture(0, address(i), 6, 6);
    }
    StageTexture out[kCount];
    VkImage images[kCount];
    auto frame = [&] {
        ++r.frame;
        for (uint32_t i = 0; i < kCount; ++i) {
            bind_stage_texture(*stages[i].shadow, 0, out[i]);
            ASSERT_NE(out[i].image, nullptr) << i;
        }
    };
    frame();
    EXPECT_EQ(zr4rt::mem::write_tracking_on(), tracking);
    for (uint32_t i = 0; i < kCount; ++i) images[i] = out[i].image->image;
    frame();  // a new texture's pages are protected from the frame after its first hash: read once more
    for (uint32_t i = 0; i < kCount; ++i) EXPECT_EQ(out[i].image->image, images[i]) << i;

    TextureHashCounts before = texture_hash_counts();
    frame();  // nothing written
    EXPECT_EQ(texture_hash_counts().bytes - before.bytes, tracking ? 0 : kCount * kBytes);
    EXPECT_EQ(texture_hash_counts().kept - before.kept, tracking ? kCount : 0);
    for (uint32_t i = 0; i < kCount; ++i) EXPECT_EQ(out[i].image->image, images[i]) << i;

    const uint32_t written[4] = {0xFF0000A0u, 0xFF0000A1u, 0xFF0000A2u, 0xFF0000A3u};
    std::thread([&] { std::memcpy(phys() + address(0), &written[0], 4); }).join();
    const std::string file = dir_ / "texel";
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(&written[1], 4, 1, f), 1u);
    std::fclose(f);
    const int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, zr4_mem + zr4rt::mem::kRamMirror + address(1), 4, 0), 4);
    close(fd);
    fill(address(2), written[2], 1);
    const uint32_t user = 0x00700000;
    zr4rt::mem::map(user, address(3), kBytes, zr4rt::mem::kProtReadWrite);
    std::memcpy(zr4_mem + user, &written[3], 4);
    zr4rt::mem::unmap(user, kBytes);

    before = texture_hash_counts();
    frame();
    EXPECT_EQ(texture_hash_counts().bytes - before.bytes, (tracking ? 4 : kCount) * kBytes);
    for (uint32_t i = 0; i < kCount; ++i) {
        const TextureEntry& entry = texture_cache()[texture_cache_key(stages[i].desc(0))];
        EXPECT_EQ(first_texel(*out[i].image), i < 4 ? written[i] : 0xFF000000u | i) << i;
        EXPECT_EQ(entry.rebuilds, i < 4 ? 1u : 0u) << i;
        if (i >= 4) EXPECT_EQ(out[i].image->image, images[i]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Tracking, TextureWriteTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WriteTracking" : "FullHashing");
                         });

// One sampler per key, made once; a key never binds an empty sampler.
TEST_F(TextureCacheTest, SamplersPerKey) {
    const uint32_t nearest = sampler_key(1, 0x00030303u, 1u << 16 | 1u << 24);
    const uint32_t mipped = sampler_key(9, 0x00010101u, 6u << 16 | 2u << 24);
    const VkSampler a = get_sampler(nearest), b = get_sampler(mipped);
    EXPECT_NE(a, VK_NULL_HANDLE);
    EXPECT_NE(b, VK_NULL_HANDLE);
    EXPECT_NE(a, b);
    EXPECT_EQ(get_sampler(nearest), a);
    EXPECT_EQ(renderer().samplers.count(mipped), 1u);
}

// The renderer's own vertex ring: a draw that would leave less than the headroom flushes the frame half-way
// and lands at the ring's start; the converted vertices are there.
TEST_F(TextureCacheTest, VertexRingFlushesMidFrame) {
    Renderer& r = renderer();
    auto shadow = std::make_unique<MethodShadow>();
    std::memset(shadow->method_data, 0, sizeof shadow->method_data);
    for (auto& v : shadow->vertex_attributes) v[0] = v[1] = v[2] = 0, v[3] = 1;
    shadow->method_data[0x1760 / 4] = 2 | 2u << 4 | 8u << 8;  // f32 x 2, 8 bytes apart
    shadow->method_data[0x1720 / 4] = 0x30000;
    const float xy[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(phys() + 0x30000, xy, sizeof xy);
    shadow->primitive = 5;
    shadow->array_ranges = {{0, 3}};
    const uint64_t flushes = r.mid_frame_flushes;
    r.vertex_ring.used = r.vertex_ring.size - 65536;
    VertexBlocks out;
    ASSERT_TRUE(fetch_vertices(*shadow, out));
    EXPECT_EQ(r.mid_frame_flushes, flushes + 1);
    EXPECT_EQ(out.vertex_offset, 0u);
    const float* v2 = reinterpret_cast<const float*>(r.vertex_ring.mapped + out.vertex_offset + 2 * 256);
    EXPECT_EQ(v2[0], 5.0f);
    EXPECT_EQ(v2[1], 6.0f);
    ASSERT_TRUE(fetch_vertices(*shadow, out));  // room now: no second flush
    EXPECT_EQ(r.mid_frame_flushes, flushes + 1);
    EXPECT_EQ(out.vertex_offset, 3 * 256 + 12 + 4u);  // after the first draw's blocks, on 16 bytes
}

// A stage at a colour surface samples the surface; at the bound colour target it samples a copy taken just
// before the draw, and the next target binding must begin rendering again.
TEST_F(TextureCacheTest, SurfaceSourcesAndFeedbackCopies) {
    Renderer& r = renderer();
    auto make_surface = [&](ImageRecord& s, uint32_t w, uint32_t h, float red) {
        ASSERT_TRUE(create_image(s, VK_FORMAT_B8G8R8A8_UNORM, w, h, 1, false,
                                 VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                     VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                                 false, 1));
        transition_image(r.draw_commands, s, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        const VkClearColorValue colour{{red, 0.0f, 1.0f, 1.0f}};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(r.draw_commands, s.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
        transition_image(r.draw_commands, s, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    };
    ImageRecord surface;
    make_surface(surface, 8, 4, 1.0f);
    const uint32_t address = 0x00400000;

    StageTexture out;
    out.width = 2, out.height = 4;
    r.restart_rendering = false;
    ASSERT_TRUE(bind_surface_source(address, surface, out));  // not the bound target: sampled as it is
    EXPECT_EQ(out.image, &surface);
    EXPECT_EQ(surface.layout, uint32_t(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    EXPECT_FALSE(r.restart_rendering);
    EXPECT_FLOAT_EQ(out.scale_x, std::min(1.0f, r.scale * 2 / 8));
    EXPECT_FLOAT_EQ(out.scale_y, std::min(1.0f, r.scale * 4 / 4));

    r.bound_colour = &surface;
    ASSERT_TRUE(bind_surface_source(address, surface, out));
    ASSERT_EQ(out.image, &r.feedback_copies[address]);
    EXPECT_NE(out.image, &surface);
    EXPECT_TRUE(r.restart_rendering);
    EXPECT_EQ(first_texel(*out.image), 0xFFFF00FFu);  // B G R A = ff 00 ff ff
    const VkImage first_copy = out.image->image;
    ASSERT_TRUE(bind_surface_source(address, surface, out));
    EXPECT_EQ(out.image->image, first_copy);  // same size: the copy image is reused

    // The surface grew: the copy follows its size, the old one waits in `retired`.
    ImageRecord grown;
    make_surface(grown, 16, 8, 0.0f);
    r.bound_colour = &grown;
    const size_t retired = r.retired[r.frame & 1].size();
    ASSERT_TRUE(bind_surface_source(address, grown, out));
    EXPECT_EQ(out.image->width, 16u);
    EXPECT_EQ(r.retired[r.frame & 1].size(), retired + 1);
    EXPECT_EQ(first_texel(*out.image), 0xFF0000FFu);  // blue only
    r.bound_colour = nullptr;
    flush_mid_frame();
    free_image(surface);
    free_image(grown);
}
