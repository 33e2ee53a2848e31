// Guest textures as the renderer sees them: the descriptor built from a stage's method words (or from a
// texture format word of a disc bundle), the colour-format table, the swizzled texel order, the decoder
// that turns guest texels into B8G8R8A8 texels or passes DXT blocks through, and the two file formats of
// texture dumps (TGA) and replacement packs (DDS).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zr4rt/gpu_shadow.hpp"

namespace zr4rt::gpu {

// Every byte is defined: the texture cache is keyed by a hash of the whole record. Fill one by zeroing
// it, setting depth and levels to 1, then the fields (or use clear_texture_desc).
struct TextureDesc {
    uint32_t address;          // the stage's texture offset word as written; 0 when built from a format word
    uint32_t format;           // colour-format id
    uint32_t width;
    uint32_t height;
    uint32_t depth;            // 1 unless three-dimensional
    uint32_t levels;           // at least 1
    uint32_t pitch;            // bytes per row of a linear texture, else 0
    uint8_t linear;
    uint8_t cube;
    uint8_t swizzled;
    uint8_t reserved;
    uint32_t bc_kind;          // 0 none, 1 DXT1, 2 DXT3, 3 DXT5
    uint32_t palette_address;  // palette word with its low 6 bits cleared; 0 when not paletted
    uint32_t palette_entries;  // 256, 128, 64 or 32; 0 when not paletted
    uint32_t signed_mask;      // bit 0 alpha, 1 red, 2 green, 3 blue
};
static_assert(sizeof(TextureDesc) == 48);

void clear_texture_desc(TextureDesc& desc);

enum TexelKind : uint32_t {
    kTexelA8R8G8B8 = 0,
    kTexelX8R8G8B8 = 1,
    kTexelR5G6B5 = 2,
    kTexelA1R5G5B5 = 3,
    kTexelX1R5G5B5 = 4,
    kTexelA4R4G4B4 = 5,
    kTexelY8 = 6,
    kTexelAY8 = 7,
    kTexelA8 = 8,
    kTexelA8Y8 = 9,
    kTexelA8B8G8R8 = 10,
    kTexelR8G8B8A8 = 11,
    kTexelB8G8R8A8 = 12,
    kTexelI8 = 13,
    kTexelDXT1 = 14,
    kTexelDXT3 = 15,
    kTexelDXT5 = 16,
    kTexelG8B8 = 17,
    kTexelR6G5B5 = 18,
    kTexelUnsupported = 19,
};

struct TextureFormatInfo {
    uint32_t kind;     // TexelKind
    uint8_t bytes;     // per texel; 0 for block-compressed and unsupported formats
    uint8_t swizzled;
};

TextureFormatInfo texture_format_info(uint32_t format);

// The descriptor of texture stage 0..3; false for a disabled stage (out untouched) or an unusable texture.
bool decode_texture_stage(const MethodShadow& shadow, uint32_t stage, TextureDesc& out);
// The descriptor of a two-dimensional swizzled or block-compressed texture from its format word alone.
bool parse_texture_format(uint32_t word, TextureDesc& out);
// "gpu: texture format 0x%02x not supported yet", once per key (a format id, or id + 256 for a volume).
void note_unsupported_texture_format(uint32_t key);

// Position, in texels, of a texel in the swizzled storage of a texture of that size.
uint32_t swizzle_index_2d(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
uint32_t swizzle_index_3d(uint32_t x, uint32_t y, uint32_t z, uint32_t width, uint32_t height, uint32_t depth);

// Bytes the texture occupies in guest memory, all levels and faces. 64-bit: a large volume overflows 32 bits.
uint64_t texture_byte_size(const TextureDesc& desc);
// Bytes the decoder reads from the texture's start: the byte size, or for a linear texture whose pitch is
// below its row's bytes, up to the end of the last row.
uint64_t texture_read_extent(const TextureDesc& desc);

// Checks the texture and its palette against guest RAM and decodes them from guest physical memory.
bool read_texture(const TextureDesc& desc, std::vector<uint8_t>& texels, std::vector<uint64_t>& level_offsets);
// Decodes texture_read_extent(desc) bytes at `source` (and the palette words for a paletted texture).
bool decode_texture(const TextureDesc& desc, const uint8_t* source, const uint32_t* palette,
                    std::vector<uint8_t>& texels, std::vector<uint64_t>& level_offsets);
// One texel to blue, green, red, alpha.
void convert_texel(uint32_t kind, const uint8_t* source, const uint32_t* palette256, uint8_t* out);
// Turns two's-complement channels (mask bit 0 alpha, 1 red, 2 green, 3 blue) into excess-128 form.
void flip_signed_channels(uint32_t mask, std::vector<uint8_t>& texels);

// A loaded replacement texture (DDS): kind 0 is B8G8R8A8 texels, 1..3 DXT1/3/5 blocks as stored.
struct ReplacementTexture {
    uint32_t kind = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t levels = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> level_offsets;
};

// A 32-bit top-down TGA of B8G8R8A8 pixels, written through path + ".part".
bool write_tga(const std::string& path, uint32_t width, uint32_t height, const uint8_t* pixels);
std::optional<ReplacementTexture> load_dds_replacement(const std::string& path);
// Level 0 of a DXT texture into width x height B8G8R8A8 pixels (out zero-filled by the caller).
void decode_dxt(uint32_t kind, const uint8_t* blocks, uint32_t width, uint32_t height, uint8_t* out);
// One 8-byte colour block into 16 B8G8R8A8 pixels.
void decode_dxt_block(const uint8_t* block, bool three_colour_allowed, uint8_t* out);

}  // namespace zr4rt::gpu
