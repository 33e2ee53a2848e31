// Texture dump files (read back by ImageMagick), replacement DDS files and the DXT decoder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../display/xvfb.hpp"
#include "test_files.hpp"
#include "zr4rt/gpu_texture.hpp"

using namespace zr4rt::gpu;

namespace {

void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); }

// A DDS header: size, flags, the given pixel format; then `data_bytes` bytes numbered from 1.
std::vector<uint8_t> dds(uint32_t width, uint32_t height, uint32_t mips, const char* code, uint32_t rgb_bits,
                         uint32_t red_mask, uint32_t alpha_mask, size_t data_bytes) {
    std::vector<uint8_t> f(128 + data_bytes);
    std::memcpy(f.data(), "DDS ", 4);
    put32(f, 4, 124);
    put32(f, 12, height);
    put32(f, 16, width);
    put32(f, 28, mips);
    if (code) {
        put32(f, 80, 0x4);
        std::memcpy(&f[84], code, 4);
    } else {
        put32(f, 80, 0x40 | 0x1);
        put32(f, 88, rgb_bits);
        put32(f, 92, red_mask);
        put32(f, 104, alpha_mask);
    }
    for (size_t i = 0; i < data_bytes; ++i) f[128 + i] = uint8_t(i + 1);
    return f;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    zr4test::write_text(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace

TEST(TextureFiles, TgaIsReadByImageMagick) {
    zr4test::ScratchDir dir;
    const std::string path = dir / "0123456789abcdef.tga";
    std::vector<uint8_t> pixels(8 * 8 * 4);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            uint8_t* p = &pixels[(y * 8 + x) * 4];
            p[0] = uint8_t(x * 30), p[1] = uint8_t(y * 30), p[2] = 200, p[3] = uint8_t(255 - x);
        }
    ASSERT_TRUE(write_tga(path, 8, 8, pixels.data()));
    const std::string file = zr4test::read_text(path);
    ASSERT_EQ(file.size(), 18u + 256u);
    EXPECT_EQ(uint8_t(file[17]), 0x28);
    EXPECT_EQ(uint8_t(file[2]), 2);
    EXPECT_EQ(uint8_t(file[16]), 32);
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));
    // ImageMagick: top row first, each pixel red, green, blue, alpha.
    const std::string txt = zr4test::command_output("convert '" + path + "' -depth 8 RGBA:- 2>/dev/null");
    ASSERT_EQ(txt.size(), 256u) << "ImageMagick could not read the file";
    for (uint32_t i = 0; i < 64; ++i) {
        const uint8_t* p = &pixels[i * 4];
        const uint8_t* q = reinterpret_cast<const uint8_t*>(txt.data()) + i * 4;
        ASSERT_EQ(q[0], p[2]) << i;
        ASSERT_EQ(q[1], p[1]) << i;
        ASSERT_EQ(q[2], p[0]) << i;
        ASSERT_EQ(q[3], p[3]) << i;
    }
}

TEST(TextureFiles, TgaFailuresLeaveNoPartFile) {
    zr4test::ScratchDir dir;
    const uint8_t pixel[4] = {1, 2, 3, 4};
    // The final name is taken by a folder holding a file: the rename fails, the folder stays as it was.
    const std::string taken = dir / "taken.tga";
    std::filesystem::create_directory(taken);
    zr4test::write_text(taken + "/inside", "x");
    EXPECT_FALSE(write_tga(taken, 1, 1, pixel));
    EXPECT_FALSE(std::filesystem::exists(taken + ".part"));
    EXPECT_EQ(zr4test::read_text(taken + "/inside"), "x");
    // No folder to write in.
    EXPECT_FALSE(write_tga(dir / "missing/a.tga", 1, 1, pixel));
}

TEST(TextureFiles, DdsReplacements) {
    zr4test::ScratchDir dir;
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        bool ok;
        uint32_t kind, levels;
        std::vector<uint64_t> offsets;
    };
    const uint64_t l0 = 64 * 64 * 8;  // 256 x 256 DXT1 level 0
    const Case cases[] = {
        {"header only", dds(4, 4, 1, "DXT1", 0, 0, 0, 0), false},
        {"one byte of data, short level", dds(4, 4, 1, "DXT1", 0, 0, 0, 1), false},
        {"extended header", dds(4, 4, 1, "DX10", 0, 0, 0, 64), false},
        {"other code", dds(4, 4, 1, "ATI2", 0, 0, 0, 64), false},
        {"width 0", dds(0, 4, 1, "DXT1", 0, 0, 0, 64), false},
        {"height 8193", dds(4, 8193, 1, "DXT1", 0, 0, 0, 64), false},
        {"24-bit rgb", dds(4, 4, 1, nullptr, 24, 0xFF, 0, 64), false},
        {"claims 9 holds 5", dds(256, 256, 9, "DXT1", 0, 0, 0, l0 + l0 / 4 + l0 / 16 + l0 / 64 + l0 / 256), true, 1, 5,
         {0, l0, l0 + l0 / 4, l0 + l0 / 4 + l0 / 16, l0 + l0 / 4 + l0 / 16 + l0 / 64}},
        {"less than its first level", dds(256, 256, 9, "DXT1", 0, 0, 0, l0 - 1), false},
        // 9 levels fill a full chain; three more 8-byte blocks of padding must not become levels 10-12.
        {"claims 12 levels", dds(256, 256, 12, "DXT1", 0, 0, 0, 43704 + 24), true, 1, 9,
         {0, 32768, 40960, 43008, 43520, 43648, 43680, 43688, 43696}},
        {"2x2 and 1x1 DXT5", dds(2, 2, 2, "DXT5", 0, 0, 0, 32), true, 3, 2, {0, 16}},
        {"DXT3 mip count 0", dds(8, 8, 0, "DXT3", 0, 0, 0, 64 + 16), true, 2, 1, {0}},
    };
    for (const Case& c : cases) {
        const std::string path = dir / "t.dds";
        write_file(path, c.file);
        const auto t = load_dds_replacement(path);
        ASSERT_EQ(t.has_value(), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(t->kind, c.kind) << c.name;
        EXPECT_EQ(t->levels, c.levels) << c.name;
        EXPECT_EQ(t->level_offsets, c.offsets) << c.name;
        const uint64_t last = c.offsets.back();
        EXPECT_GT(t->bytes.size(), last) << c.name;
        EXPECT_TRUE(std::equal(t->bytes.begin(), t->bytes.end(), c.file.begin() + 128)) << c.name;
    }
    EXPECT_FALSE(load_dds_replacement(dir / "absent.dds").has_value());

    // What a pack folder may hold under a texture's name besides a file: a folder and a named pipe are
    // no texture (and a pipe with no writer must not stall the loader), and a file far longer than any
    // image (sparse here) loads its image from the head without taking its whole length into memory.
    const std::string folder = dir / "folder.dds";
    std::filesystem::create_directory(folder);
    EXPECT_FALSE(load_dds_replacement(folder).has_value());
    const std::string pipe = dir / "pipe.dds";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_FALSE(load_dds_replacement(pipe).has_value());
    const std::string huge = dir / "huge.dds";
    write_file(huge, dds(2, 2, 2, "DXT5", 0, 0, 0, 32));
    std::filesystem::resize_file(huge, uint64_t{1} << 40);
    const auto t = load_dds_replacement(huge);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->levels, 2u);
    EXPECT_EQ(t->bytes.size(), 32u);
}

TEST(TextureFiles, DdsUncompressedChannelOrder) {
    zr4test::ScratchDir dir;
    const std::string path = dir / "t.dds";
    write_file(path, dds(2, 1, 1, nullptr, 32, 0xFF, 0, 8));
    auto t = load_dds_replacement(path);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->kind, 0u);
    EXPECT_EQ(t->bytes, (std::vector<uint8_t>{3, 2, 1, 0xFF, 7, 6, 5, 0xFF}));
    write_file(path, dds(2, 1, 1, nullptr, 32, 0xFF0000, 0xFF000000, 8));
    t = load_dds_replacement(path);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(TextureFiles, DxtBlocks) {
    uint8_t px[64];
    // Equal endpoints: three-colour mode, index 3 is transparent black; red 16 -> 131.
    const uint8_t equal[8] = {0x00, 0x80, 0x00, 0x80, 0xC0, 0, 0, 0};  // texel 3 index 3, others 0
    decode_dxt_block(equal, true, px);
    EXPECT_EQ(px[2], 131);
    EXPECT_EQ(px[3], 255);
    EXPECT_EQ(std::vector<uint8_t>(px + 12, px + 16), (std::vector<uint8_t>{0, 0, 0, 0}));
    // Without three-colour mode index 3 is (c0 + 2 c1) / 3 = c0 here, opaque.
    decode_dxt_block(equal, false, px);
    EXPECT_EQ(std::vector<uint8_t>(px + 12, px + 16), (std::vector<uint8_t>{0, 0, 131, 255}));
    // Four-colour mode: c0 white (0xFFFF) > c1 black; indices 0..3 over the first four texels.
    const uint8_t four[8] = {0xFF, 0xFF, 0x00, 0x00, 0xE4, 0, 0, 0};
    decode_dxt_block(four, true, px);
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(px[4], 0);
    EXPECT_EQ(px[8], 170);  // (2*255 + 0) / 3
    EXPECT_EQ(px[12], 85);
    EXPECT_EQ(px[13], 85);

    // DXT3 alpha nibbles and DXT5 alpha ramps over a 6 x 6 texture of four blocks.
    std::vector<uint8_t> blocks(4 * 16, 0);
    blocks[0] = 0xF1;  // texel 0 alpha 1*17, texel 1 alpha 15*17
    std::vector<uint8_t> out(6 * 6 * 4, 0xEE), sentinel(16, 0xEE);
    out.insert(out.end(), sentinel.begin(), sentinel.end());
    decode_dxt(2, blocks.data(), 6, 6, out.data());
    EXPECT_EQ(out[3], 17);
    EXPECT_EQ(out[7], 255);
    EXPECT_EQ(out[(5 * 6 + 5) * 4 + 3], 0);  // last pixel inside, from the fourth block
    EXPECT_TRUE(std::equal(sentinel.begin(), sentinel.end(), out.end() - 16));  // nothing written past 6 x 6

    std::vector<uint8_t> dxt5(16, 0);
    dxt5[0] = 200, dxt5[1] = 10;  // a0 > a1: eight-value ramp
    // Texels 0..7 take indices 0..7: 3-bit fields 0,1,...,7 packed little-endian.
    uint64_t bits = 0;
    for (uint64_t j = 0; j < 8; ++j) bits |= j << (3 * j);
    for (int k = 0; k < 6; ++k) dxt5[2 + k] = uint8_t(bits >> (8 * k));
    std::vector<uint8_t> p5(16 * 4, 0);
    decode_dxt(3, dxt5.data(), 4, 4, p5.data());
    const uint8_t ramp[8] = {200, 10, (6 * 200 + 10) / 7, (5 * 200 + 20) / 7, (4 * 200 + 30) / 7, (3 * 200 + 40) / 7,
                             (2 * 200 + 50) / 7, (200 + 60) / 7};
    for (int j = 0; j < 8; ++j) EXPECT_EQ(p5[4 * j + 3], ramp[j]) << j;
    dxt5[0] = 10, dxt5[1] = 200;  // a0 <= a1: six values, then 0 and 255
    decode_dxt(3, dxt5.data(), 4, 4, p5.data());
    const uint8_t six[8] = {10, 200, (40 + 200) / 5, (30 + 400) / 5, (20 + 600) / 5, (10 + 800) / 5, 0, 255};
    for (int j = 0; j < 8; ++j) EXPECT_EQ(p5[4 * j + 3], six[j]) << j;
}
