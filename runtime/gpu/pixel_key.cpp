// The pixel shader key and the `PS` uniform block, both filled from the method shadow on every draw.
// Neither allocates: the key is written in place and the block is a fixed record.
#include <algorithm>
#include <bit>
#include <cstring>

#include "zr4rt/gpu_pixel.hpp"

namespace zr4rt::gpu {
namespace {

// 3D-class methods read here (byte offsets).
constexpr uint32_t kMethodAlphaIcw = 0x0260;       // + 4i
constexpr uint32_t kMethodFinalCw0 = 0x0288;
constexpr uint32_t kMethodFinalCw1 = 0x028C;
constexpr uint32_t kMethodFogMode = 0x029C;
constexpr uint32_t kMethodFogEnable = 0x02A4;
constexpr uint32_t kMethodFogColor = 0x02A8;
constexpr uint32_t kMethodAlphaTestEnable = 0x0300;
constexpr uint32_t kMethodAlphaFunc = 0x033C;
constexpr uint32_t kMethodAlphaRef = 0x0340;
constexpr uint32_t kMethodFogParams = 0x09C0;      // three floats
constexpr uint32_t kMethodFactor0 = 0x0A60;        // + 4i
constexpr uint32_t kMethodFactor1 = 0x0A80;        // + 4i
constexpr uint32_t kMethodAlphaOcw = 0x0AA0;       // + 4i
constexpr uint32_t kMethodColorIcw = 0x0AC0;       // + 4i
constexpr uint32_t kMethodClipPlaneMode = 0x17F8;
constexpr uint32_t kMethodEyeVector = 0x181C;      // three floats
// Sampler s's word sits at 0x1B14 + 64s, so sampler 2's texture filter is read at 0x1B94; its top
// four bits become that sampler's signed mask.
constexpr uint32_t kMethodTextureFilter = 0x1B14;  // + 64s
constexpr uint32_t kMethodBumpMatrix = 0x1B28;     // + 64s, four floats
constexpr uint32_t kMethodBumpLumScale = 0x1B38;   // + 64s
constexpr uint32_t kMethodBumpLumOffset = 0x1B3C;  // + 64s
constexpr uint32_t kMethodFinalFactor0 = 0x1E20;
constexpr uint32_t kMethodFinalFactor1 = 0x1E24;
constexpr uint32_t kMethodColorOcw = 0x1E40;       // + 4i
constexpr uint32_t kMethodCombinerControl = 0x1E60;
constexpr uint32_t kMethodStageProgram = 0x1E70;
constexpr uint32_t kMethodDotMapping = 0x1E74;
constexpr uint32_t kMethodOtherStageInput = 0x1E78;

// Factors are A-R-G-B words.
void argb_color(uint32_t word, float out[4]) {
    // Red, green and blue come from bits 16-23, 8-15 and 0-7, alpha from the top byte: 0x80FF4000
    // gives (1.0, 64/255, 0.0, 128/255).
    out[0] = float(word >> 16 & 0xFF) / 255.0f;
    out[1] = float(word >> 8 & 0xFF) / 255.0f;
    out[2] = float(word & 0xFF) / 255.0f;
    out[3] = float(word >> 24) / 255.0f;
}

// The fog colour word holds red in its low byte.
void fog_color(uint32_t word, float out[4]) {
    // Same scale as argb_color but with red and blue swapped: 0x000000FF is pure red here and pure
    // blue there.
    out[0] = float(word & 0xFF) / 255.0f;
    out[1] = float(word >> 8 & 0xFF) / 255.0f;
    out[2] = float(word >> 16 & 0xFF) / 255.0f;
    out[3] = float(word >> 24) / 255.0f;
}

// Reinterprets the stored bits rather than converting the integer: 0x3F800000 yields 1.0f.
float float_word(const MethodShadow& shadow, uint32_t offset) {
    return std::bit_cast<float>(shadow.method(offset));
}

}  // namespace

// Copies the shadow words that translate_pixel_shader reads; words a disabled feature or an unused
// stage would leave unread are stored as 0, so they cannot split otherwise equal keys.
void build_pixel_shader_key(PixelShaderKey& key, const MethodShadow& shadow, const uint8_t sampler_kinds[4]) {
    // Only the bytes before kKeyCombinerControl are cleared, so the per-stage words of stages at
    // or above the count read 0 rather than a previous draw's values.
    std::memset(key.bytes, 0, kKeyCombinerControl);
    const uint32_t control = shadow.method(kMethodCombinerControl);
    // Stages at or above the count stay 0, so a stale word of an unused stage never makes a second key.
    const uint32_t stages = std::min<uint32_t>(control & 0xFF, 8);
    for (uint32_t i = 0; i < stages; ++i) {
        key.set_word(kKeyColorIcw + 4 * i, shadow.method(kMethodColorIcw + 4 * i));
        key.set_word(kKeyColorOcw + 4 * i, shadow.method(kMethodColorOcw + 4 * i));
        key.set_word(kKeyAlphaIcw + 4 * i, shadow.method(kMethodAlphaIcw + 4 * i));
        key.set_word(kKeyAlphaOcw + 4 * i, shadow.method(kMethodAlphaOcw + 4 * i));
    }
    key.set_word(kKeyCombinerControl, control);
    key.set_word(kKeyFinalCw0, shadow.method(kMethodFinalCw0));
    key.set_word(kKeyFinalCw1, shadow.method(kMethodFinalCw1));
    key.set_word(kKeyStageProgram, shadow.method(kMethodStageProgram));
    key.set_word(kKeyOtherStageInput, shadow.method(kMethodOtherStageInput));
    // A disabled test stores 0, which translate_pixel_shader reads as no alpha test, whatever
    // function word the game left behind.
    key.set_word(kKeyAlphaFunc, shadow.method(kMethodAlphaTestEnable) != 0 ? shadow.method(kMethodAlphaFunc) : 0);
    key.set_word(kKeyFogMode, shadow.method(kMethodFogEnable) != 0 ? shadow.method(kMethodFogMode) : 0);
    key.set_word(kKeyDotMapping, shadow.method(kMethodDotMapping));
    key.set_word(kKeyClipPlaneMode, shadow.method(kMethodClipPlaneMode));
    // Samplers of kind 0 get mask 0, so a filter word left on an unbound unit never changes the
    // key; otherwise the top four bits flag alpha, red, green and blue (bits 0-3) for signed
    // conversion.
    for (unsigned s = 0; s < 4; ++s) {
        key.bytes[kKeySamplerKind + s] = sampler_kinds[s];
        key.bytes[kKeySignedMask + s] =
            sampler_kinds[s] != 0 ? uint8_t(shadow.method(kMethodTextureFilter + 64 * s) >> 28) : 0;
    }
}

bool pixel_shader_key_equal(const PixelShaderKey& a, const PixelShaderKey& b) {
    return std::memcmp(a.bytes, b.bytes, kPixelShaderKeySize) == 0;
}

// 64-bit FNV-1a over every key byte, each byte XORed in before the multiply by the prime; like the
// equality test it covers the whole key.
uint64_t hash_pixel_shader_key(const PixelShaderKey& key) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (uint8_t byte : key.bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

void fill_pixel_shader_constants(const MethodShadow& shadow, const uint8_t sampler_kinds[4], const uint32_t widths[4],
                                 const uint32_t heights[4], PixelShaderConstants& block) {
    std::memset(&block, 0, sizeof block);
    const uint32_t control = shadow.method(kMethodCombinerControl);
    // All eight entries are written whatever the stage count: the block does not depend on the key.
    for (uint32_t i = 0; i < 8; ++i) {
        // With bit 0x100 of the combiner control set, entry i reads its own word at 0x0A60 + 4i
        // (entry 3 at 0x0A6C); with it clear, all eight repeat stage 0's word. Bit 0x1000 does the
        // same for the second factor.
        argb_color(shadow.method(kMethodFactor0 + (control & 0x100 ? 4 * i : 0)), block.c0[i]);
        argb_color(shadow.method(kMethodFactor1 + (control & 0x1000 ? 4 * i : 0)), block.c1[i]);
    }
    argb_color(shadow.method(kMethodFinalFactor0), block.fc0);
    argb_color(shadow.method(kMethodFinalFactor1), block.fc1);
    for (unsigned s = 0; s < 4; ++s) {
        float x = 1.0f, y = 1.0f;
        // Only kSampler2DTexels gets reciprocal sizes, which the shader multiplies texel
        // coordinates by to normalize them: a width of 256 gives 1/256. Other kinds and zero sizes
        // keep 1.0, leaving coordinates unchanged.
        if (sampler_kinds[s] == kSampler2DTexels) {
            if (widths[s] != 0) x = 1.0f / float(widths[s]);
            if (heights[s] != 0) y = 1.0f / float(heights[s]);
        }
        block.texSize[s][0] = x;
        block.texSize[s][1] = y;
    }
    fog_color(shadow.method(kMethodFogColor), block.fogColor);
    // Only the low byte counts; the shader scales it back to 0-255 and rounds, so a reference of
    // 0x80 compares as 128.
    block.alphaRef[0] = float(shadow.method(kMethodAlphaRef) & 0xFF) / 255.0f;
    for (unsigned j = 0; j < 3; ++j) {
        block.fogParams[j] = float_word(shadow, kMethodFogParams + 4 * j);
        block.eyeVec[j] = float_word(shadow, kMethodEyeVector + 4 * j);
    }
    for (unsigned s = 0; s < 4; ++s) {
        for (unsigned j = 0; j < 4; ++j) block.bumpMat[s][j] = float_word(shadow, kMethodBumpMatrix + 64 * s + 4 * j);
        block.bumpLum[s][0] = float_word(shadow, kMethodBumpLumScale + 64 * s);
        block.bumpLum[s][1] = float_word(shadow, kMethodBumpLumOffset + 64 * s);
    }
    // The depth-replace stage divides by depthParams.x and falls back to it when its divisor is 0;
    // 1.0 makes the written depth the plain quotient. The other three components stay 0 from the
    // clear.
    block.depthParams[0] = 1.0f;
}

}  // namespace zr4rt::gpu
