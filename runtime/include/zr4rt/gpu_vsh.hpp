// Vertex programs of the graphics processor as GLSL: the game loads programs of up to 136 four-word
// instructions into the program store; the renderer cannot run them, so each one is turned into the text
// of a GLSL 450 vertex shader (and into a readable listing for diagnostics).
//
// All four functions are pure: they read only their arguments (the translation also reads the
// environment variable "ZR4_GPU_FULLSCREEN" on every call) and build text by appending to one string.
// Any 544 program words are valid input: nothing is read past slot 135 and nothing here fails.
#pragma once

#include <cstdint>
#include <string>

namespace zr4rt::gpu {

// Slots in the program store, and its size in words.
inline constexpr uint32_t kVertexProgramSlots = 136;
inline constexpr uint32_t kVertexProgramWords = kVertexProgramSlots * 4;

// Replaces `out` with the GLSL text of the program that starts at slot `start` and stores its hash
// (FNV-1a 64 over the 16 bytes of every slot handled) into *hash when hash is not null. When start is
// above 135, or no slot from start through 135 has the end bit, `out` is left empty and *hash untouched.
std::string& translate_vertex_program(std::string& out, const uint32_t* program, uint32_t start,
                                      uint64_t* hash);

// Replaces `out` with a two-line listing per slot from `start` through the end instruction (or slot
// 135); empty for a start above 135.
std::string& disassemble_vertex_program(std::string& out, const uint32_t* program, uint32_t start);

// A field of an instruction: word number OR shift << 8 OR width << 16.
constexpr uint32_t vsh_field(uint32_t word, uint32_t shift, uint32_t width) {
    return word | shift << 8 | width << 16;
}

// Appends the text of one source operand of the instruction `words` (its four words): the base
// register by the `source` field, "." and four swizzle letters, "-" in front when `negate` is set.
// `split_temporary` takes the temporary number from operand C's split field (w2 bits 0-1 high, w3 bits
// 30-31 low) instead of `temporary`.
std::string& vsh_source_operand(std::string& out, const uint32_t* words, uint32_t negate, uint32_t swizzle,
                                uint32_t temporary, uint32_t source, bool split_temporary);

// Appends the letters of the set bits of a 4-bit write mask (8 = x, 4 = y, 2 = z, 1 = w) in that order.
std::string& vsh_write_mask(std::string& out, uint32_t mask);

// The field descriptors of the three source operands, for vsh_source_operand.
inline constexpr uint32_t kVshNegA = vsh_field(1, 8, 1), kVshSwzA = vsh_field(1, 0, 8),
                          kVshTmpA = vsh_field(2, 28, 4), kVshSrcA = vsh_field(2, 26, 2);
inline constexpr uint32_t kVshNegB = vsh_field(2, 25, 1), kVshSwzB = vsh_field(2, 17, 8),
                          kVshTmpB = vsh_field(2, 13, 4), kVshSrcB = vsh_field(2, 11, 2);
inline constexpr uint32_t kVshNegC = vsh_field(2, 10, 1), kVshSwzC = vsh_field(2, 2, 8),
                          kVshTmpC = vsh_field(2, 0, 2), kVshSrcC = vsh_field(3, 28, 2);

}  // namespace zr4rt::gpu
