// Texture descriptors, the format table, swizzled order and texel decoding on bytes in host memory.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "test_files.hpp"
#include "zr4rt/gpu_texture.hpp"
#include "zr4rt/log.hpp"

using namespace zr4rt::gpu;

namespace {

// A shadow with one texture stage set up.
struct Stage {
    // The shadow is heap-allocated, and the constructor zeroes its whole method_data array, so
    // every register a case does not set reads as 0.
    std::unique_ptr<zr4rt::gpu::MethodShadow> shadow = std::make_unique<zr4rt::gpu::MethodShadow>();
    // Stage 1 rather than 0, so the 64-byte per-stage stride in set is exercised: stage 1's
    // registers start at byte 0x1B40.
    uint32_t stage = 1;
    Stage() { std::memset(shadow->method_data, 0, sizeof shadow->method_data); }
    // Offsets are byte offsets inside the stage's 64-byte block, turned into a word index; for
    // stage 1 and offset 0x04 the word is (0x1B00 + 64 + 4) / 4 = 1745.
    void set(uint32_t offset, uint32_t value) { shadow->method_data[(0x1B00 + 64 * stage + offset) / 4] = value; }
};

// Packs the format register: bit 2 cube, dims from bit 4, format id from bit 8, level count from
// bit 16, then log2 width, height and depth from bits 20, 24 and 28. Nothing is masked, so each
// argument must fit its field or it spills into the next; format_word(0x06, 8, 6, 12) is
// 0x068C0620.
uint32_t format_word(uint32_t format, uint32_t log_w, uint32_t log_h, uint32_t levels, uint32_t dims = 2,
                     uint32_t log_d = 0, bool cube = false) {
    return (cube ? 4u : 0u) | dims << 4 | format << 8 | levels << 16 | log_w << 20 | log_h << 24 | log_d << 28;
}

}  // namespace

TEST(TextureFormat, TableRows) {
    struct Row { uint32_t id, kind, bytes; bool swizzled; };
    // The 33 supported ids with the kind, bytes per texel and swizzled flag texture_format_info
    // returns; the three with 0 bytes, 0x0C, 0x0E and 0x0F, are the ids the later tests give
    // bc_kind 1, 2 and 3.
    const Row supported[] = {
        {0x00, 6, 1, 1},  {0x01, 7, 1, 1},  {0x02, 3, 2, 1},  {0x03, 4, 2, 1},  {0x04, 5, 2, 1},  {0x05, 2, 2, 1},
        {0x06, 0, 4, 1},  {0x07, 1, 4, 1},  {0x0B, 13, 1, 1}, {0x0C, 14, 0, 0}, {0x0E, 15, 0, 0}, {0x0F, 16, 0, 0},
        {0x10, 3, 2, 0},  {0x11, 2, 2, 0},  {0x12, 0, 4, 0},  {0x13, 6, 1, 0},  {0x17, 17, 2, 0}, {0x19, 8, 1, 1},
        {0x1A, 9, 2, 1},  {0x1B, 7, 1, 0},  {0x1C, 4, 2, 0},  {0x1D, 5, 2, 0},  {0x1E, 1, 4, 0},  {0x1F, 8, 1, 0},
        {0x20, 9, 2, 0},  {0x27, 18, 2, 1}, {0x28, 17, 2, 1}, {0x3A, 10, 4, 1}, {0x3B, 12, 4, 1}, {0x3C, 11, 4, 1},
        {0x3F, 10, 4, 0}, {0x40, 12, 4, 0}, {0x41, 11, 4, 0},
    };
    // Marks the listed ids so the second loop visits only the remaining ids in 0..255.
    bool listed[256] = {};
    for (const Row& row : supported) {
        const TextureFormatInfo info = texture_format_info(row.id);
        EXPECT_EQ(info.kind, row.kind) << std::hex << row.id;
        EXPECT_EQ(info.bytes, row.bytes) << std::hex << row.id;
        EXPECT_EQ(info.swizzled, row.swizzled) << std::hex << row.id;
        listed[row.id] = true;
    }
    int unsupported = 0;
    // Every id not in the table reads as kind 19 with 0 bytes and not swizzled.
    for (uint32_t id = 0; id < 256; ++id) {
        if (listed[id]) continue;
        const TextureFormatInfo info = texture_format_info(id);
        EXPECT_EQ(info.kind, 19u) << std::hex << id;
        EXPECT_EQ(info.bytes, 0);
        EXPECT_EQ(info.swizzled, 0);
        // Counts the gaps up to 0x41: the 66 ids from 0x00 to 0x41, less the 33 listed, leave 33.
        unsupported += id <= 0x41;
    }
    EXPECT_EQ(unsupported, 33);
    // An id far past 255 still maps to the unsupported kind.
    EXPECT_EQ(texture_format_info(0xFFFFFFFF).kind, 19u);
}

// The note set lives for the whole process: this runs before the stage tests note the same formats.
TEST(TextureFormat, UnsupportedFormatsAreNotedOncePerId) {
    zr4test::ScratchDir dir;
    std::string error;
    // The log goes to a scratch directory so the notes the decoder writes can be read back
    // afterwards.
    ASSERT_TRUE(zr4rt::log_open(dir / "run.log", error)) << error;
    // Two ids missing from the table, a 3D block-compressed word, a 3D cube word and a volume 1024
    // slices deep (log_d 10); every one is expected to be refused.
    const uint32_t words[] = {format_word(0x0D, 4, 4, 1), format_word(0x50, 4, 4, 1), format_word(0x0C, 4, 4, 1, 3, 1),
                              format_word(0x06, 4, 4, 1, 3, 1, true), format_word(0x06, 2, 2, 1, 3, 10)};
    // Three rounds of the same five words: one note per call would give 15 lines, but the expected
    // list holds four.
    for (int round = 0; round < 3; ++round)
        for (uint32_t word : words) {
            Stage s;
            s.set(0x04, word);
            // Bit 30 of the word at offset 0x0C enables the stage;
            // DisabledStageLeavesTheDescriptor shows a stage without it is refused.
            s.set(0x0C, 1u << 30);
            TextureDesc d;
            EXPECT_FALSE(decode_texture_stage(*s.shadow, s.stage, d)) << std::hex << word;
        }
    zr4rt::log_close();
    std::vector<std::string> notes;
    for (const std::string& line : zr4test::read_lines(dir / "run.log"))
        if (line.find("gpu: texture format") != std::string::npos) notes.push_back(line.substr(line.find("gpu: ")));
    // The 3D words are noted as 0x100 above their format id, 0x10c and 0x106; the cube word and
    // the 1024-deep volume both carry format 0x06 with dims 3, so the pair yields at most one
    // 0x106 line.
    EXPECT_EQ(notes, (std::vector<std::string>{"gpu: texture format 0x0d not supported yet",
                                               "gpu: texture format 0x50 not supported yet",
                                               "gpu: texture format 0x10c not supported yet",
                                               "gpu: texture format 0x106 not supported yet"}));
}

TEST(TextureFormat, StageDescriptors) {
    // Fields after ok are the expected descriptor; failing cases leave them zero and they are
    // never read.
    struct Case {
        const char* name;
        uint32_t format, control1, filter, rect, palette;
        bool ok;
        uint32_t width, height, depth, levels, pitch, bc, palette_entries, signed_mask;
        uint8_t linear, cube, swizzled;
    };
    // A 256x64 chain has log2(256) + 1 = 9 levels, so a request for 12 is cut to 9, and the filter
    // word's top nibble becomes signed_mask, 0x30000000 giving 3. The linear 0x12 cases take width
    // and height from the rect word's high and low halves, pitch from control1's high half, and
    // one level whatever the format word asks. In the paletted case 0x78 already has bit 3 set, so
    // the OR with 2 << 2 changes nothing; length code 2 gives 64 entries.
    const Case cases[] = {
        {"swizzled 256x64 asks 12 levels", format_word(0x06, 8, 6, 12), 0, 0x30000000, 0, 0, true, 256, 64, 1, 9, 0, 0, 0, 3, 0, 0, 1},
        {"level field 0 is one level", format_word(0x05, 4, 4, 0), 0, 0, 0, 0, true, 16, 16, 1, 1, 0, 0, 0, 0, 0, 0, 1},
        {"linear uses the image rectangle", format_word(0x12, 8, 8, 5), 2560u << 16, 0, 640u << 16 | 480, 0, true, 640, 480, 1, 1, 2560, 0, 0, 0, 1, 0, 0},
        {"linear width 0", format_word(0x12, 8, 8, 5), 2560u << 16, 0, 0u << 16 | 480, 0, false},
        {"3D DXT1", format_word(0x0C, 4, 4, 1, 3, 2), 0, 0, 0, 0, false},
        {"3D cube", format_word(0x06, 4, 4, 1, 3, 2, true), 0, 0, 0, 0, false},
        {"1024-deep volume", format_word(0x06, 2, 2, 1, 3, 10), 0, 0, 0, 0, false},
        {"volume 8 deep", format_word(0x06, 4, 4, 4, 3, 3), 0, 0, 0, 0, true, 16, 16, 8, 4, 0, 0, 0, 0, 0, 0, 1},
        {"4096 square", format_word(0x06, 12, 12, 1), 0, 0, 0, 0, true, 4096, 4096, 1, 1, 0, 0, 0, 0, 0, 0, 1},
        {"8192 wide", format_word(0x06, 13, 2, 1), 0, 0, 0, 0, false},
        {"DXT ignores the signed mask", format_word(0x0F, 6, 6, 7), 0, 0xF0000000, 0, 0, true, 64, 64, 1, 7, 0, 3, 0, 0, 0, 0, 0},
        {"cube DXT1", format_word(0x0C, 4, 4, 3, 2, 0, true), 0, 0, 0, 0, true, 16, 16, 1, 3, 0, 1, 0, 0, 0, 1, 0},
        {"paletted, length code 2", format_word(0x0B, 5, 5, 1), 0, 0x10000000, 0, 0x00123478 | 2 << 2, true, 32, 32, 1, 1, 0, 0, 64, 1, 0, 0, 1},
    };
    for (const Case& c : cases) {
        Stage s;
        // Offset 0x00 holds the texture address, expected unchanged in d.address.
        s.set(0x00, 0x80123400);
        s.set(0x04, c.format);
        s.set(0x0C, 1u << 30);
        s.set(0x10, c.control1);
        s.set(0x14, c.filter);
        // Offset 0x1C is the image rectangle, width in the high 16 bits and height in the low 16;
        // only the linear cases use it, and a width of 0 is refused.
        s.set(0x1C, c.rect);
        s.set(0x20, c.palette);
        TextureDesc d;
        // ASSERT ends the test at the first case whose result differs, since the field checks
        // would then compare against an unfilled descriptor.
        ASSERT_EQ(decode_texture_stage(*s.shadow, s.stage, d), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(d.address, 0x80123400u) << c.name;
        // The descriptor's format is bits 8 to 15 of the format word.
        EXPECT_EQ(d.format, (c.format >> 8) & 0xFF) << c.name;
        EXPECT_EQ(d.width, c.width) << c.name;
        EXPECT_EQ(d.height, c.height) << c.name;
        EXPECT_EQ(d.depth, c.depth) << c.name;
        EXPECT_EQ(d.levels, c.levels) << c.name;
        EXPECT_EQ(d.pitch, c.pitch) << c.name;
        EXPECT_EQ(d.bc_kind, c.bc) << c.name;
        EXPECT_EQ(d.palette_entries, c.palette_entries) << c.name;
        // Only the paletted case expects an address: 0x00123478 with its low six bits cleared is
        // 0x00123440.
        EXPECT_EQ(d.palette_address, c.palette_entries ? (c.palette & ~0x3Fu) : 0u) << c.name;
        EXPECT_EQ(d.signed_mask, c.signed_mask) << c.name;
        EXPECT_EQ(d.linear, c.linear) << c.name;
        EXPECT_EQ(d.cube, c.cube) << c.name;
        EXPECT_EQ(d.swizzled, c.swizzled) << c.name;
        EXPECT_EQ(d.reserved, 0) << c.name;
    }
}

TEST(TextureFormat, DisabledStageLeavesTheDescriptor) {
    Stage s;
    s.set(0x04, format_word(0x06, 4, 4, 1));
    // Every bit but 30 is set, so only the enable bit decides the outcome.
    s.set(0x0C, ~(1u << 30));
    TextureDesc d;
    // The 0xAB fill shows a refused stage writes nothing into the descriptor, not even a clear.
    std::memset(&d, 0xAB, sizeof d);
    EXPECT_FALSE(decode_texture_stage(*s.shadow, s.stage, d));
    for (size_t i = 0; i < sizeof d; ++i) ASSERT_EQ(reinterpret_cast<uint8_t*>(&d)[i], 0xAB);
}

// parse_texture_format sees only the format word, so address, pitch, palette address and signed
// mask stay 0; paletted 0x0B gets 256 entries here, where the stage decode with length code 2 gave
// 64.
TEST(TextureFormat, FormatWords) {
    struct Case { uint32_t word; bool ok; uint32_t width, height, levels, bc, palette_entries; };
    const Case cases[] = {
        {format_word(0x06, 8, 6, 12), true, 256, 64, 9, 0, 0},
        {format_word(0x0E, 5, 5, 6), true, 32, 32, 6, 2, 0},
        {format_word(0x0B, 3, 3, 0), true, 8, 8, 1, 0, 256},
        {format_word(0x12, 3, 3, 1), false},      // linear colour format
        {format_word(0x06, 3, 3, 1, 3, 1), false},  // three-dimensional
        {format_word(0x06, 13, 3, 1), false},     // log2 size 13
        {format_word(0x0D, 3, 3, 1), false},      // unsupported id
    };
    for (const Case& c : cases) {
        TextureDesc d;
        ASSERT_EQ(parse_texture_format(c.word, d), c.ok) << std::hex << c.word;
        if (!c.ok) continue;
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        EXPECT_EQ(d.levels, c.levels);
        EXPECT_EQ(d.bc_kind, c.bc);
        EXPECT_EQ(d.palette_entries, c.palette_entries);
        // OR-ing the four fields checks that all of them are zero in one comparison.
        EXPECT_EQ(d.address | d.pitch | d.palette_address | d.signed_mask, 0u);
    }
}

TEST(TextureSwizzle, KnownPositions) {
    // A 4x2 texture has two x bits and one y bit: x = 3, y = 1 sets x0, y0 and x1, so bits 0, 1
    // and 2 make 7.
    EXPECT_EQ(swizzle_index_2d(3, 1, 4, 2), 7u);  // x0 y0 x1
    // Only x1 is set, and it sits at bit 2, giving 4.
    EXPECT_EQ(swizzle_index_2d(2, 0, 4, 2), 4u);
    EXPECT_EQ(swizzle_index_2d(0, 0, 1, 1), 0u);
    // A 1x1 texture uses no coordinate bits, so the out-of-range (5, 9) still lands on 0.
    EXPECT_EQ(swizzle_index_2d(5, 9, 1, 1), 0u);
    // 8 x 8 x 2: x0 y0 z0 x1 y1 x2 y2
    EXPECT_EQ(swizzle_index_3d(0, 0, 1, 8, 8, 2), 4u);
    // x = 4 is x2, dealt sixth, bit 5, giving 32.
    EXPECT_EQ(swizzle_index_3d(4, 0, 0, 8, 8, 2), 32u);
    // y = 4 is y2 at bit 6, giving 64.
    EXPECT_EQ(swizzle_index_3d(0, 4, 0, 8, 8, 2), 64u);
    // All seven bits set gives 127, the last of the 128 texels.
    EXPECT_EQ(swizzle_index_3d(7, 7, 1, 8, 8, 2), 127u);
}

// Every texel of every power-of-two size lands on its own position inside the texture.
TEST(TextureSwizzle, IsABijection) {
    std::vector<uint8_t> seen;
    // Each index must be below n and may be hit only once; with exactly n visits that means every
    // position is hit once.
    auto check = [&](uint32_t w, uint32_t h, uint32_t d) {
        const uint64_t n = uint64_t(w) * h * d;
        seen.assign(n, 0);
        for (uint32_t z = 0; z < d; ++z)
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    // Depth 1 goes through the 2D function and deeper textures through the 3D one,
                    // so both are covered.
                    const uint32_t i = d == 1 ? swizzle_index_2d(x, y, w, h) : swizzle_index_3d(x, y, z, w, h, d);
                    ASSERT_LT(i, n) << w << "x" << h << "x" << d;
                    // seen[i]++ returns the old count, so any nonzero value means two coordinates
                    // share one position.
                    ASSERT_EQ(seen[i]++, 0) << w << "x" << h << "x" << d << " at " << x << "," << y << "," << z;
                }
    };
    // Every pair of power-of-two sides from 1 to 4096 whose product is at most 2^20 texels.
    for (uint32_t w = 1; w <= 4096; w *= 2)
        for (uint32_t h = 1; h <= 4096; h *= 2)
            if (uint64_t(w) * h <= (1u << 20)) check(w, h, 1);
    check(4096, 4096, 1);
    // Every 3D combination of power-of-two sides up to 64, depth at least 2 so swizzle_index_3d is
    // the one called.
    for (uint32_t w = 1; w <= 64; w *= 2)
        for (uint32_t h = 1; h <= 64; h *= 2)
            for (uint32_t d = 2; d <= 64; d *= 2) check(w, h, d);
}

namespace {

// Stores texels in swizzled order the way the console's tools do: storage position s holds the texel
// whose coordinates are the bits of s dealt out to x, y and z in turn while each axis still has bits.
std::vector<uint8_t> encode_swizzled(const std::vector<uint8_t>& linear, uint32_t w, uint32_t h, uint32_t d,
                                     uint32_t bytes) {
    // The output has the input's size, and each storage position is written exactly once.
    std::vector<uint8_t> out(linear.size());
    // Each axis gets ceil(log2(side)) bits, 0 for a side of 1, so such an axis takes no bits of s.
    uint32_t bits_x = 0, bits_y = 0, bits_z = 0;
    while ((1u << bits_x) < w) ++bits_x;
    while ((1u << bits_y) < h) ++bits_y;
    while ((1u << bits_z) < d) ++bits_z;
    for (uint32_t s = 0; s < w * h * d; ++s) {
        uint32_t x = 0, y = 0, z = 0, rest = s;
        // Each round hands the next bit of s to x, then y, then z, skipping any axis whose bits
        // are used up. For 4x2, s = 7: round 0 gives x0 = 1 and y0 = 1, round 1 gives x1 = 1, so
        // (3, 1), the pair swizzle_index_2d maps to 7.
        for (uint32_t round = 0; rest; ++round) {
            if (round < bits_x) x |= (rest & 1) << round, rest >>= 1;
            if (round < bits_y) y |= (rest & 1) << round, rest >>= 1;
            if (round < bits_z) z |= (rest & 1) << round, rest >>= 1;
        }
        // The source is row-major: texel (z * h + y) * w + x, times the bytes per texel.
        std::memcpy(&out[s * bytes], &linear[((z * h + y) * w + x) * bytes], bytes);
    }
    return out;
}

}  // namespace

TEST(TextureDecode, EncoderRoundTripsThroughTheDecoder) {
    struct Case { uint32_t w, h, d, levels; bool cube; };
    // A single level, a non-square mip chain, a cube with face padding, and a volume whose depth
    // halves down to 1.
    const Case cases[] = {{4, 4, 1, 1, false}, {64, 16, 1, 7, false}, {8, 32, 1, 6, true}, {16, 8, 4, 5, false}};
    for (const Case& c : cases) {
        // The source: each face, each level, texels 0..n numbered, swizzled level by level.
        std::vector<uint8_t> source, expected;
        std::vector<uint64_t> expected_offsets;
        // Counting from 1 gives every texel of every face and level a distinct nonzero value, so
        // any misplaced texel breaks the comparison.
        uint32_t counter = 1;
        for (uint32_t face = 0; face < (c.cube ? 6u : 1u); ++face) {
            const size_t face_start = source.size();
            uint32_t w = c.w, h = c.h, d = c.d;
            for (uint32_t level = 0; level < c.levels; ++level) {
                std::vector<uint8_t> level_linear(size_t(w) * h * d * 4);
                // Format 0x06 passes texel bytes through unchanged, so the expected output is
                // these linear bytes as written.
                for (size_t i = 0; i < level_linear.size(); i += 4, ++counter) std::memcpy(&level_linear[i], &counter, 4);
                // Expected offsets point into the decoded output, which packs levels and faces
                // back to back without the cube padding.
                expected_offsets.push_back(expected.size());
                expected.insert(expected.end(), level_linear.begin(), level_linear.end());
                const std::vector<uint8_t> stored = encode_swizzled(level_linear, w, h, d, 4);
                source.insert(source.end(), stored.begin(), stored.end());
                // Each side halves and stops at 1: 16x8x4 goes to 8x4x2, 4x2x1, 2x1x1 and 1x1x1.
                w = std::max(1u, w / 2), h = std::max(1u, h / 2), d = std::max(1u, d / 2);
            }
            // Each cube face is padded to a multiple of 128 bytes: 8x32 with 6 levels is 1024 +
            // 256 + 64 + 16 + 8 + 4 = 1372 bytes, padded to 1408.
            if (c.cube) source.resize(face_start + ((source.size() - face_start + 127) & ~size_t(127)));
        }
        TextureDesc desc;
        clear_texture_desc(desc);
        desc.format = 0x06;
        desc.width = c.w, desc.height = c.h, desc.depth = c.d, desc.levels = c.levels;
        desc.cube = c.cube, desc.swizzled = 1;
        // The byte size counts the source layout, padding included: 6 × 1408 = 8448 for the cube
        // case.
        ASSERT_EQ(texture_byte_size(desc), source.size());
        std::vector<uint8_t> texels;
        std::vector<uint64_t> offsets;
        // Format 0x06 is not paletted, so no palette is passed.
        ASSERT_TRUE(decode_texture(desc, source.data(), nullptr, texels, offsets));
        EXPECT_EQ(offsets, expected_offsets) << c.w << "x" << c.h << "x" << c.d;
        EXPECT_TRUE(texels == expected) << c.w << "x" << c.h << "x" << c.d;
    }
}

TEST(TextureDecode, ConvertTexel) {
    // All entries are zero except 7, which the I8 case reads.
    uint32_t palette[256] = {};
    palette[7] = 0xA1B2C3D4;
    struct Case { uint32_t kind; uint8_t s[4]; uint8_t bgra[4]; };
    // Output bytes are blue, green, red, alpha: R5G6B5 0xF800 sets only byte 2. Sixteen-bit
    // sources are little-endian, so {0x34, 0x12} is 0x1234, giving A 1, R 2, G 3, B 4, each nibble
    // doubled to 0x11 to 0x44. In A1R5G5B5 the top bit is alpha, so 0x7FFF gives alpha 0. I8
    // yields entry 7 in memory order, D4 C3 B2 A1 on a little-endian host. DXT1 and unsupported
    // kinds write zeros.
    const Case cases[] = {
        {kTexelA8R8G8B8, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {kTexelX8R8G8B8, {1, 2, 3, 4}, {1, 2, 3, 0xFF}},
        {kTexelR5G6B5, {0x00, 0xF8}, {0, 0, 0xFF, 0xFF}},
        {kTexelR5G6B5, {0xE0, 0x07}, {0, 0xFF, 0, 0xFF}},
        {kTexelR5G6B5, {0x10, 0x00}, {0x84, 0, 0, 0xFF}},  // 5-bit 16 -> (16 << 3) | (16 >> 2)
        {kTexelA1R5G5B5, {0xFF, 0x7F}, {0xFF, 0xFF, 0xFF, 0}},
        {kTexelA1R5G5B5, {0x00, 0x80}, {0, 0, 0, 0xFF}},
        {kTexelX1R5G5B5, {0xFF, 0x7F}, {0xFF, 0xFF, 0xFF, 0xFF}},
        {kTexelX1R5G5B5, {0x00, 0x80}, {0, 0, 0, 0xFF}},
        {kTexelA4R4G4B4, {0x34, 0x12}, {0x44, 0x33, 0x22, 0x11}},
        {kTexelY8, {0x5A}, {0x5A, 0x5A, 0x5A, 0xFF}},
        {kTexelAY8, {0x5A}, {0x5A, 0x5A, 0x5A, 0x5A}},
        {kTexelA8, {0x5A}, {0xFF, 0xFF, 0xFF, 0x5A}},
        {kTexelA8Y8, {0x11, 0x99}, {0x99, 0x99, 0x99, 0x11}},
        {kTexelA8B8G8R8, {1, 2, 3, 4}, {3, 2, 1, 4}},
        {kTexelR8G8B8A8, {1, 2, 3, 4}, {2, 3, 4, 1}},
        {kTexelB8G8R8A8, {1, 2, 3, 4}, {4, 3, 2, 1}},
        {kTexelI8, {7}, {0xD4, 0xC3, 0xB2, 0xA1}},
        {kTexelG8B8, {0x12, 0x34}, {0x12, 0x34, 0xFF, 0xFF}},
        {kTexelR6G5B5, {0x00, 0xFC}, {0, 0, 0xFF, 0xFF}},
        {kTexelR6G5B5, {0xFF, 0x03}, {0xFF, 0xFF, 0, 0xFF}},
        {kTexelDXT1, {9, 9, 9, 9}, {0, 0, 0, 0}},
        {kTexelUnsupported, {9, 9, 9, 9}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The 0xEE fill shows every output byte is written, zeros included.
        uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        convert_texel(c.kind, c.s, palette, out);
        EXPECT_EQ(std::memcmp(out, c.bgra, 4), 0)
            << "kind " << c.kind << " got " << int(out[0]) << "," << int(out[1]) << "," << int(out[2]) << "," << int(out[3]);
    }
}

TEST(TextureDecode, SizesAndLevelOffsets) {
    TextureDesc d;
    clear_texture_desc(d);
    // DXT1 takes 8 bytes per 4x4 block: 16x16 blocks are 2048 bytes, 8x8 are 512, 4x4 are 128, 2x2
    // are 32, and the 4, 2 and 1 levels each still take one whole block, 2744 bytes in all.
    d.format = 0x0C, d.width = 64, d.height = 64, d.levels = 7, d.bc_kind = 1;
    std::vector<uint8_t> blocks(2048 + 512 + 128 + 32 + 8 + 8 + 8);
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = uint8_t(i * 7);
    ASSERT_EQ(texture_byte_size(d), blocks.size());
    std::vector<uint8_t> texels;
    std::vector<uint64_t> offsets;
    ASSERT_TRUE(decode_texture(d, blocks.data(), nullptr, texels, offsets));
    // The offsets are running sums of those level sizes.
    EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 2048, 2560, 2688, 2720, 2728, 2736}));
    // Block-compressed data comes out as the same blocks, not expanded to texels.
    EXPECT_TRUE(texels == blocks);

    clear_texture_desc(d);
    d.format = 0x06, d.width = 16, d.height = 16, d.cube = 1, d.swizzled = 1;
    // One 16x16 level of 4-byte texels is 1024 bytes per face, already a multiple of 128, so 6 ×
    // 1024.
    EXPECT_EQ(texture_byte_size(d), 6144u);
    clear_texture_desc(d);
    d.format = 0x0C, d.width = 4, d.height = 4, d.cube = 1, d.bc_kind = 1;
    // Each 4x4 DXT1 face is one 8-byte block padded to 128 bytes: 6 × 128 = 768.
    EXPECT_EQ(texture_byte_size(d), 768u);
    // A cube of DXT1 faces: each face's block sits at its 128-byte stride.
    std::vector<uint8_t> cube(768, 0);
    for (int f = 0; f < 6; ++f) cube[128 * f] = uint8_t(f + 1);
    ASSERT_TRUE(decode_texture(d, cube.data(), nullptr, texels, offsets));
    // Decoded faces are packed 8 bytes apart with the padding dropped.
    EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 8, 16, 24, 32, 40}));
    for (int f = 0; f < 6; ++f) EXPECT_EQ(texels[8 * f], f + 1);

    clear_texture_desc(d);
    // Format 0x1E is kind 1 in the table; a linear texture reads rows pitch bytes apart, and 2560
    // × 480 = 1228800.
    d.format = 0x1E, d.width = 640, d.height = 480, d.pitch = 2560, d.linear = 1;
    EXPECT_EQ(texture_byte_size(d), 1228800u);
    std::vector<uint8_t> frame(1228800);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i ^ (i >> 8));
    ASSERT_TRUE(decode_texture(d, frame.data(), nullptr, texels, offsets));
    EXPECT_EQ(offsets, std::vector<uint64_t>{0});
    ASSERT_EQ(texels.size(), 1228800u);
    const size_t at = (123 * 640 + 321) * 4;
    // Byte 2 is copied through, while byte 3 is forced to 0xFF as X8R8G8B8 does in ConvertTexel.
    EXPECT_EQ(texels[at + 2], frame[at + 2]);
    EXPECT_EQ(texels[at + 3], 0xFF);

    // A volume whose size passes 32 bits keeps its true size.
    clear_texture_desc(d);
    // 4096 × 4096 × 256 × 4 bytes is 2^12 · 2^12 · 2^8 · 2^2 = 2^34, more than 32 bits hold.
    d.format = 0x06, d.width = 4096, d.height = 4096, d.depth = 256, d.levels = 1, d.swizzled = 1;
    EXPECT_EQ(texture_byte_size(d), uint64_t(1) << 34);
}

TEST(TextureDecode, SwizzledTexelAndPalette) {
    TextureDesc d;
    clear_texture_desc(d);
    d.format = 0x06, d.width = 4, d.height = 4, d.swizzled = 1;
    std::vector<uint8_t> src(64);
    // Source texel k holds bytes 4k to 4k + 3.
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i);
    std::vector<uint8_t> texels;
    std::vector<uint64_t> offsets;
    ASSERT_TRUE(decode_texture(d, src.data(), nullptr, texels, offsets));
    // In a 4x4 swizzle, (3, 1) sets x0, y0 and x1, so storage texel 7, bytes 28 to 31; the output
    // position is row-major 1 * 4 + 3.
    EXPECT_EQ(std::vector<uint8_t>(texels.begin() + 4 * (1 * 4 + 3), texels.begin() + 4 * (1 * 4 + 3) + 4),
              (std::vector<uint8_t>{28, 29, 30, 31}));  // (3, 1) from source texel 7

    clear_texture_desc(d);
    d.format = 0x0B, d.width = 2, d.height = 2, d.swizzled = 1, d.palette_entries = 64;
    // Index 64 is one past the 64-entry palette.
    const uint8_t indices[4] = {0, 1, 63, 64};
    std::vector<uint32_t> palette(64);
    // Entries are nonzero, so a zero result can only come from an out-of-range index.
    for (uint32_t i = 0; i < 64; ++i) palette[i] = 0x01020304u * (i + 1);
    // Filling both vectors with junk shows a refused decode leaves them as they were.
    texels.assign(3, 0x55);
    offsets.assign(2, 9);
    EXPECT_FALSE(decode_texture(d, indices, nullptr, texels, offsets));  // no palette words
    EXPECT_EQ(texels.size(), 3u);
    EXPECT_EQ(offsets.size(), 2u);
    ASSERT_TRUE(decode_texture(d, indices, palette.data(), texels, offsets));
    uint32_t got[4];
    // The four output texels are read as 32-bit words and compared directly with the palette
    // words.
    std::memcpy(got, texels.data(), 16);
    // Swizzled 2x2 is x0 y0: storage 1 is (1, 0), 2 is (0, 1); entries past the palette's length are 0.
    EXPECT_EQ(got[0], palette[0]);
    EXPECT_EQ(got[1], palette[1]);
    EXPECT_EQ(got[2], palette[63]);
    // An index past the palette's length yields a whole zero word, alpha included.
    EXPECT_EQ(got[3], 0u);
}

TEST(TextureDecode, SignedChannels) {
    // Two full texels plus one trailing byte, which no mask changes.
    std::vector<uint8_t> texels = {0x80, 0x7F, 0x00, 0xFF, 0x11, 0x22, 0x33, 0x44, 0x99};
    flip_signed_channels(0, texels);
    EXPECT_EQ(texels[1], 0x7F);
    flip_signed_channels(0b0110, texels);  // green and red
    // Each set mask bit XORs 0x80 into one byte of every 4-byte texel: 0x7F becomes 0xFF, 0x00
    // becomes 0x80, 0x22 becomes 0xA2 and 0x33 becomes 0xB3.
    EXPECT_EQ(texels, (std::vector<uint8_t>{0x80, 0xFF, 0x80, 0xFF, 0x11, 0xA2, 0xB3, 0x44, 0x99}));
    flip_signed_channels(0b1001, texels);  // blue and alpha
    // The other two bits toggle bytes 0 and 3: 0x80 becomes 0x00, 0xFF becomes 0x7F, 0x11 becomes
    // 0x91 and 0x44 becomes 0xC4.
    EXPECT_EQ(texels, (std::vector<uint8_t>{0x00, 0xFF, 0x80, 0x7F, 0x91, 0xA2, 0xB3, 0xC4, 0x99}));

    // Block-compressed texels pass through untouched whatever the mask.
    TextureDesc d;
    clear_texture_desc(d);
    // All four mask bits are set, yet a block-compressed format leaves its bytes alone.
    d.format = 0x0C, d.width = 4, d.height = 4, d.bc_kind = 1, d.signed_mask = 0xF;
    const uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint64_t> offsets;
    ASSERT_TRUE(decode_texture(d, block, nullptr, texels, offsets));
    EXPECT_EQ(texels, (std::vector<uint8_t>(block, block + 8)));
    // An uncompressed one is flipped after conversion.
    clear_texture_desc(d);
    d.format = 0x06, d.width = 1, d.height = 1, d.swizzled = 1, d.signed_mask = 0b0010;
    const uint8_t texel[4] = {0x10, 0x20, 0x7F, 0x40};
    ASSERT_TRUE(decode_texture(d, texel, nullptr, texels, offsets));
    // After conversion, mask bit 1 toggles byte 2, so 0x7F becomes 0xFF and the other bytes are
    // unchanged.
    EXPECT_EQ(texels, (std::vector<uint8_t>{0x10, 0x20, 0xFF, 0x40}));
}
