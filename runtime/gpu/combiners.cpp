// Register combiners as GLSL: the general stages (an RGB and an alpha portion each) and the final
// combiner. Register codes name local variables of the generated main (V0, V1, T0-T3, R0, R1, FOG and
// the stage's C0/C1); SUM and EF exist only inside the final combiner.
#include <string>

#include "zr4rt/gpu_pixel.hpp"

namespace zr4rt::gpu {
namespace {

constexpr const char* kRegisterNames[16] = {nullptr, "C0", "C1", "FOG", "V0",  "V1",  nullptr, nullptr,
                                            "T0",    "T1", "T2", "T3",  "R0",  "R1",  "SUM",   "EF"};

// The value of one input's channel before any mapping; null register names read zero.
std::string channel_text(const char* name, bool alpha_channel, bool rgb) {
    if (name == nullptr) return rgb ? "vec3(0.0)" : "0.0";
    std::string text;
    if (rgb) {
        if (alpha_channel) {
            text = "vec3(";
            text += name;
            text += ".a)";
        } else {
            text = name;
            text += ".rgb";
        }
    } else {
        text = name;
        text += alpha_channel ? ".a" : ".b";
    }
    return text;
}

// A destination the general stages may write.
bool writable(uint32_t code) {
    return code == 4 || code == 5 || (code >= 8 && code <= 13);
}

std::string prefix(bool rgb, unsigned stage) {
    std::string p(1, rgb ? 'c' : 'a');
    p += char('0' + stage % 10);
    return p;
}

void write_line(std::string& out, const char* name, const char* field, const std::string& value) {
    out += "    ";
    out += name;
    out += field;
    out += " = ";
    out += value;
    out += ";\n";
}

}  // namespace

std::string psh_combiner_input(uint32_t input_byte, bool rgb) {
    const uint32_t code = input_byte & 0xF;
    // SUM and EF are declared only inside the final combiner; a general stage that selects them reads
    // zero (naming them here would not compile, and a failed compile drops the draw).
    const char* name = code >= 14 ? nullptr : kRegisterNames[code];
    const std::string x = channel_text(name, (input_byte & 0x10) != 0, rgb);
    switch (input_byte >> 5 & 7) {
        case 0: return "max(" + x + ", 0.0)";
        case 1: return "(1.0 - clamp(" + x + ", 0.0, 1.0))";
        case 2: return "(2.0 * max(" + x + ", 0.0) - 1.0)";
        case 3: return "(-2.0 * max(" + x + ", 0.0) + 1.0)";
        case 4: return "(max(" + x + ", 0.0) - 0.5)";
        case 5: return "(-max(" + x + ", 0.0) + 0.5)";
        case 6: return "(" + x + ")";
        default: return "(-" + x + ")";
    }
}

std::string psh_output_mapping(uint32_t mapping, std::string_view x) {
    const std::string s(x);
    switch (mapping & 7) {
        case 1: return "(" + s + " - 0.5)";
        case 2: return "(" + s + " * 2.0)";
        case 3: return "((" + s + " - 0.5) * 2.0)";
        case 4: return "(" + s + " * 4.0)";
        case 6: return "(" + s + " * 0.5)";
        default: return s;
    }
}

void psh_combiner_stage(std::string& out, uint32_t input_word, uint32_t output_word, bool rgb, unsigned stage) {
    const std::string p = prefix(rgb, stage);
    const char* type = rgb ? "vec3" : "float";
    const std::string a = psh_combiner_input(input_word >> 24 & 0xFF, rgb);
    const std::string b = psh_combiner_input(input_word >> 16 & 0xFF, rgb);
    const std::string c = psh_combiner_input(input_word >> 8 & 0xFF, rgb);
    const std::string d = psh_combiner_input(input_word & 0xFF, rgb);
    const uint32_t mapping = output_word >> 15 & 7;

    auto declare = [&](const char* suffix, const std::string& value) {
        out += "    ";
        out += type;
        out += ' ';
        out += p;
        out += suffix;
        out += " = ";
        out += value;
        out += ";\n";
    };
    declare("ab", rgb && (output_word & 0x2000) ? "vec3(dot(" + a + ", " + b + "))" : a + " * " + b);
    declare("cd", rgb && (output_word & 0x1000) ? "vec3(dot(" + c + ", " + d + "))" : c + " * " + d);
    declare("sum", (output_word & 0x4000) ? "(R0.a >= 0.5 ? " + p + "cd : " + p + "ab)" : p + "ab + " + p + "cd");
    for (const char* suffix : {"ab", "cd", "sum"}) {
        out += "    ";
        out += p;
        out += suffix;
        out += " = clamp(";
        out += psh_output_mapping(mapping, p + suffix);
        out += ", -1.0, 1.0);\n";
    }
}

void psh_combiner_outputs(std::string& out, uint32_t output_word, bool rgb, unsigned stage) {
    const std::string p = prefix(rgb, stage);
    const char* field = rgb ? ".rgb" : ".a";
    const uint32_t cd = output_word & 0xF, ab = output_word >> 4 & 0xF, sum = output_word >> 8 & 0xF;
    if (writable(ab)) write_line(out, kRegisterNames[ab], field, p + "ab");
    if (writable(cd)) write_line(out, kRegisterNames[cd], field, p + "cd");
    if (writable(sum)) write_line(out, kRegisterNames[sum], field, p + "sum");
    if (rgb && (output_word & 0x80000) && writable(ab)) write_line(out, kRegisterNames[ab], ".a", p + "ab.b");
    if (rgb && (output_word & 0x40000) && writable(cd)) write_line(out, kRegisterNames[cd], ".a", p + "cd.b");
}

std::string psh_final_input(uint32_t input_byte, bool rgb) {
    const std::string x =
        "clamp(" + channel_text(kRegisterNames[input_byte & 0xF], (input_byte & 0x10) != 0, rgb) + ", 0.0, 1.0)";
    return (input_byte & 0x20) ? "(1.0 - " + x + ")" : x;
}

}  // namespace zr4rt::gpu
