// Push-buffer words of 3D-class scenes for the draw tests: surfaces, clears, a pass-through vertex
// program, the combiner words for a flat or a textured pixel, blend, depth and scissor state, texture
// stages, vertices inline or from arrays in guest memory (drawn whole, by index or by ranges), pixel
// counting and reports, and the flip. Every helper writes all the words its state depends on, so a scene
// never inherits a stale word from the scene before it (the method shadow lives for the process).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "../gpu/vsh_programs.hpp"
#include "zr4test/pushbuf.h"

namespace zr4test::scene {

// One vertex as the scenes give it: a position in surface pixels (z in depth units), a diffuse colour
// (0xAARRGGBB), a texture coordinate (in texels for linear textures) and a fog coordinate.
struct Vertex {
    float x = 0, y = 0, z = 0;
    uint32_t argb = 0xFFFFFFFF;
    float u = 0, v = 0;
    float fog = 0;
};

// The guest's primitive codes.
enum Primitive : uint32_t {
    kPoints = 1, kLines, kLineLoop, kLineStrip, kTriangles, kTriangleStrip, kTriangleFan, kQuads, kQuadStrip, kPolygon
};

// Vertices are 28 bytes: position (3 f32, attribute 0), diffuse (one colour word, attribute 3), fog
// coordinate (1 f32, attribute 4 as the program reads it), texture coordinate (2 f32, attribute 9).
inline constexpr uint32_t kVertexBytes = 28;
inline constexpr uint32_t kVertexWords = kVertexBytes / 4;

inline void vertex_words(const Vertex& v, uint32_t* out) {
    std::memcpy(&out[0], &v.x, 4);
    std::memcpy(&out[1], &v.y, 4);
    std::memcpy(&out[2], &v.z, 4);
    out[3] = v.argb;
    std::memcpy(&out[4], &v.fog, 4);
    std::memcpy(&out[5], &v.u, 4);
    std::memcpy(&out[6], &v.v, 4);
}

// Quad corners clockwise from the top-left, one colour, texture coordinates from (u0, v0) in texels.
inline std::vector<Vertex> rect_vertices(float x0, float y0, float x1, float y1, float z, uint32_t argb, float u0 = 0,
                                         float v0 = 0) {
    const float w = x1 - x0, h = y1 - y0;
    return {{x0, y0, z, argb, u0, v0}, {x1, y0, z, argb, u0 + w, v0}, {x1, y1, z, argb, u0 + w, v0 + h},
            {x0, y1, z, argb, u0, v0 + h}};
}

enum class BlendMode { none, alpha, add, constant };

class Scene {
public:
    explicit Scene(uint32_t at) : pb_(at) {}

    PushBuffer& words() { return pb_; }
    const PushBuffer& words() const { return pb_; }

    // Colour surface at `offset`, w x h, with a 24-bit (or 16-bit) depth surface at `zeta` when not 0;
    // anti-aliasing off; the scissor opened to the whole surface; blending, depth and culling off and
    // every colour channel written.
    Scene& surface(uint32_t offset, uint32_t w, uint32_t h, uint32_t zeta = 0, bool depth16 = false) {
        const uint32_t format = 0x05 | (zeta != 0 ? (depth16 ? 0x10u : 0x20u) : 0u);
        pb_.m(0x0200, {w << 16, h << 16, format, w * 4, offset, zeta});
        scissor(0, w - 1, 0, h - 1);
        pb_.m(0x0304, {0});          // blending
        pb_.m(0x0308, {0});          // culling
        pb_.m(0x030C, {0});          // depth test
        pb_.m(0x032C, {0});          // stencil test
        pb_.m(0x0338, {0});          // polygon offset
        pb_.m(0x0358, {0x01010101});  // colour write mask
        return *this;
    }
    Scene& clear(uint32_t argb, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1, uint32_t mask = 0xF0) {
        pb_.m(0x1D90, {argb}).m(0x1D98, {x1 << 16 | x0, y1 << 16 | y0}).m(0x1D94, {mask});
        return *this;
    }
    // Depth (and stencil) of a 24-bit surface: the depth value in bits 8-31.
    Scene& clear_depth(uint32_t value, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
        pb_.m(0x1D8C, {value});
        return clear(0, x0, x1, y0, y1, 0x03);
    }
    // Window clip, inclusive last pixels.
    Scene& scissor(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
        pb_.m(0x02C0, {x1 << 16 | x0}).m(0x02E0, {y1 << 16 | y0});
        return *this;
    }
    Scene& blend(BlendMode mode) {
        if (mode == BlendMode::none) {
            pb_.m(0x0304, {0});
        } else if (mode == BlendMode::alpha) {
            pb_.m(0x0304, {1}).m(0x0344, {0x0302, 0x0303}).m(0x0350, {0x8006});
        } else if (mode == BlendMode::add) {
            pb_.m(0x0304, {1}).m(0x0344, {0x0001, 0x0001}).m(0x0350, {0x8006});
        } else {
            pb_.m(0x0304, {1}).m(0x0344, {0x8001, 0x8002}).m(0x0350, {0x8006});
        }
        return *this;
    }
    // The blend colour, 0xAARRGGBB.
    Scene& blend_colour(uint32_t argb) {
        pb_.m(0x034C, {argb});
        return *this;
    }
    // Colour write mask: a byte per channel, 0xAARRGGBB, not 0 = written.
    Scene& colour_mask(uint32_t mask) {
        pb_.m(0x0358, {mask});
        return *this;
    }
    // func: 0 never ... 7 always, as the guest's 0x0200 + n.
    Scene& depth(bool test, uint32_t func = 1, bool write = true) {
        pb_.m(0x030C, {test ? 1u : 0u}).m(0x0354, {0x0200 + func}).m(0x035C, {write ? 1u : 0u});
        return *this;
    }

    // The vertex program at `slot`: position, diffuse, fog and texture coordinate 0 handed on as they are.
    Scene& pass_through_program(uint32_t slot = 0) {
        std::vector<vsh::Instruction> list(4);
        const uint32_t outputs[4][2] = {{0, 0}, {3, 3}, {4, 5}, {9, 9}};  // input register -> output register
        for (int i = 0; i < 4; ++i) {
            list[i].mac = 1;  // mov
            list[i].input = outputs[i][0];
            list[i].a.source = 2;
            list[i].out_mask = 0xF;
            list[i].out_bank = 1;
            list[i].out_index = outputs[i][1];
        }
        list.back().end = 1;
        std::vector<uint32_t> words(4 * list.size());
        for (size_t i = 0; i < list.size(); ++i) list[i].encode(&words[4 * i]);
        pb_.m(0x1E9C, {slot});
        method_data(0x0B00, words, true);
        pb_.m(0x1E94, {2}).m(0x1EA0, {slot});
        return *this;
    }

    // No general combiner stage; the final combiner outputs the diffuse colour and alpha, or texture 0's.
    Scene& flat_pixels() { return pixels(0x00000004, 0x00001400, 0); }
    Scene& textured_pixels() { return pixels(0x00000008, 0x00001800, 1); }
    // Any combiner setup: the final combiner's two words and the texture stages' program word, no general
    // stage, fog and alpha test off.
    Scene& pixels(uint32_t final0, uint32_t final1, uint32_t stage_program, uint32_t combiner_control = 0) {
        pb_.m(0x0288, {final0, final1});
        pb_.m(0x1E60, {combiner_control});
        pb_.m(0x1E70, {stage_program});
        pb_.m(0x1E78, {0});
        pb_.m(0x02A4, {0});  // fog
        pb_.m(0x0300, {0});  // alpha test
        return *this;
    }

    // Stage `stage` samples a linear A8R8G8B8 texture at guest physical `address`, w x h texels, `pitch`
    // bytes per row, nearest filtering and clamped coordinates.
    Scene& texture(uint32_t stage, uint32_t address, uint32_t w, uint32_t h, uint32_t pitch) {
        const uint32_t base = 0x1B00 + 64 * stage;
        pb_.m(base, {address, 0x12u << 8 | 0x2u << 4 | 1u << 16, 0x00030303, 1u << 30, pitch << 16, 1u << 16 | 1u << 24});
        pb_.m(base + 0x1C, {w << 16 | h});
        return *this;
    }
    Scene& no_texture(uint32_t stage) {
        pb_.m(0x1B0C + 64 * stage, {0});
        return *this;
    }

    // Attribute layout for inline vertices (positions, diffuse, texture coordinate 0; nothing else).
    Scene& inline_layout() { return layout(0, 0); }
    // The same attributes read from an array of Vertex records at guest physical `array` (stride 24).
    Scene& array_layout(uint32_t array) { return layout(array, kVertexBytes); }

    Scene& draw_inline(Primitive prim, const std::vector<Vertex>& vertices) {
        std::vector<uint32_t> w(vertices.size() * kVertexWords);
        for (size_t i = 0; i < vertices.size(); ++i) vertex_words(vertices[i], &w[i * kVertexWords]);
        pb_.m(0x17FC, {prim});
        method_data(0x1818, w, false);
        pb_.m(0x17FC, {0});
        return *this;
    }
    Scene& draw_indexed(Primitive prim, const std::vector<uint32_t>& indices) {
        pb_.m(0x17FC, {prim});
        method_data(0x1808, indices, false);
        pb_.m(0x17FC, {0});
        return *this;
    }
    // Ranges as (first, count) pairs; counts above 256 take several range words.
    Scene& draw_ranges(Primitive prim, const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
        std::vector<uint32_t> w;
        for (auto [first, count] : ranges)
            for (uint32_t done = 0; done < count;) {
                const uint32_t n = count - done > 256 ? 256 : count - done;
                w.push_back((n - 1) << 24 | (first + done));
                done += n;
            }
        pb_.m(0x17FC, {prim});
        method_data(0x1810, w, false);
        pb_.m(0x17FC, {0});
        return *this;
    }

    Scene& counting(bool on) {
        pb_.m(0x17CC, {on ? 1u : 0u});
        return *this;
    }
    Scene& restart_count() {
        pb_.m(0x17C8, {1});
        return *this;
    }
    // A report into the 16-byte record at guest physical `offset` (below 16 MiB).
    Scene& report(uint32_t offset) {
        pb_.m(0x17D0, {offset});
        return *this;
    }
    Scene& flip() {
        pb_.m(0x0130, {0});
        return *this;
    }

    // Data words for one method (or a run of incrementing methods), in headers of at most 2047 words.
    Scene& method_data(uint32_t method, const std::vector<uint32_t>& data, bool incrementing) {
        for (size_t at = 0; at < data.size();) {
            // An incrementing run must stay inside the method's block (0x0B00 holds 32 methods).
            const size_t limit = incrementing ? 32 : 2047;
            const size_t n = data.size() - at < limit ? data.size() - at : limit;
            pb_.word(incrementing ? pb_methods(0, method, uint32_t(n)) : pb_same_method(0, method, uint32_t(n)));
            for (size_t i = 0; i < n; ++i) pb_.word(data[at + i]);
            at += n;
        }
        return *this;
    }

    // Any attribute table: `formats` and `offsets` for attributes 0-15 (format 0x02 with size 0 for an
    // attribute that is not supplied).
    Scene& attributes(const std::vector<uint32_t>& formats, const std::vector<uint32_t>& offsets) {
        method_data(0x1760, formats, true);
        method_data(0x1720, offsets, true);
        return *this;
    }

private:
    Scene& layout(uint32_t array, uint32_t stride) {
        std::vector<uint32_t> format(16, 0x02), offset(16, 0);  // size 0: not supplied
        format[0] = stride << 8 | 3u << 4 | 2u;   // 3 x f32
        format[3] = stride << 8 | 4u << 4 | 0u;   // colour word
        format[4] = stride << 8 | 1u << 4 | 2u;   // 1 x f32
        format[9] = stride << 8 | 2u << 4 | 2u;   // 2 x f32
        offset[0] = array;
        offset[3] = array + 12;
        offset[4] = array + 16;
        offset[9] = array + 20;
        method_data(0x1760, format, true);
        method_data(0x1720, offset, true);
        return *this;
    }

    PushBuffer pb_;
};

}  // namespace zr4test::scene
