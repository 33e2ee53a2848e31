// Texture descriptors from stage method words and format words, the colour-format table and the
// swizzled texel order of the guest's graphics processor.
#include <cstring>
#include <set>

#include "zr4rt/gpu_texture.hpp"
#include "zr4rt/log.hpp"

namespace zr4rt::gpu {

namespace {

// One 64-bit word per row: kind in bits 0-31, bytes per texel in bits 32-39, swizzled flag in bits 40-47.
constexpr uint64_t row(uint32_t kind, uint32_t bytes, bool swizzled) {
    // Packs one table row so the table can be built at compile time; texture_format_info unpacks
    // it by truncation. For example, row(kind, 4, true) puts 4 at bit 32 and 1 at bit 40.
    return uint64_t(kind) | uint64_t(bytes) << 32 | uint64_t(swizzled ? 1 : 0) << 40;
}
// Fills the gaps in the table and stands for any format past its end; its byte count is 0 and it
// is not swizzled.
constexpr uint64_t kNone = row(kTexelUnsupported, 0, false);
constexpr uint32_t kFormatRows = 0x42;

// Indexed directly by the format byte, bits 8-15 of a format word. Several kinds appear twice,
// once swizzled and once not. The DXT rows carry 0 bytes per texel, which decode_texture_stage
// treats as unusable for depths of 2 or more.
constexpr uint64_t kFormatTable[kFormatRows] = {
    row(kTexelY8, 1, true),           // 0x00
    row(kTexelAY8, 1, true),          // 0x01
    row(kTexelA1R5G5B5, 2, true),     // 0x02
    row(kTexelX1R5G5B5, 2, true),     // 0x03
    row(kTexelA4R4G4B4, 2, true),     // 0x04
    row(kTexelR5G6B5, 2, true),       // 0x05
    row(kTexelA8R8G8B8, 4, true),     // 0x06
    row(kTexelX8R8G8B8, 4, true),     // 0x07
    kNone, kNone, kNone,              // 0x08-0x0A
    row(kTexelI8, 1, true),           // 0x0B
    row(kTexelDXT1, 0, false),        // 0x0C
    kNone,                            // 0x0D
    row(kTexelDXT3, 0, false),        // 0x0E
    row(kTexelDXT5, 0, false),        // 0x0F
    row(kTexelA1R5G5B5, 2, false),    // 0x10
    row(kTexelR5G6B5, 2, false),      // 0x11
    row(kTexelA8R8G8B8, 4, false),    // 0x12
    row(kTexelY8, 1, false),          // 0x13
    kNone, kNone, kNone,              // 0x14-0x16
    row(kTexelG8B8, 2, false),        // 0x17
    kNone,                            // 0x18
    row(kTexelA8, 1, true),           // 0x19
    row(kTexelA8Y8, 2, true),         // 0x1A
    row(kTexelAY8, 1, false),         // 0x1B
    row(kTexelX1R5G5B5, 2, false),    // 0x1C
    row(kTexelA4R4G4B4, 2, false),    // 0x1D
    row(kTexelX8R8G8B8, 4, false),    // 0x1E
    row(kTexelA8, 1, false),          // 0x1F
    row(kTexelA8Y8, 2, false),        // 0x20
    kNone, kNone, kNone, kNone, kNone, kNone,  // 0x21-0x26
    row(kTexelR6G5B5, 2, true),       // 0x27
    row(kTexelG8B8, 2, true),         // 0x28
    kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,  // 0x29-0x30
    kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,  // 0x31-0x39
    row(kTexelA8B8G8R8, 4, true),     // 0x3A
    row(kTexelB8G8R8A8, 4, true),     // 0x3B
    row(kTexelR8G8B8A8, 4, true),     // 0x3C
    kNone, kNone,                     // 0x3D-0x3E
    row(kTexelA8B8G8R8, 4, false),    // 0x3F
    row(kTexelB8G8R8A8, 4, false),    // 0x40
    row(kTexelR8G8B8A8, 4, false),    // 0x41
};

// The smallest e >= 0 with 2^e >= v.
uint32_t ceil_log2(uint32_t v) {
    // Example: v = 5 tests 1, 2 and 4 against 5, then stops at e = 3 because 8 >= 5. v = 0 or 1
    // gives 0. The cap at 32 keeps the shift inside 64 bits.
    uint32_t e = 0;
    while (e < 32 && (uint64_t(1) << e) < v) ++e;
    return e;
}

bool block_compressed(uint32_t kind) { return kind == kTexelDXT1 || kind == kTexelDXT3 || kind == kTexelDXT5; }

uint32_t level_count(uint32_t word) {
    // A zero in bits 16-19 is read as one level, so a descriptor never asks for zero levels.
    const uint32_t n = (word >> 16) & 0xF;
    return n == 0 ? 1 : n;
}

}  // namespace

void clear_texture_desc(TextureDesc& desc) {
    // Zeroes every field, then makes a single-level 2D texture the default by setting depth and
    // levels to 1.
    std::memset(&desc, 0, sizeof desc);
    desc.depth = 1;
    desc.levels = 1;
}

TextureFormatInfo texture_format_info(uint32_t format) {
    // A format at or past kFormatRows takes kNone instead of indexing beyond the array.
    const uint64_t word = format < kFormatRows ? kFormatTable[format] : kNone;
    return {uint32_t(word), uint8_t(word >> 32), uint8_t(word >> 40)};
}

void note_unsupported_texture_format(uint32_t key) {
    // Reached only from the draw, under the GPU mutex.
    static std::set<uint32_t>* seen = new std::set<uint32_t>;
    // insert reports a new element only once per key, so each key is logged a single time.
    if (seen->insert(key).second) zr4rt::log("gpu: texture format 0x%02x not supported yet", key);
}

bool decode_texture_stage(const MethodShadow& shadow, uint32_t stage, TextureDesc& out) {
    // Each stage owns a 64-byte block of method words, and stage & 3 keeps the index among four.
    // For example, stage 2 starts at 0x1B80.
    const uint32_t base = 0x1B00 + 64 * (stage & 3);
    // When bit 30 of the word at base + 0x0C is clear, the function returns before
    // clear_texture_desc, so out keeps its old contents.
    if (!(shadow.method(base + 0x0C) & (1u << 30))) return false;
    const uint32_t word = shadow.method(base + 0x04);
    clear_texture_desc(out);
    out.address = shadow.method(base + 0x00);
    out.format = (word >> 8) & 0xFF;
    const TextureFormatInfo info = texture_format_info(out.format);
    if (info.kind == kTexelUnsupported) {
        note_unsupported_texture_format(out.format);
        return false;
    }
    out.cube = (word >> 2) & 1;
    const uint32_t format_levels = level_count(word);
    out.swizzled = info.swizzled;
    out.linear = !info.swizzled && !block_compressed(info.kind);
    if (out.linear) {
        // A linear texture takes its size from one word: width in the high half, height in the low
        // half. Pitch comes from the top half of base + 0x10, and only one level is used.
        const uint32_t rect = shadow.method(base + 0x1C);
        out.width = rect >> 16;
        out.height = rect & 0xFFFF;
        out.pitch = shadow.method(base + 0x10) >> 16;
        out.levels = 1;
        if (out.width == 0) return false;
    } else {
        // Swizzled and compressed sizes are powers of two from 4-bit log fields; a field of 8
        // gives 256.
        out.width = 1u << ((word >> 20) & 0xF);
        out.height = 1u << ((word >> 24) & 0xF);
        // Depth is read only when the dimension field, bits 4-7, is 3; any other value gives 1.
        out.depth = ((word >> 4) & 0xF) == 3 ? 1u << ((word >> 28) & 0xF) : 1;
        uint32_t largest = ceil_log2(out.width);
        if (ceil_log2(out.height) > largest) largest = ceil_log2(out.height);
        if (ceil_log2(out.depth) > largest) largest = ceil_log2(out.depth);
        // Levels are capped at one more than the largest axis log. For example, a 256x64 texture
        // asking for 15 levels has a largest log of 8, so it gets 9 levels.
        out.levels = format_levels < 1 + largest ? format_levels : 1 + largest;
        if (out.depth >= 2) {
            if (info.bytes == 0 || out.cube) {
                note_unsupported_texture_format(out.format + 256);
                return false;
            }
            if (out.depth > 512) return false;
        }
    }
    // A log field can reach 15, which is 32768, so this caps both axes at 4096. A zero height can
    // only come from the linear rectangle.
    if (out.width > 4096 || out.height == 0 || out.height > 4096) return false;
    switch (info.kind) {
    case kTexelDXT1: out.bc_kind = 1; return true;
    case kTexelDXT3: out.bc_kind = 2; return true;
    case kTexelDXT5: out.bc_kind = 3; return true;
    case kTexelI8: {
        const uint32_t palette = shadow.method(base + 0x20);
        // The palette address is aligned down to 64 bytes. Entries are 256 shifted right by bits
        // 2-3; a field of 2 gives 64.
        out.palette_address = palette & ~0x3Fu;
        out.palette_entries = 256u >> ((palette >> 2) & 3);
        break;
    }
    default: break;
    }
    // The DXT cases return before this line, so their signed_mask stays 0 from clear_texture_desc.
    out.signed_mask = shadow.method(base + 0x14) >> 28;
    return true;
}

bool parse_texture_format(uint32_t word, TextureDesc& out) {
    clear_texture_desc(out);
    out.format = (word >> 8) & 0xFF;
    const TextureFormatInfo info = texture_format_info(out.format);
    if (info.kind == kTexelUnsupported) return false;
    if (!info.swizzled && !block_compressed(info.kind)) return false;
    out.cube = (word >> 2) & 1;
    if (((word >> 4) & 0xF) != 2) return false;
    out.swizzled = info.swizzled;
    const uint32_t log_w = (word >> 20) & 0xF, log_h = (word >> 24) & 0xF;
    out.width = 1u << log_w;
    out.height = 1u << log_h;
    const uint32_t largest = log_w > log_h ? log_w : log_h;
    const uint32_t format_levels = level_count(word);
    out.levels = format_levels < 1 + largest ? format_levels : 1 + largest;
    // Levels are computed before this check, so a rejected word still leaves them filled in out. A
    // log above 12 means a side larger than 4096.
    if (log_w > 12 || log_h > 12) return false;
    if (info.kind == kTexelDXT1) out.bc_kind = 1;
    if (info.kind == kTexelDXT3) out.bc_kind = 2;
    if (info.kind == kTexelDXT5) out.bc_kind = 3;
    // No palette word is read here, so an I8 texture is given all 256 entries.
    if (info.kind == kTexelI8) out.palette_entries = 256;
    return true;
}

uint32_t swizzle_index_3d(uint32_t x, uint32_t y, uint32_t z, uint32_t width, uint32_t height, uint32_t depth) {
    if (width < 2 && height < 2 && depth < 2) return 0;
    uint32_t index = 0, position = 0;
    // Each axis gives one bit per round while the mask is still inside it: x first, then y, then z.
    for (uint64_t mask = 1; mask < width || mask < height || mask < depth; mask <<= 1) {
        if (mask < width) index |= uint32_t((x & mask) != 0) << (position++ & 31);
        if (mask < height) index |= uint32_t((y & mask) != 0) << (position++ & 31);
        if (mask < depth) index |= uint32_t((z & mask) != 0) << (position++ & 31);
    }
    return index;
}

uint32_t swizzle_index_2d(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    // A depth of 1 adds no z bits, which leaves the 2D interleave of x and y.
    return swizzle_index_3d(x, y, 0, width, height, 1);
}

}  // namespace zr4rt::gpu
