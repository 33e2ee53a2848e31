// Pixel pipeline translation: the frame of the fragment shader (declarations, prologue, fog, the four
// texture stages, the alpha test, diagnostic marks) around the combiner text. The text is a pure
// function of the key bytes and the two diagnostic switches, so equal keys always share one shader.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zr4rt/gpu_pixel.hpp"

namespace zr4rt::gpu {
namespace {

// Inputs match the vertex shaders' outputs; the two helpers read a byte channel as a signed value:
// sgn8 a channel stored with its top bit flipped, s8 a two's-complement byte.
constexpr std::string_view kHead =
    "#version 450\n"
    "layout(location = 0) in vec4 iD0;\n"
    "layout(location = 1) in vec4 iD1;\n"
    "layout(location = 2) in vec4 iT0;\n"
    "layout(location = 3) in vec4 iT1;\n"
    "layout(location = 4) in vec4 iT2;\n"
    "layout(location = 5) in vec4 iT3;\n"
    "layout(location = 6) in vec4 iFog;\n"
    "layout(set = 0, binding = 1, std140) uniform PS {\n"
    "  vec4 c0[8]; vec4 c1[8]; vec4 fc0; vec4 fc1; vec4 texSize[4]; vec4 fogColor; vec4 alphaRef;\n"
    "  vec4 fogParams; vec4 bumpMat[4]; vec4 bumpLum[4]; vec4 eyeVec; vec4 depthParams;\n"
    "};\n"
    "float sgn8(float u) { return max((u * 255.0 - 128.0) / 127.0, -1.0); }\n"
    "float s8(float u) { float v = floor(u * 255.0 + 0.5); return max((v < 128.0 ? v : v - 256.0) / 127.0, -1.0); }\n";

// FOG starts with alpha 1.0, which only the fog block replaces; T0-T3 start at zero, so a stage
// that emits no fetch leaves zero for the combiners.
constexpr std::string_view kPrologue =
    "layout(location = 0) out vec4 oColor;\n"
    "void main() {\n"
    "  vec4 V0 = iD0, V1 = iD1;\n"
    "  vec4 FOG = vec4(fogColor.rgb, 1.0);\n"
    "  vec4 T0 = vec4(0.0), T1 = vec4(0.0), T2 = vec4(0.0), T3 = vec4(0.0);\n";

std::string digit(unsigned n) { return std::string(1, char('0' + n)); }
std::string ts(unsigned s) { return "T" + digit(s); }
std::string its(unsigned s) { return "iT" + digit(s); }

bool is_2d(uint8_t kind) { return kind == kSampler2D || kind == kSampler2DTexels; }

// The stage whose result feeds stage s's dependent reads.
unsigned source_stage(const PixelShaderKey& key, unsigned s) {
    // Stage 2 reads stage 0 or 1 (bit 16), stage 3 any of stages 0-3 (bits 20-21); stages 0 and 1
    // always name stage 0. A word of 0x00210000 gives stage 2 source 1 and stage 3 source 2.
    const uint32_t other = key.word(kKeyOtherStageInput);
    if (s == 2) return other >> 16 & 1;
    if (s == 3) return other >> 20 & 3;
    return 0;
}

void fog(std::string& out, uint32_t mode) {
    out += "  { float d = ";
    out += (mode == 0x802 || mode == 0x803 || mode == 0x804) ? "abs(iFog.x)" : "iFog.x";
    out += ";\n";
    // Modes 0x800 and 0x802 emit the exponential curve, 0x801 and 0x803 the squared one, and any
    // other mode the linear one; at d = 0 the linear form gives fogParams.x - 1.
    if (mode == 0x800 || mode == 0x802)
        out += "    float f = fogParams.x + exp2(d * fogParams.y * 16.0) - 1.5;\n";
    else if (mode == 0x801 || mode == 0x803)
        out += "    float f = fogParams.x + exp2(-d * d * fogParams.y * fogParams.y * 32.0) - 1.5;\n";
    else
        out += "    float f = fogParams.x + d * fogParams.y - 1.0;\n";
    out += "    FOG.a = clamp(f, 0.0, 1.0); }\n";
}

// Bump environment (modes 6 and 7): the source stage's blue and green perturb this stage's coordinate
// through the stage's 2x2 matrix; mode 7 also scales the colour by the source's red as luminance.
void bump_environment(std::string& out, const PixelShaderKey& key, unsigned s, bool luminance) {
    const unsigned src = source_stage(key, s);
    const std::string tsrc = ts(src), sd = digit(s);
    // Bits 2 and 3 of the source's signed mask mean its green and blue were already converted by
    // sgn8 after its fetch; otherwise both are read as two's-complement bytes through s8.
    const std::string offset = (key.signed_mask(src) & 0xC) == 0xC
                                   ? tsrc + ".bg"
                                   : "vec2(s8(" + tsrc + ".b), s8(" + tsrc + ".g))";
    out += "  { vec2 duv = " + offset + ";\n";
    // mat2 takes columns, so with m = bumpMat[s] duv becomes (m.x*du + m.z*dv, m.y*du + m.w*dv).
    out += "    duv = mat2(bumpMat[" + sd + "].xy, bumpMat[" + sd + "].zw) * duv;\n";
    // The offset is added before scaling by texSize, so for texel-addressed samplers duv is in
    // texels; a non-2D sampler skips the fetch and leaves T at zero.
    if (is_2d(key.sampler_kind(s))) psh_texture_fetch(out, key, s, "(" + its(s) + ".xy + duv) * texSize[" + sd + "].xy");
    if (luminance)
        out += "    " + ts(s) + ".rgb *= clamp(" + tsrc + ".r * bumpLum[" + sd + "].x + bumpLum[" + sd +
               "].y, 0.0, 1.0);\n";
    out += "  }\n";
}

void texture_stage(std::string& out, const PixelShaderKey& key, unsigned s) {
    const uint32_t mode = key.stage_mode(s);
    const uint8_t kind = key.sampler_kind(s);
    const std::string sd = digit(s), tsrc = ts(source_stage(key, s));
    const char* dots = "vec3(dot1, dot2, dot3)";
    // Where a mode's sampler kind or stage does not fit, nothing is emitted and the stage's T
    // register and dot value stay zero.
    switch (mode) {
        case 0: break;
        case 2:
            if (kind == kSampler3D) psh_texture_fetch(out, key, s, its(s) + ".xyz / " + its(s) + ".w");
            break;
        case 3:
            if (kind == kSamplerCube) psh_texture_fetch(out, key, s, its(s) + ".xyz");
            break;
        case 4: out += "  " + ts(s) + " = clamp(" + its(s) + ", 0.0, 1.0);\n"; break;
        case 5: {
            const uint32_t planes = key.word(kKeyClipPlaneMode);
            const char* c[4] = {"x", "y", "z", "w"};
            for (unsigned j = 0; j < 4; ++j)
                out += "  if (" + its(s) + "." + c[j] + ((planes >> (4 * s + j) & 1) ? " >= " : " < ") +
                       "0.0) discard;\n";
            break;
        }
        case 6:
        case 7:
            if (s != 0) bump_environment(out, key, s, mode == 7);
            break;
        case 9:
            if (s == 0) break;
            psh_dot_product(out, key, s);
            // The coordinate pairs the previous stage's dot with this one's, so stage s - 1 must
            // have produced a dot, for example with mode 17.
            if (is_2d(kind)) psh_texture_fetch(out, key, s, "vec2(dot" + digit(s - 1) + ", dot" + sd + ")");
            break;
        case 10:
            if (s == 0) break;
            psh_dot_product(out, key, s);
            // zw is dot(s-1) over dot(s), or depthParams.x when the divisor is 0; with
            // depthParams.x = 1, dot1 = 0.5 and dot2 = 2 give a depth of 0.25.
            out += "  float zw" + sd + " = dot" + sd + " != 0.0 ? dot" + digit(s - 1) + " / dot" + sd +
                   " : depthParams.x;\n";
            out += "  gl_FragDepth = clamp(zw" + sd + " / depthParams.x, 0.0, 1.0);\n";
            break;
        case 11:
            // Emitted once, from stage 2: it computes dot2 and dot3 and fetches stage 2's cube map
            // at (dot1, dot2, dot3), so dot1 must come from stage 1.
            if (s != 2) break;
            psh_dot_product(out, key, 2);
            psh_dot_product(out, key, 3);
            if (kind == kSamplerCube) psh_texture_fetch(out, key, 2, dots);
            break;
        case 12:
        case 18:
            if (s != 3) break;
            psh_dot_product(out, key, 3);
            if (kind == kSamplerCube)
                psh_reflect(out, key, dots, 3, mode == 12 ? "vec3(iT1.w, iT2.w, iT3.w)" : "eyeVec.xyz");
            break;
        case 13:
        case 14:
            if (s != 3) break;
            psh_dot_product(out, key, 3);
            if (kind == (mode == 13 ? kSampler3D : kSamplerCube)) psh_texture_fetch(out, key, 3, dots);
            break;
        case 15:
            // Dependent read: the source stage's alpha and red become this stage's coordinate,
            // with no texSize scaling; mode 16 below does the same with green and blue.
            if (is_2d(kind)) psh_texture_fetch(out, key, s, tsrc + ".ar");
            break;
        case 16:
            if (is_2d(kind)) psh_texture_fetch(out, key, s, tsrc + ".gb");
            break;
        case 17:
            if (s != 0) psh_dot_product(out, key, s);
            break;
        default:  // 1, 8 and 19-31: projective 2D fetch
            if (is_2d(kind))
                psh_texture_fetch(out, key, s, its(s) + ".xy / " + its(s) + ".w * texSize[" + sd + "].xy");
            break;
    }
}

void general_stages(std::string& out, const PixelShaderKey& key) {
    // Same count and cap as build_pixel_shader_key, so only stages whose words the key holds are
    // emitted.
    const uint32_t stages = std::min<uint32_t>(key.word(kKeyCombinerControl) & 0xFF, 8);
    for (unsigned i = 0; i < stages; ++i) {
        const std::string id = digit(i);
        out += "  {\n    vec4 C0 = c0[" + id + "], C1 = c1[" + id + "];\n";
        const uint32_t color_icw = key.word(kKeyColorIcw + 4 * i), color_ocw = key.word(kKeyColorOcw + 4 * i);
        const uint32_t alpha_icw = key.word(kKeyAlphaIcw + 4 * i), alpha_ocw = key.word(kKeyAlphaOcw + 4 * i);
        psh_combiner_stage(out, color_icw, color_ocw, true, i);
        psh_combiner_stage(out, alpha_icw, alpha_ocw, false, i);
        psh_combiner_outputs(out, color_ocw, true, i);
        psh_combiner_outputs(out, alpha_ocw, false, i);
        out += "  }\n";
    }
}

void final_combiner(std::string& out, const PixelShaderKey& key) {
    const uint32_t cw0 = key.word(kKeyFinalCw0), cw1 = key.word(kKeyFinalCw1);
    out += "  {\n    vec4 C0 = fc0, C1 = fc1;\n";
    // Bits 0x40 and 0x20 of the second control word invert V1 and R0 for the sum, and 0x80 clamps
    // the sum.
    out += (cw1 & 0x40) ? "    vec3 v1x = 1.0 - clamp(V1.rgb, 0.0, 1.0);\n" : "    vec3 v1x = clamp(V1.rgb, 0.0, 1.0);\n";
    out += (cw1 & 0x20) ? "    vec3 r0x = 1.0 - clamp(R0.rgb, 0.0, 1.0);\n" : "    vec3 r0x = clamp(R0.rgb, 0.0, 1.0);\n";
    out += (cw1 & 0x80) ? "    vec4 SUM = vec4(clamp(v1x + r0x, 0.0, 1.0), 0.0);\n" : "    vec4 SUM = vec4(v1x + r0x, 0.0);\n";
    // EF is being defined here: an E or F selecting it reads zero (the register bits cleared, the
    // channel and inversion bits kept).
    auto ef_input = [](uint32_t byte) { return psh_final_input((byte & 0xF) == 15 ? byte & 0xF0 : byte, true); };
    out += "    vec4 EF = vec4(" + ef_input(cw1 >> 24 & 0xFF) + " * " + ef_input(cw1 >> 16 & 0xFF) + ", 0.0);\n";
    out += "    vec3 fa = " + psh_final_input(cw0 >> 24 & 0xFF, true) + ";\n";
    // The first word's bytes, high to low, are A, B, C and D: colour = clamp(A*B + (1-A)*C + D),
    // so A = 0 gives C + D.
    out += "    oColor.rgb = clamp(fa * " + psh_final_input(cw0 >> 16 & 0xFF, true) + " + (1.0 - fa) * " +
           psh_final_input(cw0 >> 8 & 0xFF, true) + " + " + psh_final_input(cw0 & 0xFF, true) + ", 0.0, 1.0);\n";
    out += "    oColor.a = " + psh_final_input(cw1 >> 8 & 0xFF, false) + ";\n";
    out += "  }\n";
}

void alpha_test(std::string& out, uint32_t func) {
    // Both alphas are rounded to whole 0-255 steps so equality tests are exact; the low three bits
    // pick the test, so a word of 0x204 keeps fragments with a > r.
    static constexpr const char* kPass[8] = {"false", "a < r", "a == r", "a <= r", "a > r", "a != r", "a >= r", "true"};
    out += "  { float a = floor(oColor.a * 255.0 + 0.5), r = floor(alphaRef.x * 255.0 + 0.5);\n";
    out += "    if (!(";
    out += kPass[func & 7];
    out += ")) discard; }\n";
}

// "ZR4_GPU_MARK_MODES": decimal mode numbers separated by commas; reading stops at the first other
// character, and a place where no digits stand counts as 0.
bool marked_mode(const char* list, const PixelShaderKey& key) {
    // Parsing "6,17" checks mode 6 then mode 17; ",," acts as one separator, a trailing comma ends
    // with no further check, and a list starting with a letter checks mode 0 once.
    const char* p = list;
    for (;;) {
        uint32_t n = 0;
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + uint32_t(*p - '0');
            if (n > 1000) n = 1000;  // no mode is that large; keeps a long digit run from overflowing
            ++p;
        }
        for (unsigned s = 0; s < 4; ++s)
            if (key.stage_mode(s) == n) return true;
        if (*p != ',') return false;
        while (*p == ',') ++p;
        if (*p == '\0') return false;
    }
}

}  // namespace

// Writes the whole texel to the stage's T register, then converts each channel flagged in the
// signed mask (bit 0 alpha, 1 red, 2 green, 3 blue) with sgn8; a mask of 0x6 converts red and
// green.
void psh_texture_fetch(std::string& out, const PixelShaderKey& key, unsigned s, std::string_view coordinate) {
    const std::string t = ts(s);
    out += "  " + t + " = texture(tex" + digit(s) + ", ";
    out += coordinate;
    out += ");\n";
    static constexpr const char* kChannel[4] = {"a", "r", "g", "b"};
    const uint8_t mask = key.signed_mask(s);
    for (unsigned j = 0; j < 4; ++j)
        if (mask >> j & 1) out += "  " + t + "." + kChannel[j] + " = sgn8(" + t + "." + kChannel[j] + ");\n";
}

// Stage s's dot is its coordinate's xyz dotted with the source stage's colour mapped to a signed
// vector; callers pass stages 1-3 only, stage s's mapping nibble sitting at bits 4(s-1).
void psh_dot_product(std::string& out, const PixelShaderKey& key, unsigned s) {
    const unsigned src = source_stage(key, s);
    const std::string tsrc = ts(src);
    std::string mapped;
    if ((key.signed_mask(src) & 0xE) == 0xE) {
        mapped = tsrc + ".rgb";  // already converted after its fetch
    } else {
        // For stage 2 the nibble is bits 4-7, so a word of 0x130 selects 3, two's-complement bytes
        // through s8; nibbles 2 and 4-15 give 2x - 1.
        switch (key.word(kKeyDotMapping) >> (4 * (s - 1)) & 0xF) {
            case 0: mapped = tsrc + ".rgb"; break;
            case 1: mapped = "((" + tsrc + ".rgb * 255.0 - 128.0) / 127.0)"; break;
            case 3: mapped = "vec3(s8(" + tsrc + ".r), s8(" + tsrc + ".g), s8(" + tsrc + ".b))"; break;
            default: mapped = "(" + tsrc + ".rgb * 2.0 - 1.0)"; break;
        }
    }
    out += "  dot" + digit(s) + " = dot(iT" + digit(s) + ".xyz, " + mapped + ");\n";
}

void psh_reflect(std::string& out, const PixelShaderKey& key, std::string_view normal, unsigned s,
                 std::string_view eye) {
    out += "  { vec3 n = ";
    out += normal;
    out += ", e = ";
    out += eye;
    out += ";\n";
    // Reflects e about n without needing n to be unit length; the max keeps a zero normal from
    // dividing by zero.
    out += "    vec3 r = 2.0 * n * dot(n, e) / max(dot(n, n), 1e-20) - e;\n";
    psh_texture_fetch(out, key, s, "r");
    out += "  }\n";
}

// Builds the whole fragment shader; the order of the parts matters, as each later part reads
// variables the earlier ones set.
std::string translate_pixel_shader(const PixelShaderKey& key) {
    std::string out;
    out.reserve(4096);
    out += kHead;
    for (unsigned s = 0; s < 4; ++s) {
        const uint8_t kind = key.sampler_kind(s);
        out += "layout(set = 0, binding = " + digit(2 + s) + ") uniform ";
        out += kind == kSamplerCube ? "samplerCube" : kind == kSampler3D ? "sampler3D" : "sampler2D";
        out += " tex" + digit(s) + ";\n";
    }
    out += kPrologue;
    if (const uint32_t mode = key.word(kKeyFogMode); mode != 0) fog(out, mode);
    // Stage code only assigns these, and modes 9, 10, 11 and 12 read a lower stage's dot, so all
    // four must exist first.
    out += "  float dot0 = 0.0, dot1 = 0.0, dot2 = 0.0, dot3 = 0.0;\n";
    for (unsigned s = 0; s < 4; ++s) texture_stage(out, key, s);
    // R0's alpha starts as stage 0's fetched alpha, so this must follow the texture stages.
    out += "  vec4 R0 = vec4(0.0, 0.0, 0.0, T0.a), R1 = vec4(0.0);\n";
    general_stages(out, key);
    final_combiner(out, key);
    if (const uint32_t func = key.word(kKeyAlphaFunc); func != 0) alpha_test(out, func);
    // Both debug switches are read at translation time; ZR4_GPU_FLAT paints every fragment the
    // alpha test keeps magenta, overriding the combiners.
    if (std::getenv("ZR4_GPU_FLAT") != nullptr) out += "  oColor = vec4(1.0, 0.0, 1.0, 1.0);\n";
    if (const char* marks = std::getenv("ZR4_GPU_MARK_MODES"); marks != nullptr && *marks != '\0' && marked_mode(marks, key))
        out += "  oColor.rgb = mix(oColor.rgb, vec3(1.0, 0.0, 1.0), 0.6);\n";
    out += "}\n";
    return out;
}

}  // namespace zr4rt::gpu
