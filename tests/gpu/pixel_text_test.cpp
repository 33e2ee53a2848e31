// The pixel translator's text: the fixed head and prologue, the whole text of the zero key, the
// combiner pieces, the texture-stage modes, fog, the alpha test and the two diagnostic switches.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "zr4rt/gpu_pixel.hpp"

using namespace zr4rt::gpu;

namespace {

// The fixed text that every translation starts with. ZeroKeyWholeText compares it byte for byte
// and HeadAndPrologueLengths checks its size. sgn8 and s8 are the helpers that later stage text
// calls for signed channels.
const std::string kHead =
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

// This follows the four sampler declarations. SamplerDeclarationsByKind and FogModes both search
// for it as an anchor, so its exact text marks both the end of the sampler lines and the start of
// any fog block.
const std::string kPrologue =
    "layout(location = 0) out vec4 oColor;\n"
    "void main() {\n"
    "  vec4 V0 = iD0, V1 = iD1;\n"
    "  vec4 FOG = vec4(fogColor.rgb, 1.0);\n"
    "  vec4 T0 = vec4(0.0), T1 = vec4(0.0), T2 = vec4(0.0), T3 = vec4(0.0);\n";

// Start marker of the texture-stage section for stages_of. FogModes expects any fog block to end
// directly before it.
const std::string kDots = "  float dot0 = 0.0, dot1 = 0.0, dot2 = 0.0, dot3 = 0.0;\n";
// End marker of the stage section and start marker of the general combiners for combiners_of. R0
// starts out holding T0's alpha, so stage 0's fetched alpha reaches the combiners through R0.a.
const std::string kRegisters = "  vec4 R0 = vec4(0.0, 0.0, 0.0, T0.a), R1 = vec4(0.0);\n";
// Final-combiner input byte 0 read as rgb: the zero register, not inverted, clamped. FinalInputs
// checks the same text from psh_final_input(0x00, true).
const std::string kZ = "clamp(vec3(0.0), 0.0, 1.0)";
// Final combiner for an all-zero key. SUM is neither inverted nor clamped, and every input A to G
// reads zero, so both the colour and the alpha come out as clamped zeros.
const std::string kZeroFinal =
    "  {\n    vec4 C0 = fc0, C1 = fc1;\n"
    "    vec3 v1x = clamp(V1.rgb, 0.0, 1.0);\n"
    "    vec3 r0x = clamp(R0.rgb, 0.0, 1.0);\n"
    "    vec4 SUM = vec4(v1x + r0x, 0.0);\n"
    "    vec4 EF = vec4(" + kZ + " * " + kZ + ", 0.0);\n"
    "    vec3 fa = " + kZ + ";\n"
    "    oColor.rgb = clamp(fa * " + kZ + " + (1.0 - fa) * " + kZ + " + " + kZ + ", 0.0, 1.0);\n"
    "    oColor.a = clamp(0.0, 0.0, 1.0);\n"
    "  }\n";

// Clears both switches for a test and restores nothing: no test here depends on them being set.
struct CleanEnvironment {
    // Runs before each translation, so a switch left set in the shell cannot add the magenta lines
    // to otherwise exact expectations.
    CleanEnvironment() {
        unsetenv("ZR4_GPU_FLAT");
        unsetenv("ZR4_GPU_MARK_MODES");
    }
    // Unsets both switches again, so the values DiagnosticSwitches sets cannot reach later tests,
    // even when one of its EXPECTs fails partway through.
    ~CleanEnvironment() {
        unsetenv("ZR4_GPU_FLAT");
        unsetenv("ZR4_GPU_MARK_MODES");
    }
};

// Zeroes every key byte explicitly. Each test then sets only the words it examines, so all other
// text comes from the all-zero baseline.
PixelShaderKey zero_key() {
    PixelShaderKey key;
    std::memset(key.bytes, 0, sizeof key.bytes);
    return key;
}

// Each stage owns five bits of the stage-program word, with stage s at bit 5*s. Example for stage
// 2, mode 9: the mask 0x1F << 10 = 0x7C00 is cleared, then 9 << 10 = 0x2400 is ORed in. Modes must
// fit in five bits and stages must be 0 to 3.
void set_mode(PixelShaderKey& key, unsigned stage, uint32_t mode) {
    uint32_t program = key.word(kKeyStageProgram);
    program = (program & ~(0x1Fu << 5 * stage)) | mode << 5 * stage;
    key.set_word(kKeyStageProgram, program);
}

// Builds a key with a single active stage. Its mode goes into the program word, and its sampler
// kind and signed-channel mask go into per-stage bytes offset from kKeySamplerKind and
// kKeySignedMask.
PixelShaderKey stage_key(unsigned stage, uint32_t mode, uint8_t kind, uint8_t signed_mask = 0) {
    PixelShaderKey key = zero_key();
    set_mode(key, stage, mode);
    key.bytes[kKeySamplerKind + stage] = kind;
    key.bytes[kKeySignedMask + stage] = signed_mask;
    return key;
}

// What the texture stages emitted: between the dot declarations and the R0/R1 line.
std::string stages_of(const std::string& text) {
    // If either marker is missing, a sentinel is returned that no expected text equals, so the
    // test fails showing a readable value instead of calling substr with npos.
    const size_t a = text.find(kDots), b = text.find(kRegisters);
    if (a == std::string::npos || b == std::string::npos) return "(no stage section)";
    return text.substr(a + kDots.size(), b - a - kDots.size());
}

// What follows the final combiner block, before the closing brace.
std::string tail_of(const std::string& text) {
    // Locates the final combiner's alpha line. Everything after that block's closing brace is the
    // alpha test, the diagnostic lines and main's closing brace.
    const size_t a = text.find("    oColor.a = ");
    // Starting the search at the alpha line skips the earlier closing braces of general combiner
    // blocks.
    const size_t b = text.find("  }\n", a);
    if (a == std::string::npos || b == std::string::npos) return "(no final combiner)";
    // Adding 4 skips the four characters of "  }\n".
    return text.substr(b + 4);
}

// Pins the two fixed strings' lengths, so an edit to either one is caught here as well as by the
// whole-text comparison.
TEST(PixelText, HeadAndPrologueLengths) {
    ASSERT_EQ(kHead.size(), 663u);
    ASSERT_EQ(kPrologue.size(), 188u);
}

// The all-zero key produces the head, one sampler per stage at bindings 2 to 5, the prologue,
// empty stage and combiner sections and the zero final combiner. It has no fog block and no alpha
// test.
TEST(PixelText, ZeroKeyWholeText) {
    CleanEnvironment env;
    std::string want = kHead;
    for (int s = 0; s < 4; ++s)
        want += "layout(set = 0, binding = " + std::to_string(2 + s) + ") uniform sampler2D tex" + std::to_string(s) + ";\n";
    want += kPrologue + kDots + kRegisters + kZeroFinal + "}\n";
    EXPECT_EQ(translate_pixel_shader(zero_key()), want);
}

// Kinds 3 and 4 choose samplerCube and sampler3D. Kind 2 and the unlisted 200 fall back to
// sampler2D, and the prologue must follow the fourth declaration directly.
TEST(PixelText, SamplerDeclarationsByKind) {
    CleanEnvironment env;
    PixelShaderKey key = zero_key();
    const uint8_t kinds[4] = {3, 4, 2, 200};
    std::memcpy(key.bytes + kKeySamplerKind, kinds, 4);
    const std::string text = translate_pixel_shader(key);
    EXPECT_NE(text.find("layout(set = 0, binding = 2) uniform samplerCube tex0;\n"
                        "layout(set = 0, binding = 3) uniform sampler3D tex1;\n"
                        "layout(set = 0, binding = 4) uniform sampler2D tex2;\n"
                        "layout(set = 0, binding = 5) uniform sampler2D tex3;\n" + kPrologue),
              std::string::npos);
}

// ---- combiner pieces ----

TEST(PixelText, CombinerInputs) {
    struct Case {
        uint32_t byte;
        bool rgb;
        const char* text;
    };
    // The cases show how each byte is read. The low nibble picks the register: 0 zero, 1 C0, 2 C1,
    // 3 FOG, 4 V0, 5 V1, 8 to 11 T0 to T3, 12 R0, 13 R1, while 6 and 7 read zero. Bit 4 picks
    // alpha, and an rgb use splats it with vec3. An alpha use without bit 4 reads blue. The top
    // three bits choose one of eight mappings: max, invert, expand, negated expand, half bias,
    // negated half bias, plain, negated.
    const Case cases[] = {
        {0x00, true, "max(vec3(0.0), 0.0)"},
        {0x00, false, "max(0.0, 0.0)"},
        {0x18, true, "max(vec3(T0.a), 0.0)"},
        {0x08, false, "max(T0.b, 0.0)"},
        {0x18, false, "max(T0.a, 0.0)"},
        {0xE0, true, "(-vec3(0.0))"},
        {0x31, true, "(1.0 - clamp(vec3(C0.a), 0.0, 1.0))"},
        {0x42, true, "(2.0 * max(C1.rgb, 0.0) - 1.0)"},
        {0x63, false, "(-2.0 * max(FOG.b, 0.0) + 1.0)"},
        {0x84, true, "(max(V0.rgb, 0.0) - 0.5)"},
        {0xA5, false, "(-max(V1.b, 0.0) + 0.5)"},
        {0xCC, true, "(R0.rgb)"},
        {0xED, false, "(-R1.b)"},
        {0x06, true, "max(vec3(0.0), 0.0)"},
        {0x17, false, "max(0.0, 0.0)"},
        {0x0B, true, "max(T3.rgb, 0.0)"},
        // SUM and EF exist only in the final combiner: a general stage reads zero, then maps it.
        {0x0E, true, "max(vec3(0.0), 0.0)"},
        {0x3F, true, "(1.0 - clamp(vec3(0.0), 0.0, 1.0))"},
        {0x5E, false, "(2.0 * max(0.0, 0.0) - 1.0)"},
        {0xFF, false, "(-0.0)"},
    };
    // The byte is printed in hex so a failure names its case.
    for (const Case& c : cases) EXPECT_EQ(psh_combiner_input(c.byte, c.rgb), c.text) << std::hex << c.byte;
}

// Indices 0, 5 and 7 leave the expression unchanged. Index 1 biases by one half, 2 doubles, 3
// biases then doubles, 4 quadruples and 6 halves.
TEST(PixelText, OutputMappings) {
    const char* want[8] = {"x", "(x - 0.5)", "(x * 2.0)", "((x - 0.5) * 2.0)", "(x * 4.0)", "x", "(x * 0.5)", "x"};
    for (uint32_t m = 0; m < 8; ++m) EXPECT_EQ(psh_output_mapping(m, "x"), want[m]) << m;
}

// In the final combiner, nibbles 14 and 15 read the SUM and EF registers instead of zero. Every
// input is clamped to 0 to 1, and bit 5 alone inverts.
TEST(PixelText, FinalInputs) {
    EXPECT_EQ(psh_final_input(0x00, true), "clamp(vec3(0.0), 0.0, 1.0)");
    EXPECT_EQ(psh_final_input(0x0E, true), "clamp(SUM.rgb, 0.0, 1.0)");
    EXPECT_EQ(psh_final_input(0x3F, true), "(1.0 - clamp(vec3(EF.a), 0.0, 1.0))");
    EXPECT_EQ(psh_final_input(0xC8, false), "clamp(T0.b, 0.0, 1.0)");  // bits 6-7 unread; blue channel
    EXPECT_EQ(psh_final_input(0x11, false), "clamp(C0.a, 0.0, 1.0)");
}

// The input word packs A in its top byte down to D in its low byte. The stage index becomes the
// variable prefix, c3 or a7, so blocks for different stages never share names.
TEST(PixelText, CombinerStagePortions) {
    std::string rgb;
    // A = T0.rgb, B = V0.rgb, C = T1 alpha, D = zero; dot on AB, multiplexer, scale by 2.
    psh_combiner_stage(rgb, 0x08041900, 0x2000u | 0x4000u | 2u << 15, true, 3);
    // With the multiplexer bit, the sum selects cd when R0.a >= 0.5 and ab otherwise. The
    // selection uses ab and cd before the mapping; all three results are then mapped and clamped
    // to -1..1.
    EXPECT_EQ(rgb,
              "    vec3 c3ab = vec3(dot(max(T0.rgb, 0.0), max(V0.rgb, 0.0)));\n"
              "    vec3 c3cd = max(vec3(T1.a), 0.0) * max(vec3(0.0), 0.0);\n"
              "    vec3 c3sum = (R0.a >= 0.5 ? c3cd : c3ab);\n"
              "    c3ab = clamp((c3ab * 2.0), -1.0, 1.0);\n"
              "    c3cd = clamp((c3cd * 2.0), -1.0, 1.0);\n"
              "    c3sum = clamp((c3sum * 2.0), -1.0, 1.0);\n");
    std::string alpha;
    // The dot bits change nothing in the alpha portion; mapping 5 leaves results unmapped.
    psh_combiner_stage(alpha, 0x08041900, 0x3000u | 5u << 15, false, 7);
    // Without the multiplexer bit the sum is ab + cd. Input bytes without bit 4 read blue here, as
    // in CombinerInputs.
    EXPECT_EQ(alpha,
              "    float a7ab = max(T0.b, 0.0) * max(V0.b, 0.0);\n"
              "    float a7cd = max(T1.a, 0.0) * max(0.0, 0.0);\n"
              "    float a7sum = a7ab + a7cd;\n"
              "    a7ab = clamp(a7ab, -1.0, 1.0);\n"
              "    a7cd = clamp(a7cd, -1.0, 1.0);\n"
              "    a7sum = clamp(a7sum, -1.0, 1.0);\n");
}

TEST(PixelText, CombinerOutputs) {
    struct Case {
        uint32_t ocw;
        bool rgb;
        const char* text;
    };
    // Per the cases, the sum destination is bits 8 to 11, AB is bits 4 to 7 and CD is bits 0 to 3,
    // using input numbering. Only V0, V1, T0 to T3, R0 and R1 are written. Bit 19 copies AB's blue
    // into its destination's alpha, and bit 18 does the same for CD. These copies appear only in
    // the rgb portion and come after all rgb writes.
    const Case cases[] = {
        // Destinations that are not registers write nothing.
        {0x000, true, ""},
        {0x321, true, ""},
        {0x676, false, ""},
        {0xEFE, true, ""},
        // AB and sum both to R0: the sum comes later and wins.
        {0xCC0, true, "    R0.rgb = c1ab;\n    R0.rgb = c1sum;\n"},
        {0xDC9, false, "    R0.a = a1ab;\n    T1.a = a1cd;\n    R1.a = a1sum;\n"},
        {0x04B, true, "    V0.rgb = c1ab;\n    T3.rgb = c1cd;\n"},
        {0xA85, true, "    T0.rgb = c1ab;\n    V1.rgb = c1cd;\n    T2.rgb = c1sum;\n"},
        // Blue to alpha: AB destination 0 writes nothing; R1 gets a line after the RGB writes.
        {0x80000 | 0x00C, true, "    R0.rgb = c1cd;\n"},
        {0x80000 | 0x0D0, true, "    R1.rgb = c1ab;\n    R1.a = c1ab.b;\n"},
        {0xC0000 | 0x0D9, true, "    R1.rgb = c1ab;\n    T1.rgb = c1cd;\n    R1.a = c1ab.b;\n    T1.a = c1cd.b;\n"},
        {0xC0000 | 0x0D9, false, "    R1.a = a1ab;\n    T1.a = a1cd;\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        // Stage index 1 gives the c1 and a1 prefixes seen in the expected text.
        psh_combiner_outputs(out, c.ocw, c.rgb, 1);
        EXPECT_EQ(out, c.text) << std::hex << c.ocw << " rgb " << c.rgb;
    }
}

// Returns the text from after the R0/R1 line up to the final combiner's opening, which is only the
// general combiner blocks.
std::string combiners_of(const std::string& text) {
    const size_t a = text.find(kRegisters);
    const size_t b = text.find("  {\n    vec4 C0 = fc0");
    if (a == std::string::npos || b == std::string::npos) return "(no combiners)";
    return text.substr(a + kRegisters.size(), b - a - kRegisters.size());
}

TEST(PixelText, GeneralStagesInTheProgram) {
    CleanEnvironment env;
    PixelShaderKey key = zero_key();
    // A count of one emits a single block, stage 0, with c0[0] and c1[0] as its constants.
    key.set_word(kKeyCombinerControl, 1);
    key.set_word(kKeyColorIcw, 0x08090000);   // A = T0, B = T1
    key.set_word(kKeyColorOcw, 0x800C0);      // AB to R0, blue to alpha
    key.set_word(kKeyAlphaIcw, 0x1C000000);   // A = R0.a
    key.set_word(kKeyAlphaOcw, 0x0D0);        // AB to R1.a
    // Every write follows both portions' arithmetic. The alpha input R0.a is therefore read before
    // this stage overwrites R0.a with c0ab.b.
    EXPECT_EQ(combiners_of(translate_pixel_shader(key)),
              "  {\n    vec4 C0 = c0[0], C1 = c1[0];\n"
              "    vec3 c0ab = max(T0.rgb, 0.0) * max(T1.rgb, 0.0);\n"
              "    vec3 c0cd = max(vec3(0.0), 0.0) * max(vec3(0.0), 0.0);\n"
              "    vec3 c0sum = c0ab + c0cd;\n"
              "    c0ab = clamp(c0ab, -1.0, 1.0);\n"
              "    c0cd = clamp(c0cd, -1.0, 1.0);\n"
              "    c0sum = clamp(c0sum, -1.0, 1.0);\n"
              "    float a0ab = max(R0.a, 0.0) * max(0.0, 0.0);\n"
              "    float a0cd = max(0.0, 0.0) * max(0.0, 0.0);\n"
              "    float a0sum = a0ab + a0cd;\n"
              "    a0ab = clamp(a0ab, -1.0, 1.0);\n"
              "    a0cd = clamp(a0cd, -1.0, 1.0);\n"
              "    a0sum = clamp(a0sum, -1.0, 1.0);\n"
              "    R0.rgb = c0ab;\n"
              "    R0.a = c0ab.b;\n"
              "    R1.a = a0ab;\n"
              "  }\n");

    // Counts: 0 gives no block, 9 and 255 give exactly eight.
    for (uint32_t count : {0u, 9u, 255u}) {
        key = zero_key();
        // Per the cases, counts above eight give eight blocks, and the last block reads c0[7] and
        // c1[7].
        key.set_word(kKeyCombinerControl, count);
        const std::string text = combiners_of(translate_pixel_shader(key));
        size_t blocks = 0;
        // Counts each block's constant line, resuming the search one character past each hit.
        for (size_t at = text.find("vec4 C0 = c0["); at != std::string::npos; at = text.find("vec4 C0 = c0[", at + 1)) ++blocks;
        EXPECT_EQ(blocks, count == 0 ? 0u : 8u) << count;
        if (count) EXPECT_NE(text.find("vec4 C0 = c0[7], C1 = c1[7];"), std::string::npos);
    }
}

TEST(PixelText, FinalCombiner) {
    CleanEnvironment env;
    PixelShaderKey key = zero_key();
    // A = T0 inverted, B = EF, C = SUM alpha, D = C0; E = V0, F = T0, G = R0 blue, all three flags.
    key.set_word(kKeyFinalCw0, 0x280F1E01);
    // The three flags appear in the text as the inverted v1x and r0x and as the clamp around their
    // sum, none of which kZeroFinal has.
    key.set_word(kKeyFinalCw1, 0x04080CE0);
    const std::string text = translate_pixel_shader(key);
    const std::string want =
        "  {\n    vec4 C0 = fc0, C1 = fc1;\n"
        "    vec3 v1x = 1.0 - clamp(V1.rgb, 0.0, 1.0);\n"
        "    vec3 r0x = 1.0 - clamp(R0.rgb, 0.0, 1.0);\n"
        "    vec4 SUM = vec4(clamp(v1x + r0x, 0.0, 1.0), 0.0);\n"
        "    vec4 EF = vec4(clamp(V0.rgb, 0.0, 1.0) * clamp(T0.rgb, 0.0, 1.0), 0.0);\n"
        "    vec3 fa = (1.0 - clamp(T0.rgb, 0.0, 1.0));\n"
        "    oColor.rgb = clamp(fa * clamp(EF.rgb, 0.0, 1.0) + (1.0 - fa) * clamp(vec3(SUM.a), 0.0, 1.0) + "
        "clamp(C0.rgb, 0.0, 1.0), 0.0, 1.0);\n"
        "    oColor.a = clamp(R0.b, 0.0, 1.0);\n"
        "  }\n}\n";
    // Compares only the end of the text. std::min keeps substr in range if the output is shorter
    // than the expected tail, in which case the comparison simply fails.
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), want.size())), want);

    // E or F naming EF itself reads zero (its channel and inversion kept): the line must not name EF.
    key.set_word(kKeyFinalCw1, 0x2F1F0000);
    const std::string self = translate_pixel_shader(key);
    EXPECT_NE(self.find("    vec4 EF = vec4((1.0 - clamp(vec3(0.0), 0.0, 1.0)) * clamp(vec3(0.0), 0.0, 1.0), 0.0);\n"),
              std::string::npos)
        << self;
}

// ---- texture stages ----

TEST(PixelText, TextureStageModes) {
    CleanEnvironment env;
    struct Case {
        const char* name;
        unsigned stage;
        uint32_t mode;
        uint8_t kind;
        std::string text;
    };
    // A projective 2D fetch: xy is divided by w, then multiplied by that stage's texSize entry.
    const std::string proj1 = "  T1 = texture(tex1, iT1.xy / iT1.w * texSize[1].xy);\n";
    // A fetch is emitted only when the sampler kind suits the mode. Modes 1, 8, 9, 15, 16 and 25
    // need kind 1 or 2, modes 2 and 13 need kind 4, and modes 3, 11, 12, 14 and 18 need kind 3.
    // Mode 4 ignores the kind. A dropped fetch still leaves its dot line. The dot modes produce
    // nothing on stages other than those listed, and modes 6 and 7 produce nothing on stage 0.
    const Case cases[] = {
        {"mode 1, kind 1", 1, 1, 1, proj1},
        {"mode 8, kind 1", 1, 8, 1, proj1},
        {"mode 25, kind 2", 1, 25, 2, proj1},
        {"mode 1, kind 0", 1, 1, 0, ""},
        {"mode 1, kind 3", 1, 1, 3, ""},
        {"mode 1, kind 4", 1, 1, 4, ""},
        {"mode 2, kind 4", 0, 2, 4, "  T0 = texture(tex0, iT0.xyz / iT0.w);\n"},
        {"mode 2, kind 1", 0, 2, 1, ""},
        {"mode 3, kind 3", 2, 3, 3, "  T2 = texture(tex2, iT2.xyz);\n"},
        {"mode 3, kind 1", 2, 3, 1, ""},
        {"mode 4", 3, 4, 0, "  T3 = clamp(iT3, 0.0, 1.0);\n"},
        {"mode 9, stage 0", 0, 9, 1, ""},
        {"mode 9, stage 2", 2, 9, 1,
         "  dot2 = dot(iT2.xyz, (T0.rgb * 2.0 - 1.0));\n  T2 = texture(tex2, vec2(dot1, dot2));\n"},
        {"mode 9, stage 2, cube", 2, 9, 3, "  dot2 = dot(iT2.xyz, (T0.rgb * 2.0 - 1.0));\n"},
        {"mode 10, stage 2", 2, 10, 0,
         "  dot2 = dot(iT2.xyz, (T0.rgb * 2.0 - 1.0));\n"
         "  float zw2 = dot2 != 0.0 ? dot1 / dot2 : depthParams.x;\n"
         "  gl_FragDepth = clamp(zw2 / depthParams.x, 0.0, 1.0);\n"},
        {"mode 10, stage 0", 0, 10, 1, ""},
        {"mode 11, stage 2", 2, 11, 3,
         "  dot2 = dot(iT2.xyz, (T0.rgb * 2.0 - 1.0));\n  dot3 = dot(iT3.xyz, (T0.rgb * 2.0 - 1.0));\n"
         "  T2 = texture(tex2, vec3(dot1, dot2, dot3));\n"},
        {"mode 11, stage 3", 3, 11, 3, ""},
        {"mode 12, stage 3", 3, 12, 3,
         "  dot3 = dot(iT3.xyz, (T0.rgb * 2.0 - 1.0));\n"
         "  { vec3 n = vec3(dot1, dot2, dot3), e = vec3(iT1.w, iT2.w, iT3.w);\n"
         "    vec3 r = 2.0 * n * dot(n, e) / max(dot(n, n), 1e-20) - e;\n"
         "  T3 = texture(tex3, r);\n  }\n"},
        {"mode 12, stage 2", 2, 12, 3, ""},
        {"mode 13, stage 3", 3, 13, 4,
         "  dot3 = dot(iT3.xyz, (T0.rgb * 2.0 - 1.0));\n  T3 = texture(tex3, vec3(dot1, dot2, dot3));\n"},
        {"mode 13, stage 3, cube", 3, 13, 3, "  dot3 = dot(iT3.xyz, (T0.rgb * 2.0 - 1.0));\n"},
        {"mode 14, stage 3", 3, 14, 3,
         "  dot3 = dot(iT3.xyz, (T0.rgb * 2.0 - 1.0));\n  T3 = texture(tex3, vec3(dot1, dot2, dot3));\n"},
        {"mode 14, stage 1", 1, 14, 3, ""},
        {"mode 15", 1, 15, 2, "  T1 = texture(tex1, T0.ar);\n"},
        {"mode 16", 1, 16, 1, "  T1 = texture(tex1, T0.gb);\n"},
        {"mode 16, kind 3", 1, 16, 3, ""},
        {"mode 17, stage 1", 1, 17, 0, "  dot1 = dot(iT1.xyz, (T0.rgb * 2.0 - 1.0));\n"},
        {"mode 17, stage 0", 0, 17, 0, ""},
        {"mode 18, stage 3", 3, 18, 3,
         "  dot3 = dot(iT3.xyz, (T0.rgb * 2.0 - 1.0));\n"
         "  { vec3 n = vec3(dot1, dot2, dot3), e = eyeVec.xyz;\n"
         "    vec3 r = 2.0 * n * dot(n, e) / max(dot(n, n), 1e-20) - e;\n"
         "  T3 = texture(tex3, r);\n  }\n"},
        {"mode 18, stage 0", 0, 18, 3, ""},
        {"mode 6, stage 0", 0, 6, 1, ""},
        {"mode 7, stage 0", 0, 7, 1, ""},
    };
    for (const Case& c : cases) {
        PixelShaderKey key = stage_key(c.stage, c.mode, c.kind);
        // Each stage's dot mapping has its own nibble, stage s at bits 4*(s-1). The value 0x222
        // gives stages 1 to 3 the expansion (T0.rgb * 2.0 - 1.0).
        key.set_word(kKeyDotMapping, 0x222);
        EXPECT_EQ(stages_of(translate_pixel_shader(key)), c.text) << c.name;
    }
}

// Mode 11 on stage 2 already computes dot3; mode 12 on stage 3 computes it again, in its own stage.
TEST(PixelText, CubeDotStagesComputeDot3Twice) {
    CleanEnvironment env;
    PixelShaderKey key = zero_key();
    set_mode(key, 2, 11);
    set_mode(key, 3, 12);
    // Both fetches need kind 3. Without a dot mapping the source is plain T0.rgb.
    key.bytes[kKeySamplerKind + 2] = 3;
    key.bytes[kKeySamplerKind + 3] = 3;
    const std::string dot3 = "  dot3 = dot(iT3.xyz, T0.rgb);\n";
    EXPECT_EQ(stages_of(translate_pixel_shader(key)),
              "  dot2 = dot(iT2.xyz, T0.rgb);\n" + dot3 + "  T2 = texture(tex2, vec3(dot1, dot2, dot3));\n" + dot3 +
                  "  { vec3 n = vec3(dot1, dot2, dot3), e = vec3(iT1.w, iT2.w, iT3.w);\n"
                  "    vec3 r = 2.0 * n * dot(n, e) / max(dot(n, n), 1e-20) - e;\n"
                  "  T3 = texture(tex3, r);\n  }\n");
}

TEST(PixelText, ClipPlaneMode) {
    CleanEnvironment env;
    PixelShaderKey key = stage_key(2, 5, 0);
    key.set_word(kKeyClipPlaneMode, 0x0A00 | 0x0F);  // stage 2: x clear, y set, z clear, w set
    // Stage 2's nibble sits at bits 8 to 11, and the 0x0F in stage 0's nibble adds nothing to
    // stage 2's lines. A clear bit discards negative coordinates and a set bit discards
    // non-negative ones.
    EXPECT_EQ(stages_of(translate_pixel_shader(key)),
              "  if (iT2.x < 0.0) discard;\n"
              "  if (iT2.y >= 0.0) discard;\n"
              "  if (iT2.z < 0.0) discard;\n"
              "  if (iT2.w >= 0.0) discard;\n");
}

TEST(PixelText, SignedChannelsAfterTheFetch) {
    CleanEnvironment env;
    // Each mask bit converts one channel with sgn8 after the fetch: bit 0 alpha, then bits 1 to 3
    // red, green and blue, emitted in that order.
    EXPECT_EQ(stages_of(translate_pixel_shader(stage_key(0, 3, 3, 0xF))),
              "  T0 = texture(tex0, iT0.xyz);\n"
              "  T0.a = sgn8(T0.a);\n"
              "  T0.r = sgn8(T0.r);\n"
              "  T0.g = sgn8(T0.g);\n"
              "  T0.b = sgn8(T0.b);\n");
    EXPECT_EQ(stages_of(translate_pixel_shader(stage_key(0, 1, 1, 0x6))),
              "  T0 = texture(tex0, iT0.xy / iT0.w * texSize[0].xy);\n"
              "  T0.r = sgn8(T0.r);\n"
              "  T0.g = sgn8(T0.g);\n");
}

TEST(PixelText, DotProductMappings) {
    struct Case {
        uint32_t mapping;
        uint8_t source_mask;
        const char* source;
    };
    // Mapping 9 gives the same expansion as 2. When the source's rgb bits are all marked signed
    // (0xE or 0xF), the mapping is skipped even for mapping 3. Mask 0x6 leaves blue unsigned, so
    // the mapping stays.
    const Case cases[] = {
        {0, 0, "T0.rgb"},
        {1, 0, "((T0.rgb * 255.0 - 128.0) / 127.0)"},
        {2, 0, "(T0.rgb * 2.0 - 1.0)"},
        {3, 0, "vec3(s8(T0.r), s8(T0.g), s8(T0.b))"},
        {9, 0, "(T0.rgb * 2.0 - 1.0)"},
        {15, 0xF, "T0.rgb"},  // already signed after its fetch
        {3, 0xE, "T0.rgb"},
        {1, 0x6, "((T0.rgb * 255.0 - 128.0) / 127.0)"},
    };
    for (const Case& c : cases) {
        PixelShaderKey key = zero_key();
        key.bytes[kKeySignedMask] = c.source_mask;
        key.set_word(kKeyDotMapping, c.mapping << 4 | 0xF00);  // stage 2's nibble
        std::string out;
        psh_dot_product(out, key, 2);
        EXPECT_EQ(out, std::string("  dot2 = dot(iT2.xyz, ") + c.source + ");\n") << c.mapping;
    }
    // Stage 3's source from bits 20-21.
    PixelShaderKey key = zero_key();
    // With only bit 21 set, stage 3 reads T2 instead of T0.
    key.set_word(kKeyOtherStageInput, 0x00200000);
    std::string out;
    psh_dot_product(out, key, 3);
    EXPECT_EQ(out, "  dot3 = dot(iT3.xyz, T2.rgb);\n");
}

TEST(PixelText, BumpEnvironment) {
    CleanEnvironment env;
    // Stage 2 reads T1 with bit 16 set, T0 without; source mask 0xC uses .bg directly, 0x4 the s8 form.
    PixelShaderKey key = stage_key(2, 6, 1);
    key.set_word(kKeyOtherStageInput, 0x10000);
    // Mask 0xC marks T1's green and blue as signed, so the offsets are read directly. T0's mask
    // 0x4 later marks only green, which sends both channels through s8.
    key.bytes[kKeySignedMask + 1] = 0xC;
    // The offset is multiplied by the stage's 2x2 bumpMat entry, added to the coordinates, then
    // scaled by texSize.
    EXPECT_EQ(stages_of(translate_pixel_shader(key)),
              "  { vec2 duv = T1.bg;\n"
              "    duv = mat2(bumpMat[2].xy, bumpMat[2].zw) * duv;\n"
              "  T2 = texture(tex2, (iT2.xy + duv) * texSize[2].xy);\n"
              "  }\n");
    key.set_word(kKeyOtherStageInput, 0);
    key.bytes[kKeySignedMask + 0] = 0x4;
    EXPECT_EQ(stages_of(translate_pixel_shader(key)),
              "  { vec2 duv = vec2(s8(T0.b), s8(T0.g));\n"
              "    duv = mat2(bumpMat[2].xy, bumpMat[2].zw) * duv;\n"
              "  T2 = texture(tex2, (iT2.xy + duv) * texSize[2].xy);\n"
              "  }\n");
    // Mode 7 on a cube stage: the block and the luminance line, no fetch.
    key = stage_key(1, 7, 3);
    // The luminance line scales T1.rgb by T0.r times bumpLum[1].x plus bumpLum[1].y, clamped to 0
    // to 1.
    EXPECT_EQ(stages_of(translate_pixel_shader(key)),
              "  { vec2 duv = vec2(s8(T0.b), s8(T0.g));\n"
              "    duv = mat2(bumpMat[1].xy, bumpMat[1].zw) * duv;\n"
              "    T1.rgb *= clamp(T0.r * bumpLum[1].x + bumpLum[1].y, 0.0, 1.0);\n"
              "  }\n");
}

TEST(PixelText, FogModes) {
    CleanEnvironment env;
    const std::string lin = "    float f = fogParams.x + d * fogParams.y - 1.0;\n";
    const std::string ex = "    float f = fogParams.x + exp2(d * fogParams.y * 16.0) - 1.5;\n";
    const std::string ex2 = "    float f = fogParams.x + exp2(-d * d * fogParams.y * fogParams.y * 32.0) - 1.5;\n";
    struct Case {
        uint32_t mode;
        const char* distance;
        std::string formula;
    };
    // Per the cases, bit 11 picks the table. Low values 0 and 2 give exp2 and 1 and 3 give the
    // squared form, values 2 to 4 use abs distance, and 4 is linear. Without bit 11, both 0x2601
    // and 0x1 give linear on iFog.x, while the zero key gives no fog at all.
    const Case cases[] = {{0x800, "iFog.x", ex},       {0x801, "iFog.x", ex2},       {0x802, "abs(iFog.x)", ex},
                          {0x803, "abs(iFog.x)", ex2}, {0x804, "abs(iFog.x)", lin}, {0x2601, "iFog.x", lin},
                          {0x1, "iFog.x", lin}};
    for (const Case& c : cases) {
        PixelShaderKey key = zero_key();
        key.set_word(kKeyFogMode, c.mode);
        // The fog block must sit directly between the prologue and the dot declarations, and it
        // writes only FOG.a.
        const std::string want = kPrologue + "  { float d = " + c.distance + ";\n" + c.formula +
                                 "    FOG.a = clamp(f, 0.0, 1.0); }\n" + kDots;
        EXPECT_NE(translate_pixel_shader(key).find(want), std::string::npos) << std::hex << c.mode;
    }
}

TEST(PixelText, AlphaTest) {
    CleanEnvironment env;
    const char* pass[8] = {"false", "a < r", "a == r", "a <= r", "a > r", "a != r", "a >= r", "true"};
    for (uint32_t f = 0; f < 8; ++f) {
        PixelShaderKey key = zero_key();
        // The value is 0x200 plus a function index from 0 to 7. Alpha and reference are both
        // rounded to 0 to 255 before comparing. Function 0 always discards and 7 never does.
        key.set_word(kKeyAlphaFunc, 0x200 + f);
        EXPECT_EQ(tail_of(translate_pixel_shader(key)),
                  std::string("  { float a = floor(oColor.a * 255.0 + 0.5), r = floor(alphaRef.x * 255.0 + 0.5);\n"
                              "    if (!(") + pass[f] + ")) discard; }\n}\n")
            << f;
    }
}

TEST(PixelText, DiagnosticSwitches) {
    CleanEnvironment env;
    const std::string mark = "  oColor.rgb = mix(oColor.rgb, vec3(1.0, 0.0, 1.0), 0.6);\n";
    const std::string flat = "  oColor = vec4(1.0, 0.0, 1.0, 1.0);\n";
    // Stage 1 in mode 7 with function 6 gives a shader whose tail already has an alpha test to
    // splice after.
    PixelShaderKey bump = stage_key(1, 7, 1);
    bump.set_word(kKeyAlphaFunc, 0x206);
    const std::string alpha = tail_of(translate_pixel_shader(bump));
    // Removes main's closing brace, so the switch lines can be expected between the alpha test and
    // it.
    ASSERT_EQ(alpha.substr(alpha.size() - 2), "}\n");
    const std::string alpha_test = alpha.substr(0, alpha.size() - 2);

    // FLAT (any value, also empty) comes after the alpha test, which still sees the combiner's alpha.
    setenv("ZR4_GPU_FLAT", "", 1);
    EXPECT_EQ(tail_of(translate_pixel_shader(bump)), alpha_test + flat + "}\n");
    unsetenv("ZR4_GPU_FLAT");

    struct Case {
        const char* list;
        bool marks;
    };
    // bump has modes 0, 7, 0, 0.
    const Case cases[] = {{"6,7", true}, {"6,,7", true}, {"7", true}, {"6", false}, {"x", true}, {"", false},
                          {"5;7", false}, {",,", true}, {"60,70", false}, {"06,007", true}};
    for (const Case& c : cases) {
        setenv("ZR4_GPU_MARK_MODES", c.list, 1);
        EXPECT_EQ(tail_of(translate_pixel_shader(bump)), alpha_test + (c.marks ? mark : "") + "}\n") << c.list;
    }
    // A leading letter counts as mode 0: a shader whose stages are all busy is not marked.
    PixelShaderKey busy = zero_key();
    // With all four stages in mode 4 no stage is in mode 0, so "abc", read as 0, matches nothing,
    // while "1,4" matches.
    for (unsigned s = 0; s < 4; ++s) set_mode(busy, s, 4);
    setenv("ZR4_GPU_MARK_MODES", "abc", 1);
    EXPECT_EQ(translate_pixel_shader(busy).find(mark), std::string::npos);
    setenv("ZR4_GPU_MARK_MODES", "1,4", 1);
    EXPECT_NE(translate_pixel_shader(busy).find(mark), std::string::npos);
}

}  // namespace
