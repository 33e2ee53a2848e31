// Generated pixel shaders running on lavapipe against a CPU model of the pipeline: texture stages,
// register combiners, the final combiner, fog and the alpha test, written from what each piece of the
// hardware pipeline does (not from the translator's text). Each scenario draws one point per pixel with
// its own random inputs, with random textures bound (nearest filtering, so a texel is exact); the
// model's colour (or discard, or depth) must match every pixel. Pixels whose texel or alpha rounding
// the model finds too close to a boundary to call are skipped, and most pixels must be callable.
// The validation layer runs throughout (from the test's environment).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>

#include "zr4rt/gpu_pixel.hpp"
#include "zr4test/shader/compile.hpp"
#include "zr4test/shader/lavapipe.hpp"

using namespace zr4rt::gpu;
namespace sh = zr4test::shader;

namespace {

// Each pixel gets one point, so the 16 x 4 target gives 64 pixels; a named scenario fails unless
// at least 32 of them are callable.
constexpr uint32_t kWidth = 16, kHeight = 4;     // one point per pixel
// With 4 texels per side, the 1% margin in nearest() is a band of 0.0025 in a normalised
// coordinate around each texel edge.
constexpr uint32_t kTexels = 4;                  // textures are 4 x 4 (x 4 slices, x 6 faces)
// The model's colour and alpha come out of clamp01, so a shader-written pixel can never equal -7
// in the float target; a pixel still at -7 was discarded.
constexpr float kDiscarded = -7.0f;              // the clear colour: a pixel the shader discarded keeps it
// Per-channel tolerance for the float target and for depth; the RGBA8 target gets one byte step
// instead.
constexpr float kTolerance = 2e-4f;

// Position at location 0, then the seven inputs of the pixel shader at 1-7, handed on at 0-6.
constexpr const char* kVertex = R"(#version 450
layout(location = 0) in vec4 pos;
layout(location = 1) in vec4 a0;
layout(location = 2) in vec4 a1;
layout(location = 3) in vec4 a2;
layout(location = 4) in vec4 a3;
layout(location = 5) in vec4 a4;
layout(location = 6) in vec4 a5;
layout(location = 7) in vec4 a6;
layout(location = 0) out vec4 oD0;
layout(location = 1) out vec4 oD1;
layout(location = 2) out vec4 oT0;
layout(location = 3) out vec4 oT1;
layout(location = 4) out vec4 oT2;
layout(location = 5) out vec4 oT3;
layout(location = 6) out vec4 oFog;
void main() {
  gl_Position = vec4(pos.xy, 0.5, 1.0);
  gl_PointSize = 1.0;
  oD0 = a0; oD1 = a1; oT0 = a2; oT1 = a3; oT2 = a4; oT3 = a5; oFog = a6;
}
)";

// Defaults to zero, so any model register a stage mode or combiner never writes reads as (0, 0, 0,
// 0).
struct V4 {
    float v[4] = {0, 0, 0, 0};
    float& operator[](int i) { return v[i]; }
    float operator[](int i) const { return v[i]; }
};

float clamp01(float x) { return std::min(std::max(x, 0.0f), 1.0f); }
// Reads an unsigned channel as signed with the step centred at 128: u = 1 gives 1, u = 128/255
// gives 0, and u = 0 gives -128/127, floored to -1.
float sgn8(float u) { return std::max((u * 255.0f - 128.0f) / 127.0f, -1.0f); }
// Rounds to the nearest byte and reads it as two's complement: a byte of 200 gives -56/127, and
// 128 gives -128/127, floored to -1.
float s8(float u) {
    const float v = std::floor(u * 255.0f + 0.5f);
    return std::max((v < 128.0f ? v : v - 256.0f) / 127.0f, -1.0f);
}

// A texture as both the device and the model see it: RGBA8 texels.
struct Tex {
    // One of the kSampler* kinds. A stage with no texture keeps the 1 x 1 x 1 size and still gets
    // one random texel.
    uint8_t kind = 0;
    uint32_t w = 1, h = 1, d = 1, layers = 1;
    std::vector<uint8_t> texels;

    // Indexes the flat vector with x fastest, then y, z and the layer (cube face), four bytes per
    // texel. Example: a 4 x 4 cube at face 2, y 1, x 3 gives ((2*1+0)*4+1)*4+3 = 39, so byte 156.
    V4 texel(uint32_t layer, uint32_t z, uint32_t y, uint32_t x) const {
        const size_t at = ((((size_t(layer) * d + z) * h + y) * w) + x) * 4;
        V4 out;
        for (int c = 0; c < 4; ++c) out[c] = float(texels[at + c]) / 255.0f;
        return out;
    }
};

// The nearest texel index of a normalised coordinate under repeat; unsure when the coordinate lies
// within a hundredth of a texel of an edge.
uint32_t nearest(float u, uint32_t size, bool repeat, bool& unsure) {
    // Example under repeat: u = -0.1 with size 4 gives t = -0.4 and floor -1; C++ % keeps the
    // sign, so -1 % 4 = -1, and adding 4 gives texel 3.
    const float t = u * float(size);
    const float f = t - std::floor(t);
    // An exact texel edge (a coordinate of exactly 0 from a register that was never written) is as
    // sure on the device as here; only a computed value near an edge is in doubt.
    if (f != 0.0f && (f < 0.01f || f > 0.99f)) unsure = true;
    // Taken from the unwrapped coordinate, so under repeat a coordinate of 1.75 lands on the same
    // texel as 0.75.
    int64_t i = int64_t(std::floor(t));
    if (repeat) {
        i %= int64_t(size);
        if (i < 0) i += size;
    } else {
        // Cube faces do not wrap, so their coordinates are clamped to the face's first or last
        // texel.
        i = std::clamp<int64_t>(i, 0, size - 1);
    }
    return uint32_t(i);
}

// The pixel pipeline of one key, for one pixel.
struct Model {
    // The model holds references, so it must not outlive the key, block and textures it was made
    // from. run_scenario makes a fresh model for each pixel, which resets the flags below.
    const PixelShaderKey& key;
    const PixelShaderConstants& ps;
    const std::array<Tex, 4>& tex;

    // Set by any decision too close to call (texel edge, cube face, mux at R0.a = 0.5, alpha
    // rounding); the pixel is then left out of the comparison.
    bool unsure = false;
    bool discarded = false;
    bool depth_written = false;
    // Matches the vertex shader's z = 0.5 with w = 1, the depth any pixel has unless a
    // depth-replace stage writes one.
    float depth = 0.5f;

    // Any kind not handled below leaves the fetch at zero, and the stage's signed mask is then
    // applied to whatever was fetched.
    V4 sample(unsigned s, float x, float y, float z) {
        const Tex& t = tex[s];
        V4 out;
        // Texel-addressed textures are sampled with normalised coordinates here too; run() has
        // already scaled their coordinates by texSize.
        if (t.kind == kSampler2D || t.kind == kSampler2DTexels) {
            out = t.texel(0, 0, nearest(y, t.h, true, unsure), nearest(x, t.w, true, unsure));
        } else if (t.kind == kSampler3D) {
            out = t.texel(0, nearest(z, t.d, true, unsure), nearest(y, t.h, true, unsure), nearest(x, t.w, true, unsure));
        } else if (t.kind == kSamplerCube) {
            // Picks the face from the largest magnitude. The pixel is unsure when the two largest
            // axes are within 0.1% of each other or the direction is nearly zero.
            const float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
            const float big = std::max({ax, ay, az});
            // Two axes of nearly equal size leave the face in doubt.
            const float second = ax == big ? std::max(ay, az) : ay == big ? std::max(ax, az) : std::max(ax, ay);
            if (big - second < 1e-3f * big || big < 1e-3f) unsure = true;
            uint32_t face;
            float sc, tc, ma;
            // The >= comparisons break ties toward x, then y. Faces 0-5 are +x, -x, +y, -y, +z,
            // -z, with the sc/tc choices of the Vulkan cube-map face table.
            if (ax >= ay && ax >= az) {
                face = x >= 0 ? 0 : 1;
                sc = x >= 0 ? -z : z;
                tc = -y;
                ma = ax;
            } else if (ay >= az) {
                face = y >= 0 ? 2 : 3;
                sc = x;
                tc = y >= 0 ? z : -z;
                ma = ay;
            } else {
                face = z >= 0 ? 4 : 5;
                sc = z >= 0 ? x : -x;
                tc = -y;
                ma = az;
            }
            // Example: direction (1, 0.5, -0.25) picks face 0 with sc = 0.25, tc = -0.5 and ma =
            // 1, so u = 0.625 and v = 0.25. That is texel x 2, y 1, and v*4 = 1.0 sits exactly on
            // an edge, which is not counted as unsure.
            const float u = 0.5f * (sc / ma + 1.0f), v = 0.5f * (tc / ma + 1.0f);
            out = t.texel(face, 0, nearest(v, t.h, false, unsure), nearest(u, t.w, false, unsure));
        }
        // Bit j of the stage's signed mask selects a channel: bit 0 alpha, 1 red, 2 green, 3 blue.
        // Each selected channel is converted with sgn8.
        const uint8_t mask = key.signed_mask(s);
        const int channel[4] = {3, 0, 1, 2};  // mask bits: alpha, red, green, blue
        for (int j = 0; j < 4; ++j)
            if (mask >> j & 1) out[channel[j]] = sgn8(out[channel[j]]);
        return out;
    }

    // Stages 0 and 1 always read stage 0. Stage 2 reads bit 16 of the other-stage-input word
    // (stage 0 or 1), and stage 3 reads bits 20-21 (stages 0-3). Example: 0x10000 makes stage 2
    // read T1.
    unsigned source(unsigned s) const {
        const uint32_t other = key.word(kKeyOtherStageInput);
        return s == 2 ? (other >> 16 & 1) : s == 3 ? (other >> 20 & 3) : 0;
    }

    // The source stage's colour read as a signed vector, by the stage's dot mapping.
    std::array<float, 3> signed_source(const V4& t, unsigned src, unsigned s) const {
        std::array<float, 3> v{t[0], t[1], t[2]};
        if ((key.signed_mask(src) & 0xE) == 0xE) return v;
        const uint32_t mapping = key.word(kKeyDotMapping) >> 4 * (s - 1) & 0xF;
        for (int c = 0; c < 3; ++c) {
            if (mapping == 0) v[c] = t[c];
            else if (mapping == 1) v[c] = (t[c] * 255.0f - 128.0f) / 127.0f;
            else if (mapping == 3) v[c] = s8(t[c]);
            else v[c] = t[c] * 2.0f - 1.0f;
        }
        return v;
    }

    // Order matters: fog first, then texture stages 0-3 (a later stage may read an earlier T or
    // dot), then the general combiners, the final combiner and the alpha test. Discard, depth and
    // doubt are reported through the members.
    V4 run(const V4& d0, const V4& d1, const V4 it[4], const V4& fog_in) {
        // With fog off, the fog register's alpha stays 1.
        V4 V0 = d0, V1 = d1, FOG{{ps.fogColor[0], ps.fogColor[1], ps.fogColor[2], 1.0f}};
        if (const uint32_t mode = key.word(kKeyFogMode); mode != 0) {
            // Modes 0x802-0x804 use the magnitude of the fog coordinate. Modes 0x800/0x802 are
            // exponential and 0x801/0x803 squared exponential. 0x804, 0x2601 and any other
            // non-zero mode are linear: p0 = 1.2, p1 = 0.05 and d = 2 give 0.3.
            const float d = (mode == 0x802 || mode == 0x803 || mode == 0x804) ? std::fabs(fog_in[0]) : fog_in[0];
            const float p0 = ps.fogParams[0], p1 = ps.fogParams[1];
            float f;
            if (mode == 0x800 || mode == 0x802) f = p0 + std::exp2(d * p1 * 16.0f) - 1.5f;
            else if (mode == 0x801 || mode == 0x803) f = p0 + std::exp2(-d * d * p1 * p1 * 32.0f) - 1.5f;
            else f = p0 + d * p1 - 1.0f;
            FOG[3] = clamp01(f);
        }
        // Zeroed per pixel, so a stage whose mode fetches nothing, or whose bound kind does not
        // match its mode, contributes (0, 0, 0, 0).
        V4 T[4];
        float dot[4] = {0, 0, 0, 0};
        // Dots the stage's coordinate xyz with its source stage's colour read signed, and stores
        // the result under the stage's own index so that later stages can read dot[s-1].
        auto dot_product = [&](unsigned s) {
            const unsigned src = source(s);
            const auto v = signed_source(T[src], src, s);
            dot[s] = it[s][0] * v[0] + it[s][1] * v[1] + it[s][2] * v[2];
        };
        auto is2d = [&](unsigned s) { return tex[s].kind == kSampler2D || tex[s].kind == kSampler2DTexels; };
        for (unsigned s = 0; s < 4; ++s) {
            const uint32_t mode = key.stage_mode(s);
            const float* scale = ps.texSize[s];
            const unsigned src = source(s);
            // Mode 1 and any mode not listed take the default, a projective 2D fetch. Modes 2, 3,
            // 11, 13 and 14 fetch only when the bound kind is the one the mode needs.
            switch (mode) {
                case 0: break;
                case 2:
                    if (tex[s].kind == kSampler3D) T[s] = sample(s, it[s][0] / it[s][3], it[s][1] / it[s][3], it[s][2] / it[s][3]);
                    break;
                case 3:
                    if (tex[s].kind == kSamplerCube) T[s] = sample(s, it[s][0], it[s][1], it[s][2]);
                    break;
                case 4:
                    // Mode 4 passes the coordinates, clamped to [0, 1], as the colour.
                    for (int c = 0; c < 4; ++c) T[s][c] = clamp01(it[s][c]);
                    break;
                // Bit 4s+j of the clip word governs coordinate j of stage s. Example: 0x5 on stage
                // 0 sets bits 0 and 2, so x and z discard at or above zero while y and w discard
                // below it.
                case 5:  // clip: a set bit discards at or above 0, a clear one below
                    for (int j = 0; j < 4; ++j) {
                        const bool at_or_above = key.word(kKeyClipPlaneMode) >> (4 * s + j) & 1;
                        if (at_or_above ? it[s][j] >= 0.0f : it[s][j] < 0.0f) discarded = true;
                    }
                    break;
                case 6:
                case 7: {
                    // Stage 0 has no earlier stage to offset from.
                    if (s == 0) break;
                    float du, dv;
                    // When blue and green are stored signed (mask bits 2 and 3), the fetched
                    // values are used directly; otherwise the bytes are read with s8. du comes
                    // from blue and dv from green.
                    if ((key.signed_mask(src) & 0xC) == 0xC) {
                        du = T[src][2];
                        dv = T[src][1];
                    } else {
                        du = s8(T[src][2]);
                        dv = s8(T[src][1]);
                    }
                    const float* m = ps.bumpMat[s];
                    // The 2x2 matrix is stored as m0, m1 in the first column and m2, m3 in the
                    // second. The offset is added before the texel scale, with no divide by w.
                    const float pu = m[0] * du + m[2] * dv, pv = m[1] * du + m[3] * dv;
                    if (is2d(s)) T[s] = sample(s, (it[s][0] + pu) * scale[0], (it[s][1] + pv) * scale[1], 0);
                    if (mode == 7) {
                        // The luminance factor is source red * lum[0] + lum[1], clamped; it scales
                        // only rgb, and alpha keeps the fetched value.
                        const float l = clamp01(T[src][0] * ps.bumpLum[s][0] + ps.bumpLum[s][1]);
                        for (int c = 0; c < 3; ++c) T[s][c] *= l;
                    }
                    break;
                }
                case 9:
                    if (s == 0) break;
                    dot_product(s);
                    if (is2d(s)) T[s] = sample(s, dot[s - 1], dot[s], 0);
                    break;
                case 10:
                    if (s == 0) break;
                    dot_product(s);
                    depth_written = true;
                    // Example: dots 0.3 and 0.6 with depthParams[0] = 1 give depth 0.5. A zero
                    // denominator gives depthParams[0] / depthParams[0], which is 1.
                    depth = clamp01((dot[s] != 0.0f ? dot[s - 1] / dot[s] : ps.depthParams[0]) / ps.depthParams[0]);
                    break;
                case 11:
                    // Mode 11 acts only at stage 2. It computes dots 2 and 3 itself (stage 3 still
                    // runs its own mode afterwards) and fetches the cube at (dot1, dot2, dot3).
                    if (s != 2) break;
                    dot_product(2);
                    dot_product(3);
                    if (tex[2].kind == kSamplerCube) T[2] = sample(2, dot[1], dot[2], dot[3]);
                    break;
                case 12:
                case 18: {
                    if (s != 3) break;
                    dot_product(3);
                    if (tex[3].kind != kSamplerCube) break;
                    const float n[3] = {dot[1], dot[2], dot[3]};
                    float e[3];
                    // Mode 12 takes the eye vector from the w of stages 1-3's coordinates; mode 18
                    // takes it from the block.
                    if (mode == 12) {
                        e[0] = it[1][3];
                        e[1] = it[2][3];
                        e[2] = it[3][3];
                    } else {
                        std::copy(ps.eyeVec, ps.eyeVec + 3, e);
                    }
                    const float ne = n[0] * e[0] + n[1] * e[1] + n[2] * e[2];
                    // The 1e-20 floor keeps a zero normal from dividing by zero. r = 2n(n.e)/(n.n)
                    // - e is e reflected about n.
                    const float nn = std::max(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1e-20f);
                    float r[3];
                    for (int c = 0; c < 3; ++c) r[c] = 2.0f * n[c] * ne / nn - e[c];
                    T[3] = sample(3, r[0], r[1], r[2]);
                    break;
                }
                case 13:
                case 14:
                    if (s != 3) break;
                    dot_product(3);
                    // Mode 13 needs a 3D texture and mode 14 a cube, both addressed by (dot1,
                    // dot2, dot3).
                    if (tex[3].kind == (mode == 13 ? kSampler3D : kSamplerCube)) T[3] = sample(3, dot[1], dot[2], dot[3]);
                    break;
                case 15:
                    // Mode 15 fetches at the source's (alpha, red); mode 16 below uses (green,
                    // blue).
                    if (is2d(s)) T[s] = sample(s, T[src][3], T[src][0], 0);
                    break;
                case 16:
                    if (is2d(s)) T[s] = sample(s, T[src][1], T[src][2], 0);
                    break;
                case 17:
                    // Mode 17 fetches nothing; it only leaves a dot product for the next stage.
                    if (s != 0) dot_product(s);
                    break;
                default:
                    // Divides by w and then applies the texel scale, which is 1 for normalised
                    // kinds. run_scenario keeps w in [0.5, 2], so the divide is never by zero.
                    if (is2d(s)) T[s] = sample(s, it[s][0] / it[s][3] * scale[0], it[s][1] / it[s][3] * scale[1], 0);
                    break;
            }
        }
        // R0 starts as (0, 0, 0, T0.a), R1 as zero.
        V4 R0{{0, 0, 0, T[0][3]}}, R1;

        // Register file of the combiners; C0/C1 are per stage.
        auto reg = [&](uint32_t code, const V4& c0, const V4& c1, const V4* sum, const V4* ef, bool& zero) -> V4 {
            zero = false;
            switch (code) {
                case 1: return c0;
                case 2: return c1;
                case 3: return FOG;
                case 4: return V0;
                case 5: return V1;
                case 8: return T[0];
                case 9: return T[1];
                case 10: return T[2];
                case 11: return T[3];
                case 12: return R0;
                case 13: return R1;
                case 14:
                    if (sum) return *sum;
                    break;
                case 15:
                    if (ef) return *ef;
                    break;
            }
            zero = true;
            return V4{};
        };
        // The channel of an input: RGB reads rgb or alpha replicated; alpha reads alpha or blue.
        auto channel = [&](uint32_t byte, bool rgb, const V4& c0, const V4& c1, const V4* sum, const V4* ef) {
            bool zero;
            const V4 r = reg(byte & 0xF, c0, c1, sum, ef, zero);
            std::array<float, 3> x{0, 0, 0};
            if (zero) return x;
            const bool alpha = byte & 0x10;
            if (rgb) {
                for (int c = 0; c < 3; ++c) x[c] = alpha ? r[3] : r[c];
            } else {
                x[0] = alpha ? r[3] : r[2];
            }
            return x;
        };
        // Bits 5-7 select the input mapping: 0 clamps below at 0, 1 is 1 - clamp, 2 is 2x - 1, 3
        // is 1 - 2x, 4 subtracts 0.5, 5 is 0.5 - x, 6 passes the value, 7 negates it. Example: v =
        // 0.25 gives -0.5 under 2 and 0.25 under 5.
        auto general_input = [&](uint32_t byte, bool rgb, const V4& c0, const V4& c1) {
            auto x = channel(byte, rgb, c0, c1, nullptr, nullptr);
            for (float& v : x) {
                switch (byte >> 5 & 7) {
                    case 0: v = std::max(v, 0.0f); break;
                    case 1: v = 1.0f - clamp01(v); break;
                    case 2: v = 2.0f * std::max(v, 0.0f) - 1.0f; break;
                    case 3: v = -2.0f * std::max(v, 0.0f) + 1.0f; break;
                    case 4: v = std::max(v, 0.0f) - 0.5f; break;
                    case 5: v = -std::max(v, 0.0f) + 0.5f; break;
                    case 6: break;
                    case 7: v = -v; break;
                }
            }
            return x;
        };
        // Output mapping from ocw bits 15-17: 1 subtracts 0.5, 2 doubles, 3 does both, 4
        // multiplies by 4, 6 halves, and 0, 5 and 7 leave the value. Every result is clamped to
        // [-1, 1]. Example: mapping 3 with 0.9 gives 0.8.
        auto map_out = [](uint32_t mapping, float v) {
            switch (mapping) {
                case 1: v = v - 0.5f; break;
                case 2: v = v * 2.0f; break;
                case 3: v = (v - 0.5f) * 2.0f; break;
                case 4: v = v * 4.0f; break;
                case 6: v = v * 0.5f; break;
                default: break;
            }
            return std::clamp(v, -1.0f, 1.0f);
        };
        // The stage count is the low byte of the control word, capped at 8, so 0x109 and 255 both
        // run eight stages.
        const uint32_t stages = std::min<uint32_t>(key.word(kKeyCombinerControl) & 0xFF, 8);
        for (uint32_t i = 0; i < stages; ++i) {
            const V4 c0{{ps.c0[i][0], ps.c0[i][1], ps.c0[i][2], ps.c0[i][3]}};
            const V4 c1{{ps.c1[i][0], ps.c1[i][1], ps.c1[i][2], ps.c1[i][3]}};
            // Both portions are computed from the registers as they stood at the stage's start,
            // before any writes.
            std::array<float, 3> res[2][3];  // [rgb, alpha][ab, cd, sum]
            for (int portion = 0; portion < 2; ++portion) {
                const bool rgb = portion == 0;
                // Inputs A-D are the ICW bytes from the top byte down.
                const uint32_t icw = key.word((rgb ? kKeyColorIcw : kKeyAlphaIcw) + 4 * i);
                const uint32_t ocw = key.word((rgb ? kKeyColorOcw : kKeyAlphaOcw) + 4 * i);
                const auto A = general_input(icw >> 24 & 0xFF, rgb, c0, c1), B = general_input(icw >> 16 & 0xFF, rgb, c0, c1);
                const auto C = general_input(icw >> 8 & 0xFF, rgb, c0, c1), D = general_input(icw & 0xFF, rgb, c0, c1);
                const int n = rgb ? 3 : 1;
                std::array<float, 3> ab{}, cd{}, sum{};
                const float dab = A[0] * B[0] + A[1] * B[1] + A[2] * B[2], dcd = C[0] * D[0] + C[1] * D[1] + C[2] * D[2];
                for (int c = 0; c < n; ++c) {
                    // OCW bit 13 (ab) and bit 12 (cd) replace the products with a dot product, in
                    // the rgb portion only; the dot is copied to all three channels.
                    ab[c] = rgb && (ocw & 0x2000) ? dab : A[c] * B[c];
                    cd[c] = rgb && (ocw & 0x1000) ? dcd : C[c] * D[c];
                }
                // Bit 14 selects cd when R0.a >= 0.5, else ab, using R0.a as earlier stages left
                // it. An alpha within 1e-4 of 0.5 leaves the choice in doubt.
                if ((ocw & 0x4000) && std::fabs(R0[3] - 0.5f) < 1e-4f) unsure = true;
                for (int c = 0; c < n; ++c) sum[c] = (ocw & 0x4000) ? (R0[3] >= 0.5f ? cd[c] : ab[c]) : ab[c] + cd[c];
                const uint32_t mapping = ocw >> 15 & 7;
                for (int c = 0; c < n; ++c) {
                    res[portion][0][c] = map_out(mapping, ab[c]);
                    res[portion][1][c] = map_out(mapping, cd[c]);
                    res[portion][2][c] = map_out(mapping, sum[c]);
                }
            }
            // Fog, the constants, and code 0 or any other unlisted code are not writable, so a
            // result sent there is dropped.
            auto target = [&](uint32_t code) -> V4* {
                switch (code) {
                    case 4: return &V0;
                    case 5: return &V1;
                    case 8: return &T[0];
                    case 9: return &T[1];
                    case 10: return &T[2];
                    case 11: return &T[3];
                    case 12: return &R0;
                    case 13: return &R1;
                    default: return nullptr;
                }
            };
            // Destinations are cd in bits 0-3, ab in 4-7 and sum in 8-11. They are written in the
            // order ab, cd, sum, so a later one overwrites an earlier one sent to the same
            // register.
            const uint32_t cocw = key.word(kKeyColorOcw + 4 * i), aocw = key.word(kKeyAlphaOcw + 4 * i);
            const int shifts[3] = {4, 0, 8};  // ab, cd, sum destinations
            for (int k = 0; k < 3; ++k)
                if (V4* t = target(cocw >> shifts[k] & 0xF))
                    for (int c = 0; c < 3; ++c) (*t)[c] = res[0][k][c];
            // Bits 19 and 18 copy the blue of the rgb ab or cd result (the dot, when enabled) into
            // that destination's alpha.
            if (cocw & 0x80000)
                if (V4* t = target(cocw >> 4 & 0xF)) (*t)[3] = res[0][0][2];
            if (cocw & 0x40000)
                if (V4* t = target(cocw & 0xF)) (*t)[3] = res[0][1][2];
            // The alpha portion is written last, so its outputs override those alpha copies for
            // the same register.
            for (int k = 0; k < 3; ++k)
                if (V4* t = target(aocw >> shifts[k] & 0xF)) (*t)[3] = res[1][k][0];
        }

        // The final combiner.
        const uint32_t cw0 = key.word(kKeyFinalCw0), cw1 = key.word(kKeyFinalCw1);
        // Unlike the general stages, the final combiner uses fc0/fc1 for codes 1 and 2.
        const V4 fc0{{ps.fc0[0], ps.fc0[1], ps.fc0[2], ps.fc0[3]}}, fc1{{ps.fc1[0], ps.fc1[1], ps.fc1[2], ps.fc1[3]}};
        V4 SUM, EF;
        for (int c = 0; c < 3; ++c) {
            // cw1 bit 6 inverts V1, bit 5 inverts R0, and bit 7 clamps the sum. Example: V1 = 0.7
            // and R0 = 0.6 give 1.0 with bit 7 and 1.3 without it.
            const float v1x = (cw1 & 0x40) ? 1.0f - clamp01(V1[c]) : clamp01(V1[c]);
            const float r0x = (cw1 & 0x20) ? 1.0f - clamp01(R0[c]) : clamp01(R0[c]);
            SUM[c] = (cw1 & 0x80) ? clamp01(v1x + r0x) : v1x + r0x;
        }
        // Final inputs are clamped to [0, 1], and bit 5 inverts them; there is no other mapping.
        auto final_input = [&](uint32_t byte, bool rgb, const V4* ef) {
            auto x = channel(byte, rgb, fc0, fc1, &SUM, ef);
            for (float& v : x) v = (byte & 0x20) ? 1.0f - clamp01(v) : clamp01(v);
            return x;
        };
        // E and F cannot read EF itself, which they are defining.
        const auto E = final_input(cw1 >> 24 & 0xFF, true, nullptr), F = final_input(cw1 >> 16 & 0xFF, true, nullptr);
        // E and F are the top two bytes of cw1.
        for (int c = 0; c < 3; ++c) EF[c] = E[c] * F[c];
        const auto A = final_input(cw0 >> 24 & 0xFF, true, &EF), B = final_input(cw0 >> 16 & 0xFF, true, &EF);
        const auto C = final_input(cw0 >> 8 & 0xFF, true, &EF), D = final_input(cw0 & 0xFF, true, &EF);
        V4 out;
        // A*B + (1-A)*C + D, clamped. show() sets A = 0 and D = 0, so the colour is C.
        for (int c = 0; c < 3; ++c) out[c] = clamp01(A[c] * B[c] + (1.0f - A[c]) * C[c] + D[c]);
        // G, byte 1 of cw1, gives alpha, read as alpha or blue.
        out[3] = final_input(cw1 >> 8 & 0xFF, false, &EF)[0];

        // A zero word means the test is off. Otherwise the low three bits select never, <, ==, <=,
        // >, !=, >= or always. Both sides are compared as bytes, and an alpha within 0.001 of half
        // a step (0.5 gives 127.5) is unsure.
        if (const uint32_t func = key.word(kKeyAlphaFunc); func != 0) {
            const float scaled = out[3] * 255.0f;
            if (std::fabs(scaled - std::floor(scaled) - 0.5f) < 1e-3f) unsure = true;
            const float a = std::floor(scaled + 0.5f), r = std::floor(ps.alphaRef[0] * 255.0f + 0.5f);
            const bool pass[8] = {false, a < r, a == r, a <= r, a > r, a != r, a >= r, true};
            if (!pass[func & 7]) discarded = true;
        }
        return out;
    }
};

// One scenario: method words (as the game would write them), the four sampler kinds, and input ranges.
struct Scenario {
    // Used in case and saved file names.
    std::string name;
    // Applied after the random block values, so a scenario can override any of them.
    std::vector<std::pair<uint32_t, uint32_t>> methods;
    // Stage 0 only has a texture by default; index s is stage s's kind.
    std::array<uint8_t, 4> kinds{1, 0, 0, 0};
    // Also binds a depth target and compares the model's depth per pixel.
    bool depth = false;
    // Named scenarios must let the model call most pixels; a random key may leave many in doubt (a cube
    // fetch at a zero direction, say), and only the random set as a whole must be callable.
    bool most_callable = true;
};

uint32_t f2u(float f) { return std::bit_cast<uint32_t>(f); }

// Runs a scenario for one seed; returns the number of pixels compared.
int run_scenario(const Scenario& sc, uint32_t seed) {
    std::string why;
    // Without a device the scenario fails and reports no compared pixels.
    sh::Lavapipe* lvp = sh::Lavapipe::get(&why);
    if (!lvp) {
        ADD_FAILURE() << "no lavapipe device: " << why;
        return 0;
    }
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), wide(-1.5f, 1.5f);

    auto shadow = std::make_unique<MethodShadow>();
    // Zeroed so that every method not set below reads as zero.
    std::memset(shadow->method_data, 0, sizeof shadow->method_data);
    // Block-only values are random for every run: factors, fog colour, reference, bump matrices.
    for (uint32_t i = 0; i < 8; ++i) {
        shadow->method_data[(0x0A60 + 4 * i) / 4] = rng();
        shadow->method_data[(0x0A80 + 4 * i) / 4] = rng();
    }
    shadow->method_data[0x1E20 / 4] = rng();
    shadow->method_data[0x1E24 / 4] = rng();
    shadow->method_data[0x02A8 / 4] = rng();
    // The alpha reference uses only the low byte.
    shadow->method_data[0x0340 / 4] = rng() & 0xFF;
    for (uint32_t s = 0; s < 4; ++s) {
        for (uint32_t j = 0; j < 4; ++j) shadow->method_data[(0x1B28 + 64 * s + 4 * j) / 4] = f2u(wide(rng) * 0.5f);
        shadow->method_data[(0x1B38 + 64 * s) / 4] = f2u(unit(rng) * 2.0f);
        shadow->method_data[(0x1B3C + 64 * s) / 4] = f2u(wide(rng) * 0.5f);
    }
    // Fog parameters: p0 in [1, 1.4] and p1 in [-0.15, 0.15].
    shadow->method_data[0x09C0 / 4] = f2u(1.0f + 0.4f * unit(rng));
    shadow->method_data[0x09C4 / 4] = f2u(wide(rng) * 0.1f);
    for (uint32_t j = 0; j < 3; ++j) shadow->method_data[(0x181C + 4 * j) / 4] = f2u(wide(rng));
    for (const auto& [method, value] : sc.methods) shadow->method_data[method / 4] = value;

    PixelShaderKey key;
    build_pixel_shader_key(key, *shadow, sc.kinds.data());
    uint32_t widths[4], heights[4];
    std::array<Tex, 4> tex;
    sh::Draw draw;
    for (unsigned s = 0; s < 4; ++s) {
        Tex& t = tex[s];
        t.kind = sc.kinds[s];
        sh::Texture dt;
        // Texture stage s is bound at 2 + s.
        dt.binding = 2 + s;
        if (t.kind != kSamplerNone) t.w = t.h = kTexels;
        if (t.kind == kSampler3D) t.d = kTexels;
        if (t.kind == kSamplerCube) t.layers = 6;
        dt.view_type = t.kind == kSamplerCube ? VK_IMAGE_VIEW_TYPE_CUBE
                       : t.kind == kSampler3D ? VK_IMAGE_VIEW_TYPE_3D
                                              : VK_IMAGE_VIEW_TYPE_2D;
        // Example: a cube needs 4*4*1*6*4 = 384 bytes.
        t.texels.resize(size_t(t.w) * t.h * t.d * t.layers * 4);
        for (auto& b : t.texels) b = uint8_t(rng());
        dt.width = t.w;
        dt.height = t.h;
        dt.depth = t.d;
        dt.texels = t.texels;
        draw.textures.push_back(dt);
        widths[s] = t.w;
        heights[s] = t.h;
    }
    // Filled with the real sizes, so texel-addressed stages get a 1/4 scale.
    PixelShaderConstants ps;
    fill_pixel_shader_constants(*shadow, sc.kinds.data(), widths, heights, ps);

    const std::string text = translate_pixel_shader(key);
    std::vector<uint32_t> key_words(kPixelShaderKeySize / 4);
    for (size_t i = 0; i < key_words.size(); ++i) key_words[i] = key.word(4 * i);
    const std::string case_name = "psh_lvp_" + sc.name + "_" + std::to_string(seed);
    const sh::Compiled fs = sh::compile_checked(text, sh::Stage::fragment, case_name, key_words);
    // Static: the vertex shader is compiled once for the whole process.
    static const sh::Compiled vs = sh::compile_checked(kVertex, sh::Stage::vertex, "psh_lvp_vertex");
    if (!fs.ok || !vs.ok) {
        ADD_FAILURE() << sc.name << ": " << fs.error << vs.error;
        return 0;
    }

    struct Pixel {
        V4 in[7];
    };
    std::vector<Pixel> pixels(kWidth * kHeight);
    draw.vertex_spirv = vs.spirv;
    draw.fragment_spirv = fs.spirv;
    draw.vertex_count = kWidth * kHeight;
    draw.attribute_count = 8;
    draw.width = kWidth;
    draw.height = kHeight;
    draw.depth = sc.depth;
    draw.depth_clear = 1.0f;
    for (float& c : draw.clear) c = kDiscarded;
    draw.fragment_uniform.resize(sizeof ps);
    std::memcpy(draw.fragment_uniform.data(), &ps, sizeof ps);
    for (uint32_t p = 0; p < kWidth * kHeight; ++p) {
        Pixel& px = pixels[p];
        // Colours lie in [0, 1], coordinate xyz in [-1.5, 1.5], w in [0.5, 2] and the fog
        // coordinate in [-3, 3].
        for (int c = 0; c < 4; ++c) {
            px.in[0][c] = unit(rng);
            px.in[1][c] = unit(rng);
        }
        for (int t = 2; t < 6; ++t) {
            for (int c = 0; c < 3; ++c) px.in[t][c] = wide(rng);
            px.in[t][3] = 0.5f + 1.5f * unit(rng);
        }
        px.in[6][0] = wide(rng) * 2.0f;
        // Pixel centres in clip space: p = 17 is x 1, y 1, giving (-0.8125, -0.25).
        const float x = (float(p % kWidth) + 0.5f) / kWidth * 2.0f - 1.0f;
        const float y = (float(p / kWidth) + 0.5f) / kHeight * 2.0f - 1.0f;
        draw.vertices.insert(draw.vertices.end(), {x, y, 0.0f, 1.0f});
        // Each vertex is eight vec4s: the position and then the seven inputs, matching
        // attribute_count.
        for (int a = 0; a < 7; ++a) draw.vertices.insert(draw.vertices.end(), px.in[a].v, px.in[a].v + 4);
    }
    // The same draw into a float target and into an RGBA8 one (the game's usual target): the float
    // target must match within rounding, the byte target within one step.
    std::vector<sh::Image> images, bytes;
    std::string error;
    // Same draw and inputs, but with a different clear colour and no depth target.
    sh::Draw byte_draw = draw;
    byte_draw.color_format = VK_FORMAT_R8G8B8A8_UNORM;
    // Each value times 255 is a whole byte, so a discarded byte pixel reads back within a step.
    const float byte_clear[4] = {0.2f, 0.4f, 0.6f, 0.8f};
    std::copy(byte_clear, byte_clear + 4, byte_draw.clear);
    byte_draw.depth = false;
    // Either render failing saves the case and ends the scenario with no pixels compared.
    if (!lvp->render(draw, images, &error) || !lvp->render(byte_draw, bytes, &error)) {
        sh::save_case(case_name, text, key_words, error);
        ADD_FAILURE() << sc.name << ": " << error;
        return 0;
    }

    int compared = 0, mismatches = 0;
    std::ostringstream report;
    for (uint32_t p = 0; p < kWidth * kHeight; ++p) {
        Model m{key, ps, tex};
        const V4 it[4] = {pixels[p].in[2], pixels[p].in[3], pixels[p].in[4], pixels[p].in[5]};
        const V4 want = m.run(pixels[p].in[0], pixels[p].in[1], it, pixels[p].in[6]);
        // Unsure pixels are neither compared nor counted.
        if (m.unsure) continue;
        ++compared;
        const float* got = images[0].at(p % kWidth, p / kWidth);
        const float* got_byte = bytes[0].at(p % kWidth, p / kWidth);
        bool ok = true;
        for (int c = 0; c < 4; ++c) {
            const float w = m.discarded ? kDiscarded : want[c];
            if (!(std::fabs(got[c] - w) <= kTolerance)) ok = false;
            const float wb = m.discarded ? byte_clear[c] : want[c];
            if (!(std::fabs(got_byte[c] - wb) <= 1.0f / 255.0f + 1e-6f)) ok = false;
        }
        if (sc.depth) {
            // Depth is cleared to 1, which a discarded pixel keeps.
            const float d = images[1].at(p % kWidth, p / kWidth)[0];
            const float wd = m.discarded ? 1.0f : m.depth;
            if (!(std::fabs(d - wd) <= kTolerance)) ok = false;
        }
        // Every mismatch is counted, but only the first four are described.
        if (!ok && mismatches++ < 4) {
            report << "  pixel " << p << ": got " << got[0] << ' ' << got[1] << ' ' << got[2] << ' ' << got[3]
                   << " (bytes " << got_byte[0] << ' ' << got_byte[1] << ' ' << got_byte[2] << ' ' << got_byte[3] << ')';
            if (sc.depth) report << " depth " << images[1].at(p % kWidth, p / kWidth)[0];
            report << "; model " << (m.discarded ? "discard" : "") << ' ' << want[0] << ' ' << want[1] << ' '
                   << want[2] << ' ' << want[3] << " depth " << m.depth << '\n';
        }
    }
    if (mismatches) {
        sh::save_case(case_name, text, key_words, report.str());
        ADD_FAILURE() << sc.name << " seed " << seed << ": " << mismatches << " of " << compared
                      << " pixels differ from the model\n"
                      << report.str();
    }
    if (sc.most_callable)
        EXPECT_GE(compared, int(kWidth * kHeight) / 2) << sc.name << ": too few pixels the model could call";
    return compared;
}

// Combiner words.
constexpr uint32_t in(uint32_t reg, uint32_t mapping = 0, bool alpha = false) {
    return reg | (alpha ? 0x10 : 0) | mapping << 5;
}
constexpr uint32_t icw(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }
// Packs as the model reads it: cd bits 0-3, ab 4-7, sum 8-11, flags as given, mapping bits 15-17.
constexpr uint32_t ocw(uint32_t ab, uint32_t cd, uint32_t sum, uint32_t flags = 0, uint32_t mapping = 0) {
    return cd | ab << 4 | sum << 8 | flags | mapping << 15;
}
// The register codes of the model's reg().
constexpr uint32_t kZero = 0, kC0 = 1, kC1 = 2, kFog = 3, kV0 = 4, kV1 = 5, kT0 = 8, kT1 = 9, kT2 = 10, kT3 = 11,
                   kR0 = 12, kR1 = 13, kSum = 14, kEf = 15;
// Input mapping codes as general_input numbers them.
constexpr uint32_t kInvert = 1, kExpand = 2, kHalfNegate = 5, kSignedIdentity = 6;

// The final combiner passing one register: A = 0, so the colour is C (+ D = 0); G its alpha.
std::vector<std::pair<uint32_t, uint32_t>> show(uint32_t reg) {
    // E and F are zero, and G takes the register's alpha.
    return {{0x0288, icw(0, 0, in(reg), 0)}, {0x028C, icw(0, 0, in(reg, 0, true), 0)}};
}

// Entries are applied in order, so b's entries override a's for the same method.
std::vector<std::pair<uint32_t, uint32_t>> join(std::vector<std::pair<uint32_t, uint32_t>> a,
                                                const std::vector<std::pair<uint32_t, uint32_t>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Five bits per stage, stage 0 lowest. Example: program(1, 17, 9) = 1 + 544 + 9216 = 0x2621.
uint32_t program(uint32_t m0, uint32_t m1 = 0, uint32_t m2 = 0, uint32_t m3 = 0) {
    return m0 | m1 << 5 | m2 << 10 | m3 << 15;
}

std::vector<Scenario> scenarios() {
    std::vector<Scenario> list;
    // Modulate: texture x diffuse into R0 in one general stage, alpha likewise.
    list.push_back({"modulate",
                    join({{0x1E70, program(1)},
                          {0x1E60, 1},
                          {0x0AC0, icw(in(kT0), in(kV0), 0, 0)},
                          {0x1E40, ocw(kR0, 0, 0)},
                          {0x0260, icw(in(kT0, 0, true), in(kV0, 0, true), 0, 0)},
                          {0x0AA0, ocw(kR0, 0, 0)}},
                         show(kR0))});
    // Lerp in the final combiner: V0 between T0 and a texel-addressed T1, plus specular, clamped.
    list.push_back({"lerp_texel_addressed",
                    {{0x1E70, program(1, 1)},
                     {0x0288, icw(in(kV0), in(kT0), in(kT1), in(kV1, kInvert))},
                     {0x028C, icw(in(kT0), in(kV1), in(kT1, 0, true), 0xE0)}},
                    {1, 2, 0, 0}});
    // Dot3: expanded normal map against expanded diffuse, to R0 (blue to alpha too).
    list.push_back({"dot3_expand_normal",
                    join({{0x1E70, program(1)},
                          {0x1E60, 1},
                          {0x0AC0, icw(in(kT0, kExpand), in(kV0, kExpand), in(kC0), in(kV1))},
                          {0x1E40, ocw(kR0, kR1, 0, 0x2000 | 0x80000)},
                          {0x0260, icw(in(kR0, 0, true), in(kZero, kInvert), 0, 0)},
                          {0x0AA0, ocw(kT1, 0, 0)}},
                         show(kR0))});
    // Multiplexer on R0.a (the alpha of T0), with bias-and-scale output mapping, into R1 over two stages.
    list.push_back({"mux_two_stages",
                    join({{0x1E70, program(1, 1)},
                          {0x1E60, 2 | 0x100},
                          {0x0AC0, icw(in(kT0), in(kV0), in(kT1), in(kV1))},
                          {0x1E40, ocw(0, 0, kR1, 0x4000, 3)},
                          {0x0260, icw(in(kT1, 0, true), in(kC0, 0, true), in(kV1), in(kC1))},
                          {0x0AA0, ocw(0, kV0, kR1, 0, 2)},
                          {0x0AC4, icw(in(kR1, kHalfNegate), in(kC0, kSignedIdentity), in(kR1, 0, true), in(kV0, 7))},
                          {0x1E44, ocw(kT2, kT3, kR1, 0, 6)},
                          {0x0264, icw(in(kR1, 0, true), in(kEf), in(kSum), in(kV0, 4))},
                          {0x0AA4, ocw(0, 0, kR1, 0x3000, 4)},
                          {0x0288, icw(in(kT2), in(kR1), in(kT3), in(kSum))},
                          {0x028C, icw(in(kR1), in(kEf, kInvert), in(kR1, 0, true), 0x20)}},
                         {})});
    // Bump environment: signed blue/green of T0 (stored signed, mask 0xC) or read as bytes (s8).
    for (uint32_t mode : {6u, 7u})
        for (uint32_t filter : {0xC0000000u, 0u}) {
            // Stage 0's signed mask comes from the top nibble of 0x1B14, so 0xC0000000 marks blue
            // and green signed and 0 leaves them as bytes.
            list.push_back({std::string(mode == 6 ? "bump" : "bump_luminance") + (filter ? "_signed" : "_bytes"),
                            join({{0x1E70, program(1, mode)}, {0x1B14, filter}}, show(kT1)),
                            {1, 1, 0, 0}});
        }
    // Stage 2 takes its offset from T1 when told to.
    list.push_back({"bump_stage2_from_t1",
                    join({{0x1E70, program(1, 1, 6)}, {0x1E78, 0x10000}, {0x1B54, 0xC0000000}}, show(kT2)),
                    {1, 1, 1, 0}});
    // Dot mappings 0-3: stage 1 takes a dot product, stage 2 a second one and fetches at (dot1, dot2).
    for (uint32_t mapping = 0; mapping < 4; ++mapping)
        list.push_back({"dot_mapping_" + std::to_string(mapping),
                        join({{0x1E70, program(1, 17, 9)}, {0x1E74, mapping * 0x111u}}, show(kT2)),
                        {1, 0, 1, 0}});
    // Projective fetch on a texel-addressed texture, and a 3D fetch.
    list.push_back({"projective_texel_addressed", join({{0x1E70, program(1)}}, show(kT0)), {2, 0, 0, 0}});
    list.push_back({"volume", join({{0x1E70, program(2)}}, show(kT0)), {4, 0, 0, 0}});
    // Cube: a direct cube fetch; the dot-product cube fetch and both reflections (eye from the
    // coordinates' w, and the constant eye vector).
    list.push_back({"cube", join({{0x1E70, program(3)}}, show(kT0)), {3, 0, 0, 0}});
    // Stage 1 dots, stage 2 (mode 11) fetches a cube at the three dots, and stage 3 (mode 12)
    // reflects with the eye vector from w; mapping 2 on all three stages.
    list.push_back({"dot_cube_reflect",
                    {{0x1E70, program(1, 17, 11, 12)},
                     {0x1E74, 0x222},
                     {0x0288, icw(in(kV0), in(kT2), in(kT3), 0)},
                     {0x028C, icw(0, 0, in(kT3, 0, true), 0)}},
                    {1, 0, 3, 3}});
    // Stages 1 and 2 both only dot, and stage 3 reflects against the block's eye vector.
    list.push_back({"dot_cube_eye_vector",
                    {{0x1E70, program(1, 17, 17, 18)},
                     {0x0288, icw(0, 0, in(kT3), 0)},
                     {0x028C, icw(0, 0, in(kT3, 0, true), 0)}},
                    {1, 0, 0, 3}});
    // Fog: the usual blend of the fog colour over the texture by the fog factor.
    for (uint32_t mode : {0x800u, 0x801u, 0x802u, 0x803u, 0x804u, 0x2601u}) {
        std::ostringstream name;
        name << "fog_" << std::hex << mode;
        // A = fog alpha, B = T0, C = fog colour, so out = f*T0 + (1-f)*fog. 0x02A4 enables fog and
        // 0x029C holds the mode.
        list.push_back({name.str(),
                        {{0x1E70, program(1)},
                         {0x02A4, 1},
                         {0x029C, mode},
                         {0x0288, icw(in(kFog, 0, true), in(kT0), in(kFog), 0)},
                         {0x028C, icw(0, 0, in(kT0, 0, true), 0)}}});
    }
    // Alpha test: every comparison against a random reference.
    for (uint32_t func = 0x200; func <= 0x207; ++func)
        list.push_back({"alpha_" + std::to_string(func & 7),
                        join({{0x1E70, program(4)}, {0x0300, 1}, {0x033C, func}}, show(kV0)),
                        {0, 0, 0, 0}});
    // Signed channels (sgn8) shown as x/2 + 1/2 through a general stage, all four channels.
    list.push_back({"sgn8_channels",
                    join({{0x1E70, program(1)},
                          {0x1B14, 0xF0000000},
                          {0x1E60, 1},
                          {0x0AC0, icw(in(kT0, kSignedIdentity), in(kZero, kHalfNegate), in(kZero, kInvert),
                                       in(kZero, kHalfNegate))},
                          {0x1E40, ocw(0, 0, kR0)},
                          {0x0260, icw(in(kT0, kSignedIdentity, true), in(kZero, kHalfNegate), in(kZero, kInvert),
                                       in(kZero, kHalfNegate))},
                          {0x0AA0, ocw(0, 0, kR0)}},
                         show(kR0))});
    // Depth replace: stage 2 writes dot1 / dot2 as the depth.
    list.push_back({"depth_replace", join({{0x1E70, program(1, 17, 10)}, {0x1E74, 0x030}}, show(kT0)), {1, 0, 0, 0},
                    true});
    // Clip-plane mode and a texture-coordinate colour, in one.
    list.push_back({"clip_planes", join({{0x1E70, program(5, 4)}, {0x17F8, 0x5}}, show(kT1)), {0, 0, 0, 0}});
    return list;
}

// A key of random words: every combiner word, stage count and factor bits, final combiner, stage
// modes with random kinds and signed channels, dot mappings, sources, fog and alpha test.
Scenario random_scenario(uint32_t seed) {
    std::mt19937 rng(seed);
    Scenario sc;
    sc.name = "random_" + std::to_string(seed);
    // Random keys are judged only on the total over all keys, in RandomKeysMatchTheModel.
    sc.most_callable = false;
    auto word = [&] { return uint32_t(rng()); };
    for (uint32_t i = 0; i < 8; ++i) {
        sc.methods.push_back({0x0AC0 + 4 * i, word()});
        // Output words keep only the low 20 bits, which hold the destinations, flags and mapping.
        sc.methods.push_back({0x1E40 + 4 * i, word() & 0xFFFFF});
        sc.methods.push_back({0x0260 + 4 * i, word()});
        sc.methods.push_back({0x0AA0 + 4 * i, word() & 0xFFFFF});
    }
    // Stage count 0-9 (9 is capped to 8), plus the per-stage factor bits 0x100 and 0x1000.
    sc.methods.push_back({0x1E60, rng() % 10 | (word() & 0x1100)});
    sc.methods.push_back({0x0288, word()});
    sc.methods.push_back({0x028C, word()});
    sc.methods.push_back({0x1E70, word()});
    sc.methods.push_back({0x1E74, word()});
    sc.methods.push_back({0x1E78, word()});
    sc.methods.push_back({0x17F8, word()});
    const uint32_t fogs[] = {0x800, 0x801, 0x802, 0x803, 0x804, 0x2601};
    sc.methods.push_back({0x02A4, rng() % 2});
    sc.methods.push_back({0x029C, fogs[rng() % 6]});
    sc.methods.push_back({0x0300, rng() % 2});
    sc.methods.push_back({0x033C, 0x200 + rng() % 8});
    for (uint32_t s = 0; s < 4; ++s) {
        // Only the top nibble reaches the signed mask.
        sc.methods.push_back({0x1B14 + 64 * s, word() & 0xF0000000});
        sc.kinds[s] = uint8_t(rng() % 5);
    }
    return sc;
}

class PixelLavapipe : public testing::TestWithParam<int> {};

TEST(PixelLavapipeDevice, ValidationLayerIsLive) {
    std::string why;
    sh::Lavapipe* lvp = sh::Lavapipe::get(&why);
    ASSERT_NE(lvp, nullptr) << why;
    EXPECT_TRUE(lvp->validation_live());
}

// Scenarios are split over shards so that ctest can spread them.
TEST_P(PixelLavapipe, ScenariosMatchTheModel) {
    // The diagnostic switches add lines to the text, so they are cleared to test the plain
    // translation.
    unsetenv("ZR4_GPU_FLAT");
    unsetenv("ZR4_GPU_MARK_MODES");
    const auto list = scenarios();
    const int shard = GetParam();
    for (size_t i = 0; i < list.size(); ++i) {
        // Scenario i runs in shard i % 4, with seeds 7919 + i and 15838 + i.
        if (int(i % 4) != shard) continue;
        for (uint32_t seed = 1; seed <= 2; ++seed) run_scenario(list[i], seed * 7919u + uint32_t(i));
    }
}
INSTANTIATE_TEST_SUITE_P(Shards, PixelLavapipe, testing::Range(0, 4));

// Random keys against the model; ZR4_PSH_DIFF_KEYS sets the number per shard (default 6).
TEST_P(PixelLavapipe, RandomKeysMatchTheModel) {
    unsetenv("ZR4_GPU_FLAT");
    unsetenv("ZR4_GPU_MARK_MODES");
    const char* env = std::getenv("ZR4_PSH_DIFF_KEYS");
    // A value that is not a number gives 0 keys, which also makes the threshold below 0.
    const int keys = env ? std::atoi(env) : 6;
    int compared = 0;
    // Key seeds 1000*shard + k + 1 stay distinct across shards while fewer than 1000 keys are run;
    // every key uses pixel seed 1.
    for (int k = 0; k < keys; ++k) compared += run_scenario(random_scenario(uint32_t(1000 * GetParam() + k + 1)), 1);
    EXPECT_GE(compared, keys * int(kWidth * kHeight) / 2) << "too few pixels the model could call";
}

}  // namespace
