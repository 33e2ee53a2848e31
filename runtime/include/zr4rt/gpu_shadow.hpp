// The graphics processor's 3D-class state as the push-buffer parser leaves it: the last data word of every
// method, the vertex-program store, the program constants, the immediate vertex attributes and the open
// begin/end block. The parser is its only writer; the renderer and the shader translators read it, always
// under the GPU mutex (every draw, clear, flip and report runs inside a parse).
#pragma once

#include <cstdint>
#include <vector>

namespace zr4rt::gpu {

inline constexpr uint32_t kMethodCount = 2048;     // 3D-class methods, index (method & 0x1FFC) / 4
inline constexpr uint32_t kProgramSlots = 136;     // vertex-program instructions
inline constexpr uint32_t kProgramWords = kProgramSlots * 4;
inline constexpr uint32_t kConstantCount = 192;    // vertex-program constants (vec4)
inline constexpr uint32_t kConstantWords = kConstantCount * 4;
inline constexpr uint32_t kAttributeCount = 16;    // immediate vertex attributes (vec4)

// One vertex-array range of a begin/end block.
struct ArrayRange {
    uint32_t first;
    uint32_t count;
};

struct MethodShadow {
    uint32_t method_data[kMethodCount];
    uint32_t program[kProgramWords];           // slot i is words 4i .. 4i+3
    uint32_t constants[kConstantWords];        // float bits; constant i is words 4i .. 4i+3
    float vertex_attributes[kAttributeCount][4];  // (x, y, z, w), initially (0, 0, 0, 1)
    uint32_t primitive;                        // of the open block; 0 when none is open
    std::vector<uint32_t> indices;             // element indices given inside the open block
    std::vector<ArrayRange> array_ranges;      // vertex-array ranges given inside the open block
    std::vector<uint32_t> inline_words;        // inline vertex words given inside the open block

    // The last data word of a method (its offset in the class, e.g. 0x1D90).
    uint32_t method(uint32_t offset) const { return method_data[(offset & 0x1FFCu) / 4]; }
};

// The process's one shadow (made when the library loads, never freed).
MethodShadow& method_shadow();

// An observer of every parsed (subchannel, method, data) triple, for diagnostics; null removes it.
void set_method_handler(void (*handler)(unsigned subchannel, unsigned method, unsigned data));

}  // namespace zr4rt::gpu
