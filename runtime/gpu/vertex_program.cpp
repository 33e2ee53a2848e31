// Vertex program translation: one GLSL block per instruction, the processor's registers as arrays
// ("v" inputs, "R" temporaries, "O" outputs, "c" constants, "a0" the address register).
#include "zr4rt/gpu_vsh.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zr4rt::gpu {
namespace {

// Everything before the first instruction block. The helpers give the scalar unit's results the
// processor's forms: rcc clamps the reciprocal away from zero and infinity, exp and log return the
// exponent, mantissa and full result in x, y and z, lit clamps its power to the range the unit has.
// R is precise so that a multiply and an add stay two roundings, as in two instructions.
constexpr std::string_view kHeader =
    "#version 450\n"
    "layout(location = 0) in vec4 v0;\n"
    "layout(location = 1) in vec4 v1;\n"
    "layout(location = 2) in vec4 v2;\n"
    "layout(location = 3) in vec4 v3;\n"
    "layout(location = 4) in vec4 v4;\n"
    "layout(location = 5) in vec4 v5;\n"
    "layout(location = 6) in vec4 v6;\n"
    "layout(location = 7) in vec4 v7;\n"
    "layout(location = 8) in vec4 v8;\n"
    "layout(location = 9) in vec4 v9;\n"
    "layout(location = 10) in vec4 v10;\n"
    "layout(location = 11) in vec4 v11;\n"
    "layout(location = 12) in vec4 v12;\n"
    "layout(location = 13) in vec4 v13;\n"
    "layout(location = 14) in vec4 v14;\n"
    "layout(location = 15) in vec4 v15;\n"
    "layout(set = 0, binding = 0, std140) uniform VS { vec4 c[192]; vec4 surf; };\n"
    "layout(location = 0) out vec4 oD0;\n"
    "layout(location = 1) out vec4 oD1;\n"
    "layout(location = 2) out vec4 oT0;\n"
    "layout(location = 3) out vec4 oT1;\n"
    "layout(location = 4) out vec4 oT2;\n"
    "layout(location = 5) out vec4 oT3;\n"
    "layout(location = 6) out vec4 oFog;\n"
    "invariant gl_Position;\n"
    "float rcc(float x) { float r = 1.0 / x; "
    "return r > 0.0 ? clamp(r, 5.42101e-20, 1.84467e19) : clamp(r, -1.84467e19, -5.42101e-20); }\n"
    "vec4 vexp(float x) { float f = floor(x); return vec4(exp2(f), x - f, exp2(x), 1.0); }\n"
    "vec4 vlog(float x) { float a = abs(x); if (a == 0.0) { return vec4(-1.0e30, 1.0, -1.0e30, 1.0); } "
    "float e = floor(log2(a)); return vec4(e, a / exp2(e), log2(a), 1.0); }\n"
    "vec4 vlit(vec4 s) { float d = max(s.x, 0.0); float sp = max(s.y, 0.0); "
    "float p = clamp(s.w, -127.9961, 127.9961); return vec4(1.0, d, s.x > 0.0 ? pow(sp, p) : 0.0, 1.0); }\n"
    "void main() {\n"
    "  vec4 v[16] = vec4[16](v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15);\n"
    "  precise vec4 R[16];\n"
    "  for (int i = 0; i < 16; i++) R[i] = vec4(0.0);\n"
    "  vec4 O[16];\n"
    "  for (int i = 0; i < 16; i++) O[i] = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "  int a0 = 0;\n";

// The program hands over its position in surface units; surf holds the width, height and depth range
// that map it to normalised device coordinates. A w the processor would not divide by becomes 1.
constexpr std::string_view kPositionEpilogue =
    "  vec4 p = R[12];\n"
    "  float w = p.w;\n"
    "  if (w == 0.0 || isinf(w) || isnan(w)) w = 1.0;\n"
    "  vec3 ndc = vec3(p.x / surf.x * 2.0 - 1.0, p.y / surf.y * 2.0 - 1.0, p.z / surf.z);\n"
    "  gl_Position = vec4(ndc * w, w);\n";

// A diagnostic aid: every three vertices cover the whole target.
constexpr std::string_view kFullScreenLine =
    "  gl_Position = vec4(vec2((gl_VertexIndex % 3) == 1 ? 3.0 : -1.0, (gl_VertexIndex % 3) == 2 ? 3.0 : "
    "-1.0), 0.5, 1.0);\n";

// Runs after the position epilogue. It copies output registers to the varyings: only the two
// colours are clamped to [0, 1], O[5] feeds fog, and O[9] to O[12] feed the four texture
// coordinates. Outputs never written keep the (0, 0, 0, 1) set in the header.
constexpr std::string_view kTail =
    "  gl_PointSize = 1.0;\n"
    "  oD0 = clamp(O[3], 0.0, 1.0);\n"
    "  oD1 = clamp(O[4], 0.0, 1.0);\n"
    "  oFog = O[5];\n"
    "  oT0 = O[9];\n"
    "  oT1 = O[10];\n"
    "  oT2 = O[11];\n"
    "  oT3 = O[12];\n"
    "}\n";

// Indexed directly by the 4-bit mac field and the 3-bit ilu field, so every encodable value has a
// name; mac values 14 and 15 print as "?".
constexpr const char* kMacNames[16] = {"nop", "mov", "mul", "add", "mad", "dp3", "dph", "dp4",
                                       "dst", "min", "max", "slt", "sge", "arl", "?",   "?"};
constexpr const char* kIluNames[8] = {"nop", "mov", "rcp", "rcc", "rsq", "exp", "log", "lit"};

// Values count up from 1, so kMacArl is 13 and kIluLit is 7; zero means the unit is idle, and
// append_block treats any mac value from 1 to 13 as work.
enum : uint32_t { kMacMov = 1, kMacMul, kMacAdd, kMacMad, kMacDp3, kMacDph, kMacDp4, kMacDst, kMacMin,
                  kMacMax, kMacSlt, kMacSge, kMacArl };
enum : uint32_t { kIluMov = 1, kIluRcp, kIluRcc, kIluRsq, kIluExp, kIluLog, kIluLit };

// A descriptor packs a field's location: bits 0-1 pick the word, bits 8-12 the shift and bits
// 16-20 the width. For example, (2 << 16) | (5 << 8) | 1 reads (w[1] >> 5) & 3, and a width of 0
// always yields 0.
uint32_t field(const uint32_t* w, uint32_t descriptor) {
    const uint32_t word = descriptor & 3, shift = (descriptor >> 8) & 31, width = (descriptor >> 16) & 31;
    return (w[word] >> shift) & ((1u << width) - 1);
}

// The decoded fields of one instruction that the translation and the listing use.
struct Instruction {
    // ilu and mac come from word 1, bits 25-27 and 21-24. Everything else comes from word 3: both
    // write masks, the shared temporary index, the output mask, bank and 8-bit index, which unit
    // feeds the output, and the end flag in bit 0.
    uint32_t ilu, mac;
    uint32_t mac_mask, temporary, ilu_mask, out_mask, out_bank, out_index, out_ilu, end;

    explicit Instruction(const uint32_t* w)
        : ilu((w[1] >> 25) & 7), mac((w[1] >> 21) & 15), mac_mask((w[3] >> 24) & 15), temporary((w[3] >> 20) & 15),
          ilu_mask((w[3] >> 16) & 15), out_mask((w[3] >> 12) & 15), out_bank((w[3] >> 11) & 1),
          out_index((w[3] >> 3) & 0xFF), out_ilu((w[3] >> 2) & 1), end(w[3] & 1) {}
};

// A 16-byte buffer holds the ten digits of any 32-bit value plus the terminator, so n is always
// the full length.
void append_u32(std::string& out, uint32_t value) {
    char digits[16];
    const int n = std::snprintf(digits, sizeof digits, "%u", value);
    out.append(digits, static_cast<size_t>(n));
}

// Any letter other than 'A' or 'B' selects source C, the only operand whose temporary index is
// split across words 2 and 3.
std::string operand(const uint32_t* w, char which) {
    std::string text;
    switch (which) {
        case 'A': vsh_source_operand(text, w, kVshNegA, kVshSwzA, kVshTmpA, kVshSrcA, false); break;
        case 'B': vsh_source_operand(text, w, kVshNegB, kVshSwzB, kVshTmpB, kVshSrcB, false); break;
        default: vsh_source_operand(text, w, kVshNegC, kVshSwzC, kVshTmpC, kVshSrcC, true); break;
    }
    return text;
}

// "(" x ")" + suffix, the form the dot products and dst use to pick components of an operand.
void part(std::string& out, const std::string& x, std::string_view suffix) {
    out += '(';
    out += x;
    out += ')';
    out += suffix;
}

// Every case yields a vec4, so the masked write can pick components from it. add sums a and c, not
// a and b. dph adds b.w to the three-component dot product, and dst builds (1, a.y*b.y, a.z, b.w).
// slt and sge turn the boolean vector into 0.0 or 1.0 per component. arl passes a through, and
// append_block turns it into a0.
void append_mac_expression(std::string& out, uint32_t mac, const std::string& a, const std::string& b,
                           const std::string& c) {
    switch (mac) {
        case kMacMov:
        case kMacArl: out += a; break;
        case kMacMul: out += a; out += " * "; out += b; break;
        case kMacAdd: out += a; out += " + "; out += c; break;
        case kMacMad: out += a; out += " * "; out += b; out += " + "; out += c; break;
        case kMacDp3:
            out += "vec4(dot(";
            part(out, a, ".xyz");
            out += ", ";
            part(out, b, ".xyz");
            out += "))";
            break;
        case kMacDph:
            out += "vec4(dot(";
            part(out, a, ".xyz");
            out += ", ";
            part(out, b, ".xyz");
            out += ") + ";
            part(out, b, ".w");
            out += ')';
            break;
        case kMacDp4: out += "vec4(dot("; out += a; out += ", "; out += b; out += "))"; break;
        case kMacDst:
            out += "vec4(1.0, ";
            part(out, a, ".y");
            out += " * ";
            part(out, b, ".y");
            out += ", ";
            part(out, a, ".z");
            out += ", ";
            part(out, b, ".w");
            out += ')';
            break;
        case kMacMin: out += "min("; out += a; out += ", "; out += b; out += ')'; break;
        case kMacMax: out += "max("; out += a; out += ", "; out += b; out += ')'; break;
        case kMacSlt: out += "vec4(lessThan("; out += a; out += ", "; out += b; out += "))"; break;
        case kMacSge: out += "vec4(greaterThanEqual("; out += a; out += ", "; out += b; out += "))"; break;
        default: break;
    }
}

// The scalar operations read only c.x and widen it to four components, either through vec4(...) or
// through the header's helpers; lit alone takes the whole vector. rsq takes abs first, so a
// negative input gives a finite result instead of NaN.
void append_ilu_expression(std::string& out, uint32_t ilu, const std::string& c) {
    const auto scalar = [&](std::string_view before, std::string_view after) {
        out += before;
        part(out, c, ".x");
        out += after;
    };
    switch (ilu) {
        case kIluMov: out += c; break;
        case kIluRcp: scalar("vec4(1.0 / ", ")"); break;
        case kIluRcc: scalar("vec4(rcc(", "))"); break;
        case kIluRsq: scalar("vec4(inversesqrt(abs(", ")))"); break;
        case kIluExp: scalar("vexp(", ")"); break;
        case kIluLog: scalar("vlog(", ")"); break;
        case kIluLit: out += "vlit("; out += c; out += ')'; break;
        default: break;
    }
}

// "    " dest "." mask " = " value "." mask ";"
void append_write(std::string& out, std::string_view dest, uint32_t index, bool indexed, uint32_t mask,
                  std::string_view value) {
    // Both sides carry the same mask, so mask 0b1010 on temporary 3 gives R[3].xz = mac.xz. When
    // indexed is false, dest must already be a complete name such as R[12].
    out += "    ";
    out += dest;
    if (indexed) {
        append_u32(out, index);
        out += ']';
    }
    out += '.';
    vsh_write_mask(out, mask);
    out += " = ";
    out += value;
    out += '.';
    vsh_write_mask(out, mask);
    out += ";\n";
}

// Each instruction becomes its own GLSL scope, so every block can declare mac and ilu again. Both
// results are computed from the operands before any write, so an instruction that writes a
// register it also reads still sees that register's old value.
void append_block(std::string& out, const uint32_t* w, const Instruction& in) {
    const std::string a = operand(w, 'A'), b = operand(w, 'B'), c = operand(w, 'C');
    out += "  {\n";
    const bool has_mac = in.mac >= kMacMov && in.mac <= kMacArl;
    const bool has_ilu = in.ilu != 0;
    if (has_mac) {
        out += "    vec4 mac = ";
        append_mac_expression(out, in.mac, a, b, c);
        out += ";\n";
    }
    if (has_ilu) {
        out += "    vec4 ilu = ";
        append_ilu_expression(out, in.ilu, c);
        out += ";\n";
    }
    if (in.mac != kMacArl) {
        if (has_mac && in.mac_mask != 0) append_write(out, "R[", in.temporary, true, in.mac_mask, "mac");
        // With both units busy the scalar result can only reach temporary 1, whatever the field says.
        if (has_ilu && in.ilu_mask != 0)
            append_write(out, "R[", has_mac ? 1 : in.temporary, true, in.ilu_mask, "ilu");
    } else {
        // arl writes no temporary. The small bias makes a value computed as 2.99999 floor to 3
        // rather than 2.
        out += "    a0 = int(floor(mac.x + 0.0001));\n";
    }
    // An output needs the unit it names to have produced a value in this instruction; an arl
    // result is never written to an output.
    const bool source_ready = in.out_ilu ? has_ilu : (has_mac && in.mac != kMacArl);
    // Only bank 1 writes are emitted; a bank 0 write, which the listing shows with a "c" prefix,
    // produces no code.
    if (in.out_bank && in.out_mask != 0 && source_ready) {
        // Only the low four bits index O, which has 16 entries, so the index always stays in
        // range.
        const uint32_t index = in.out_index & 0xF;
        // Output 0 is the position; it lives in temporary 12, where later instructions can read it.
        if (index == 0)
            append_write(out, "R[12]", 0, false, in.out_mask, in.out_ilu ? "ilu" : "mac");
        else
            append_write(out, "O[", index, true, in.out_mask, in.out_ilu ? "ilu" : "mac");
    }
    out += "  }\n";
}

// FNV-1a over the word's four bytes, low byte first.
void fnv1a_word(uint64_t& hash, uint32_t word) {
    for (int i = 0; i < 4; ++i) {
        hash ^= (word >> (8 * i)) & 0xFF;
        hash *= 0x100000001B3ull;
    }
}

}  // namespace

// Bit 3 maps to x and bit 0 to w, so mask 0b1001 gives "xw". A zero mask appends nothing, which is
// why callers skip zero masks before writing.
std::string& vsh_write_mask(std::string& out, uint32_t mask) {
    if (mask & 8) out += 'x';
    if (mask & 4) out += 'y';
    if (mask & 2) out += 'z';
    if (mask & 1) out += 'w';
    return out;
}

// The source kind selects zero (0), a temporary (1), an input (2) or a constant (3). A direct
// constant index is capped at 191 because c has 192 entries. With the relative flag (word 3, bit
// 1) set, the clamp happens in the shader after adding a0. The swizzle is four 2-bit selectors,
// high pair first, so 0x1B gives .xyzw.
std::string& vsh_source_operand(std::string& out, const uint32_t* words, uint32_t negate, uint32_t swizzle,
                                uint32_t temporary, uint32_t source, bool split_temporary) {
    if (field(words, negate)) out += '-';
    switch (field(words, source)) {
        case 0: out += "vec4(0.0)"; break;
        case 1: {
            // For C, the low two bits of word 2 are the high half of the index and the top two
            // bits of word 3 the low half: 1 and 2 give R[6].
            const uint32_t t = split_temporary ? ((words[2] & 3) << 2 | words[3] >> 30) : field(words, temporary);
            out += "R[";
            append_u32(out, t);
            out += ']';
            break;
        }
        case 2:
            out += "v[";
            append_u32(out, (words[1] >> 9) & 15);
            out += ']';
            break;
        default: {
            const uint32_t index = (words[1] >> 13) & 0xFF;
            if (words[3] & 2) {
                out += "c[clamp(a0 + ";
                append_u32(out, index);
                out += ", 0, 191)]";
            } else {
                out += "c[";
                append_u32(out, index < 191 ? index : 191);
                out += ']';
            }
            break;
        }
    }
    static constexpr char kLetters[4] = {'x', 'y', 'z', 'w'};
    const uint32_t s = field(words, swizzle);
    out += '.';
    out += kLetters[(s >> 6) & 3];
    out += kLetters[(s >> 4) & 3];
    out += kLetters[(s >> 2) & 3];
    out += kLetters[s & 3];
    return out;
}

// Walks from start to the first end flag. It adds a block for each slot that uses either unit and
// hashes every word it visits, including idle slots, with the FNV-1a 64-bit offset basis as seed.
// If no end flag appears before kVertexProgramSlots, or start is out of range, out comes back
// empty and *hash is left untouched.
std::string& translate_vertex_program(std::string& out, const uint32_t* program, uint32_t start, uint64_t* hash) {
    out.clear();
    if (start >= kVertexProgramSlots) return out;
    uint64_t h = 0xCBF29CE484222325ull;
    std::string blocks;
    bool ended = false;
    for (uint32_t slot = start; slot < kVertexProgramSlots; ++slot) {
        const uint32_t* w = program + 4 * slot;
        const Instruction in(w);
        if (in.mac != 0 || in.ilu != 0) append_block(blocks, w, in);
        for (int i = 0; i < 4; ++i) fnv1a_word(h, w[i]);
        if (in.end) {
            ended = true;
            break;
        }
    }
    if (!ended) return out;
    if (hash) *hash = h;
    out.reserve(kHeader.size() + blocks.size() + kPositionEpilogue.size() + kFullScreenLine.size() + kTail.size());
    out += kHeader;
    out += blocks;
    out += kPositionEpilogue;
    // Any value of the variable turns this on. The line comes after the epilogue, so it overrides
    // the computed position.
    if (std::getenv("ZR4_GPU_FULLSCREEN")) out += kFullScreenLine;
    out += kTail;
    return out;
}

// Lists every slot from start up to and including the one with the end flag, or up to the last
// slot, idle slots included; unlike translation, it needs no end flag. Each entry shows the four
// raw words with a decoded summary, then the three operands as translation would render them.
std::string& disassemble_vertex_program(std::string& out, const uint32_t* program, uint32_t start) {
    out.clear();
    for (uint32_t slot = start; slot < kVertexProgramSlots; ++slot) {
        const uint32_t* w = program + 4 * slot;
        const Instruction in(w);
        std::string mac_mask, ilu_mask, out_mask;
        vsh_write_mask(mac_mask, in.mac_mask);
        vsh_write_mask(ilu_mask, in.ilu_mask);
        vsh_write_mask(out_mask, in.out_mask);
        char line[160];
        const int n = std::snprintf(line, sizeof line, "%3u: %08x %08x %08x %08x  %s/%s r%u mac.%s ilu.%s o%s[%u].%s%s\n",
                                    slot, w[0], w[1], w[2], w[3], kMacNames[in.mac], kIluNames[in.ilu], in.temporary,
                                    mac_mask.c_str(), ilu_mask.c_str(), in.out_bank ? "" : "c", in.out_index,
                                    out_mask.c_str(), in.out_ilu ? " (ilu)" : "");
        out.append(line, static_cast<size_t>(n));
        out += "      a=";
        out += operand(w, 'A');
        out += " b=";
        out += operand(w, 'B');
        out += " c=";
        out += operand(w, 'C');
        out += '\n';
        if (in.end) break;
    }
    return out;
}

}  // namespace zr4rt::gpu
