// The fixed-function pixel pipeline of the graphics processor (four texture stages, up to eight general
// register combiner stages, the final combiner, fog and the alpha test) as generated fragment shaders.
//
// Each draw condenses everything that changes the shader's text into the pixel shader key, a 172-byte
// record, and everything that only changes values the shader reads into the uniform block `PS`
// (560 bytes, std140). Equal keys give identical text, so the draw path keeps one compiled shader per
// key, named by the key's hash, and stores the key bytes as the shader's source record in its cache:
// the key is a file format (fixed offsets, little-endian words) and any 172 bytes read back are valid
// input to the translator.
//
// Everything here is a pure function of its arguments (the translation also reads two diagnostic
// environment variables on every call); nothing keeps state and nothing fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zr4rt/gpu_shadow.hpp"

namespace zr4rt::gpu {

inline constexpr size_t kPixelShaderKeySize = 172;
inline constexpr size_t kPixelShaderConstantsSize = 560;

// Byte offsets of the key's fields. The four combiner arrays hold one u32 per general stage 0-7.
inline constexpr size_t kKeyColorIcw = 0;            // u32 x 8
inline constexpr size_t kKeyColorOcw = 32;           // u32 x 8
inline constexpr size_t kKeyAlphaIcw = 64;           // u32 x 8
inline constexpr size_t kKeyAlphaOcw = 96;           // u32 x 8
inline constexpr size_t kKeyCombinerControl = 128;   // bits 0-7: general stage count
inline constexpr size_t kKeyFinalCw0 = 132;          // inputs A-D
inline constexpr size_t kKeyFinalCw1 = 136;          // inputs E-G and flags
inline constexpr size_t kKeyStageProgram = 140;      // mode of stage s in bits 5s..5s+4
inline constexpr size_t kKeyOtherStageInput = 144;   // bit 16: source of stage 2; bits 20-21: of stage 3
inline constexpr size_t kKeyAlphaFunc = 148;         // 0 when the alpha test is off
inline constexpr size_t kKeyFogMode = 152;           // 0 when fog is off
inline constexpr size_t kKeyDotMapping = 156;        // 4 bits per stage 1-3
inline constexpr size_t kKeyClipPlaneMode = 160;     // 4 bits per stage 0-3
inline constexpr size_t kKeySamplerKind = 164;       // u8 x 4
inline constexpr size_t kKeySignedMask = 168;        // u8 x 4 (bit 0 a, 1 r, 2 g, 3 b)

// Sampler kinds, one per texture stage, from the texture the draw binds there.
enum SamplerKind : uint8_t {
    kSamplerNone = 0,
    kSampler2D = 1,
    kSampler2DTexels = 2,  // linear layout, coordinates in texels (scaled by texSize)
    kSamplerCube = 3,
    kSampler3D = 4,
};

struct PixelShaderKey {
    uint8_t bytes[kPixelShaderKeySize];

    // The little-endian u32 at a byte offset.
    uint32_t word(size_t offset) const {
        return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
               uint32_t(bytes[offset + 3]) << 24;
    }
    void set_word(size_t offset, uint32_t value) {
        bytes[offset] = uint8_t(value);
        bytes[offset + 1] = uint8_t(value >> 8);
        bytes[offset + 2] = uint8_t(value >> 16);
        bytes[offset + 3] = uint8_t(value >> 24);
    }
    uint8_t sampler_kind(unsigned stage) const { return bytes[kKeySamplerKind + stage]; }
    uint8_t signed_mask(unsigned stage) const { return bytes[kKeySignedMask + stage]; }
    // Texture-stage mode (0-31) of stage 0-3.
    uint32_t stage_mode(unsigned stage) const { return word(kKeyStageProgram) >> (5 * stage) & 0x1F; }
};
static_assert(sizeof(PixelShaderKey) == kPixelShaderKeySize);

// The fragment shaders' uniform block `PS` (set 0, binding 1, std140), byte for byte as the GPU reads it.
struct PixelShaderConstants {
    float c0[8][4];       // combiner factor 0 of general stages 0-7
    float c1[8][4];       // combiner factor 1
    float fc0[4];         // final combiner factors
    float fc1[4];
    float texSize[4][4];  // x, y: coordinate scale per texture stage
    float fogColor[4];
    float alphaRef[4];    // x: reference in 0..1
    float fogParams[4];
    float bumpMat[4][4];  // bump-environment matrix per stage, method order
    float bumpLum[4][4];  // x: luminance scale, y: offset
    float eyeVec[4];
    float depthParams[4];  // x: depth scale
};
static_assert(sizeof(PixelShaderConstants) == kPixelShaderConstantsSize);

// Fills `key` from the method shadow and the draw's four sampler kinds.
void build_pixel_shader_key(PixelShaderKey& key, const MethodShadow& shadow, const uint8_t sampler_kinds[4]);

// Byte-for-byte equality of two keys.
bool pixel_shader_key_equal(const PixelShaderKey& a, const PixelShaderKey& b);

// FNV-1a 64 over the 172 key bytes in ascending order.
uint64_t hash_pixel_shader_key(const PixelShaderKey& key);

// Fills the whole block from the shadow; widths and heights (four each) are read only for stages of
// kind 2.
void fill_pixel_shader_constants(const MethodShadow& shadow, const uint8_t sampler_kinds[4], const uint32_t widths[4],
                                 const uint32_t heights[4], PixelShaderConstants& block);

// The complete GLSL 450 fragment shader for a key. Reads "ZR4_GPU_FLAT" and "ZR4_GPU_MARK_MODES".
std::string translate_pixel_shader(const PixelShaderKey& key);

// Texture-stage helpers (stage s 0-3). The fetch appends the sampling statement of stage s with the given
// coordinate text, then converts the channels its signed mask names. The dot product (s 1-3) appends
// "dot<s> = ..." of the stage's coordinates with its source stage read as a signed vector. The
// reflection appends a block that reflects `eye` about `normal` and fetches stage s with the result.
void psh_texture_fetch(std::string& out, const PixelShaderKey& key, unsigned stage, std::string_view coordinate);
void psh_dot_product(std::string& out, const PixelShaderKey& key, unsigned stage);
void psh_reflect(std::string& out, const PixelShaderKey& key, std::string_view normal, unsigned stage,
                 std::string_view eye);

// Register-combiner text. An input byte is: bits 0-3 register, bit 4 channel (alpha), bits 5-7 mapping.
// `rgb` selects the RGB portion (vec3 values) or the alpha portion (float values).
std::string psh_combiner_input(uint32_t input_byte, bool rgb);
std::string psh_output_mapping(uint32_t mapping, std::string_view x);
// The six statements of one portion of general stage `stage` (products, sum or multiplexer, mapping).
void psh_combiner_stage(std::string& out, uint32_t input_word, uint32_t output_word, bool rgb, unsigned stage);
// The register writes of one portion of general stage `stage`.
void psh_combiner_outputs(std::string& out, uint32_t output_word, bool rgb, unsigned stage);
std::string psh_final_input(uint32_t input_byte, bool rgb);

}  // namespace zr4rt::gpu
