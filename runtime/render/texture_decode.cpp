// Guest texels to the renderer's forms: B8G8R8A8 for every uncompressed format (un-swizzled, converted,
// palettes resolved, signed channels moved to excess-128), DXT blocks passed through unchanged.
#include <cstring>

#include "zr4rt/gpu_texture.hpp"
#include "zr4rt/mem.hpp"

namespace zr4rt::gpu {

namespace {

constexpr uint64_t kPhysicalSpan = 0x8000000;  // the graphics processor's 128 MiB physical window

// Widens a 5-bit channel to 8 bits by repeating its top bits below it, so 0 stays 0, 31 becomes
// 255 and 16 becomes 132.
uint8_t expand5(uint32_t x) { return uint8_t((x << 3) | (x >> 2)); }
uint8_t expand6(uint32_t x) { return uint8_t((x << 2) | (x >> 4)); }
// Seventeen times a 4-bit value copies the nibble into both halves of the byte: 15 becomes 255, 8
// becomes 136.
uint8_t expand4(uint32_t x) { return uint8_t(x * 17); }

// DXT1 packs a 4x4 block of texels into 8 bytes; the other block kinds use 16.
uint64_t dxt_block_bytes(uint32_t kind) { return kind == kTexelDXT1 ? 8 : 16; }

// Bytes of one face: every level, from the largest.
uint64_t face_bytes(const TextureDesc& desc, const TextureFormatInfo& info) {
    uint64_t sum = 0;
    uint64_t w = desc.width, h = desc.height, d = desc.depth;
    // Each level halves every axis, stopping at 1. For a 16x16x1 texture with 4-byte texels and 5
    // levels, the sum is 1024 + 256 + 64 + 16 + 4 = 1364 bytes.
    for (uint32_t level = 0; level < desc.levels; ++level) {
        if (info.bytes > 0) {
            sum += d * w * h * info.bytes;
        } else {
            // Block formats cover whole 4x4 blocks, so a partial block rounds up: a 10x6 DXT1
            // level is 3 x 2 blocks of 8 bytes, 48 bytes.
            const uint64_t across = (w + 3) / 4, down = (h + 3) / 4;
            sum += (across ? across : 1) * (down ? down : 1) * dxt_block_bytes(info.kind);
        }
        w = w / 2 ? w / 2 : 1;
        h = h / 2 ? h / 2 : 1;
        d = d / 2 ? d / 2 : 1;
    }
    return sum;
}

// Cube faces start on 128-byte boundaries, so a 1364-byte face takes 1408 bytes.
uint64_t round_up_128(uint64_t v) { return (v + 127) & ~uint64_t(127); }

// Swizzle bits of one axis: the index of (x, y, z) is the OR of the three axes' contributions.
void axis_bits(std::vector<uint32_t>& bits, uint32_t axis, uint32_t w, uint32_t h, uint32_t d) {
    // Holds, for every coordinate along one axis, its swizzled index with the other two
    // coordinates at 0. The loops in decode_texture then build each texel's index with ORs instead
    // of one call per texel.
    const uint32_t n = axis == 0 ? w : axis == 1 ? h : d;
    bits.resize(n);
    for (uint32_t i = 0; i < n; ++i)
        bits[i] = swizzle_index_3d(axis == 0 ? i : 0, axis == 1 ? i : 0, axis == 2 ? i : 0, w, h, d);
}

}  // namespace

uint64_t texture_byte_size(const TextureDesc& desc) {
    const TextureFormatInfo info = texture_format_info(desc.format);
    // A linear texture is a single level of rows that start `pitch` bytes apart. A cube takes six
    // padded faces.
    if (desc.linear) return uint64_t(desc.height) * desc.pitch;
    const uint64_t sum = face_bytes(desc, info);
    return desc.cube ? round_up_128(sum) * 6 : sum;
}

uint64_t texture_read_extent(const TextureDesc& desc) {
    const uint64_t size = texture_byte_size(desc);
    // The read extent can exceed the byte size when a row is wider than the pitch. With width 100
    // at 4 bytes, pitch 256 and height 10, the size is 2560, but the last row ends at 9 x 256 +
    // 400 = 2704.
    if (!desc.linear || desc.height == 0) return size;
    const uint64_t last_row_end =
        uint64_t(desc.height - 1) * desc.pitch + uint64_t(desc.width) * texture_format_info(desc.format).bytes;
    return last_row_end > size ? last_row_end : size;
}

bool read_texture(const TextureDesc& desc, std::vector<uint8_t>& texels, std::vector<uint64_t>& level_offsets) {
    // Only guest RAM is backed at the physical view: anything reaching past it is refused, as is anything
    // past the processor's 128 MiB window.
    const uint64_t ram = zr4rt::mem::ram_size();
    // Without mapped guest memory or a known RAM size, nothing can be read.
    if (!zr4_mem || ram == 0) return false;
    // The top four address bits are dropped, leaving the physical offset.
    const uint64_t address = desc.address & 0x0FFFFFFF;
    const uint64_t size = texture_byte_size(desc);
    if (address + size > kPhysicalSpan) return false;
    if (address + texture_read_extent(desc) > ram) return false;
    const uint32_t* palette = nullptr;
    // Only indexed textures need a palette. It takes 4 bytes per entry, and its range gets the
    // same two bounds checks as the texels.
    if (texture_format_info(desc.format).kind == kTexelI8) {
        const uint64_t palette_address = desc.palette_address & 0x0FFFFFFF;
        const uint64_t palette_bytes = 4ull * desc.palette_entries;
        if (palette_address + palette_bytes > kPhysicalSpan || palette_address + palette_bytes > ram) return false;
        palette = reinterpret_cast<const uint32_t*>(zr4_mem + zr4rt::mem::kRamMirror + palette_address);
    }
    // Through the physical mirror: the game may have made its kernel view of a texture page no-access.
    return decode_texture(desc, zr4_mem + zr4rt::mem::kRamMirror + address, palette, texels, level_offsets);
}

bool decode_texture(const TextureDesc& desc, const uint8_t* source, const uint32_t* palette_words,
                    std::vector<uint8_t>& texels, std::vector<uint64_t>& level_offsets) {
    const TextureFormatInfo info = texture_format_info(desc.format);
    // Zero-filled, so an index past the copied entries reads transparent black. At most 256
    // entries are copied.
    uint32_t palette[256] = {};
    if (info.kind == kTexelI8) {
        if (!palette_words) return false;
        const uint32_t entries = desc.palette_entries < 256 ? desc.palette_entries : 256;
        std::memcpy(palette, palette_words, 4 * size_t(entries));
    }
    texels.clear();
    level_offsets.clear();
    // Bytes per source texel; 0 marks a block-compressed format.
    const uint32_t b = info.bytes;

    if (desc.linear) {
        // A linear texture is decoded as its one level: each source row starts `pitch` bytes after
        // the last and is written packed at 4 bytes per texel.
        level_offsets.push_back(0);
        texels.resize(uint64_t(desc.width) * desc.height * 4);
        uint8_t* out = texels.data();
        for (uint32_t y = 0; y < desc.height; ++y) {
            const uint8_t* row = source + uint64_t(y) * desc.pitch;
            for (uint32_t x = 0; x < desc.width; ++x, out += 4) convert_texel(info.kind, row + uint64_t(x) * b, palette, out);
        }
        flip_signed_channels(desc.signed_mask, texels);
        return true;
    }

    // Each face holds its whole mip chain from the largest level, with cube faces 128-byte
    // aligned. `texels` grows level by level, and each level's start is pushed to `level_offsets`,
    // face after face for a cube.
    const uint64_t size = face_bytes(desc, info);
    const uint64_t stride = desc.cube ? round_up_128(size) : size;
    const uint32_t faces = desc.cube ? 6 : 1;
    std::vector<uint32_t> xbits, ybits, zbits;
    for (uint32_t face = 0; face < faces; ++face) {
        const uint8_t* level_start = source + face * stride;
        uint32_t w = desc.width, h = desc.height, d = desc.depth;
        for (uint32_t level = 0; level < desc.levels; ++level) {
            const uint64_t offset = texels.size();
            level_offsets.push_back(offset);
            uint64_t level_bytes;
            if (b > 0) {
                level_bytes = uint64_t(w) * h * d * b;
                texels.resize(offset + uint64_t(w) * h * d * 4);
                uint8_t* out = texels.data() + offset;
                // A 1x1x1 level has only the texel at index 0, so the axis tables are not built.
                if (w == 1 && h == 1 && d == 1) {
                    convert_texel(info.kind, level_start, palette, out);
                } else {
                    axis_bits(xbits, 0, w, h, d);
                    axis_bits(ybits, 1, w, h, d);
                    axis_bits(zbits, 2, w, h, d);
                    for (uint32_t z = 0; z < d; ++z)
                        for (uint32_t y = 0; y < h; ++y) {
                            // Slice and row contributions are combined once per row. Each texel
                            // then ORs in its x entry and multiplies by the texel size to get its
                            // byte offset in the level.
                            const uint32_t zy = zbits[z] | ybits[y];
                            for (uint32_t x = 0; x < w; ++x, out += 4)
                                convert_texel(info.kind, level_start + uint64_t(zy | xbits[x]) * b, palette, out);
                        }
                }
            } else {
                // Compressed levels are copied unchanged, in whole blocks.
                const uint64_t across = (uint64_t(w) + 3) / 4, down = (uint64_t(h) + 3) / 4;
                level_bytes = (across ? across : 1) * (down ? down : 1) * dxt_block_bytes(info.kind);
                texels.insert(texels.end(), level_start, level_start + level_bytes);
            }
            // The next level starts right after this one in the source, whether this level was
            // converted or copied.
            level_start += level_bytes;
            w = w / 2 ? w / 2 : 1;
            h = h / 2 ? h / 2 : 1;
            d = d / 2 ? d / 2 : 1;
        }
    }
    // Block data stays compressed, so only converted texels have signed channels to move.
    if (b > 0) flip_signed_channels(desc.signed_mask, texels);
    return true;
}

void convert_texel(uint32_t kind, const uint8_t* s, const uint32_t* palette256, uint8_t* out) {
    // Only two-byte kinds read a second byte: a one-byte texel may be the last byte of its buffer.
    const bool packed16 = kind == kTexelR5G6B5 || kind == kTexelA1R5G5B5 || kind == kTexelX1R5G5B5 ||
                          kind == kTexelA4R4G4B4 || kind == kTexelR6G5B5;
    const uint32_t v = packed16 ? uint32_t(s[0]) | uint32_t(s[1]) << 8 : 0;
    // Every case writes blue, green, red and alpha to out[0..3]. In the packed 16-bit kinds blue
    // is in the lowest bits: R5G6B5 0xF800 gives blue 0, green 0, red 255.
    switch (kind) {
    case kTexelA8R8G8B8: out[0] = s[0]; out[1] = s[1]; out[2] = s[2]; out[3] = s[3]; return;
    case kTexelX8R8G8B8: out[0] = s[0]; out[1] = s[1]; out[2] = s[2]; out[3] = 0xFF; return;
    case kTexelR5G6B5:
        out[0] = expand5(v & 31); out[1] = expand6((v >> 5) & 63); out[2] = expand5(v >> 11); out[3] = 0xFF;
        return;
    case kTexelA1R5G5B5:
    case kTexelX1R5G5B5:
        out[0] = expand5(v & 31); out[1] = expand5((v >> 5) & 31); out[2] = expand5((v >> 10) & 31);
        // X1R5G5B5 is always opaque. A1R5G5B5 takes full or zero alpha from its top bit.
        out[3] = kind == kTexelX1R5G5B5 || (v & 0x8000) ? 0xFF : 0;
        return;
    case kTexelA4R4G4B4:
        out[0] = expand4(v & 15); out[1] = expand4((v >> 4) & 15); out[2] = expand4((v >> 8) & 15);
        out[3] = expand4(v >> 12);
        return;
    // Luminance kinds copy their one value into all three colour channels.
    case kTexelY8: out[0] = out[1] = out[2] = s[0]; out[3] = 0xFF; return;
    case kTexelAY8: out[0] = out[1] = out[2] = out[3] = s[0]; return;
    case kTexelA8: out[0] = out[1] = out[2] = 0xFF; out[3] = s[0]; return;
    case kTexelA8Y8: out[0] = out[1] = out[2] = s[1]; out[3] = s[0]; return;
    case kTexelA8B8G8R8: out[0] = s[2]; out[1] = s[1]; out[2] = s[0]; out[3] = s[3]; return;
    case kTexelR8G8B8A8: out[0] = s[1]; out[1] = s[2]; out[2] = s[3]; out[3] = s[0]; return;
    case kTexelB8G8R8A8: out[0] = s[3]; out[1] = s[2]; out[2] = s[1]; out[3] = s[0]; return;
    case kTexelI8: {
        // Palette words are split from the lowest byte up into blue, green, red and alpha.
        const uint32_t entry = palette256[s[0]];
        out[0] = uint8_t(entry); out[1] = uint8_t(entry >> 8); out[2] = uint8_t(entry >> 16); out[3] = uint8_t(entry >> 24);
        return;
    }
    case kTexelG8B8: out[0] = s[0]; out[1] = s[1]; out[2] = 0xFF; out[3] = 0xFF; return;
    case kTexelR6G5B5:
        out[0] = expand5(v & 31); out[1] = expand5((v >> 5) & 31); out[2] = expand6(v >> 10); out[3] = 0xFF;
        return;
    // Kinds with no case decode as transparent black.
    default: out[0] = out[1] = out[2] = out[3] = 0; return;
    }
}

void flip_signed_channels(uint32_t mask, std::vector<uint8_t>& texels) {
    if (mask == 0) return;
    // Each set mask bit picks one byte of every texel: 8 the first byte (blue), 4 green, 2 red, 1
    // alpha, as laid out on a little-endian host. XOR with 0x80 turns a two's-complement byte into
    // excess-128: 0x80 (-128) becomes 0, 0 becomes 0x80, 0x7F becomes 0xFF.
    const uint32_t flip = (mask & 8 ? 0x80u : 0) | (mask & 4 ? 0x8000u : 0) | (mask & 2 ? 0x800000u : 0) |
                          (mask & 1 ? 0x80000000u : 0);
    const size_t count = texels.size() / 4;
    uint8_t* p = texels.data();
    for (size_t i = 0; i < count; ++i, p += 4) {
        uint32_t t;
        std::memcpy(&t, p, 4);
        t ^= flip;
        std::memcpy(p, &t, 4);
    }
}

}  // namespace zr4rt::gpu
