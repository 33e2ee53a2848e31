// Draws end to end: push-buffer words written into guest RAM and parsed by the real front end, which calls
// the renderer on lavapipe under a private Xvfb (validation and synchronisation validation on). The frame
// captures the flip writes are the pixel oracle. One world per process; the scene pieces below write the
// state a flat-shaded draw needs (a pass-through vertex program, the final combiner reading the diffuse
// colour, every colour channel written, blending, depth and culling off).
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../display/xvfb.hpp"
#include "../gpu/vsh_programs.hpp"
#include "front_end.hpp"
#include "gpu/frontend.hpp"
#include "render/renderer.hpp"
#include "test_files.hpp"
#include "zr4rt/display.hpp"
#include "zr4rt/guest.h"
#include "zr4rt/hw.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/render.hpp"
#include "zr4test/kernel_world.hpp"
#include "zr4test/ppm.hpp"
#include "zr4test/pushbuf.h"

namespace drawtest {

namespace fs = std::filesystem;
using zr4test::PushBuffer;

// Frame captures are the pixel oracle.
using Ppm = zr4test::Picture;
using zr4test::read_ppm;

// Guest memory, a private X server with a window on lavapipe, and the front end parsing from a buffer in
// guest RAM. Scratch guest memory for vertex arrays, textures and reports comes from `scratch`.
class World : public zr4test::FrontEndWorld {
public:
    static World& get() {
        static World* w = new World;
        return *w;
    }
    uint32_t scratch = 0;  // physical offset of 4 MiB of scratch memory

    static constexpr uint32_t kBytes = 8u << 20;

private:
    World() {
        // Every frame of the first 300 is captured (the list is read at the first flip); no frame pacing.
        std::string frames = "0";
        for (int f = 1; f < 300; ++f) frames += "," + std::to_string(f);
        setenv("ZR4_DUMP_FRAMES", frames.c_str(), 0);
        setenv("ZR4_FPS_LIMIT", "0", 0);
        start(kBytes, 1280, 960);
        if (ok) scratch = kworld::galloc(4u << 20, 4096) - zr4rt::mem::kRamView;
    }
};

// Writes the words at the end of the push buffer and moves PUT past them: the parser runs them at once.
// Wraps to the start when the buffer is nearly full.
inline void run(const PushBuffer& pb) {
    World& w = World::get();
    w.end = zr4test::run_words(pb);
}
inline PushBuffer next() {
    World& w = World::get();
    if (w.end - w.buffer > World::kBytes - (1u << 20)) {
        // Jump back to the start of the buffer: the parser follows the jump and stops at PUT there.
        M32(zr4rt::mem::kRamView + w.end) = pb_jump(w.buffer);
        w.end = w.buffer;
        zr4_store32(zr4rt::hw::kDmaPut, w.end);
    }
    return PushBuffer(w.end);
}

// A test in the world, reading its frame captures back.
class WorldTest : public zr4test::FrontEndTest<World> {
protected:
    Ppm capture(uint64_t frame) const { return read_ppm(capture_path(frame)); }
};

// How often `what` stands in `text` (lines of a log, say).
inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

inline uint32_t fbits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// ---- scene pieces ----

// Surface clip, format (colour format 5; zeta format in bits 4-7; anti-aliasing in 12-15), colour and depth
// offsets, and the window clip covering the whole surface.
inline PushBuffer& surface(PushBuffer& pb, uint32_t colour, uint32_t w, uint32_t h, uint32_t format = 0x5,
                           uint32_t depth = 0) {
    pb.m(0x0200, {w << 16, h << 16, format, 0, colour, depth});
    return pb.m(0x02C0, {(w - 1) << 16}).m(0x02E0, {(h - 1) << 16});
}
inline PushBuffer& clear(PushBuffer& pb, uint32_t argb, uint32_t w, uint32_t h, uint32_t mask = 0xF0) {
    return pb.m(0x1D90, {argb}).m(0x1D98, {(w - 1) << 16, (h - 1) << 16}).m(0x1D94, {mask});
}
inline PushBuffer& flip(PushBuffer& pb) { return pb.m(0x0130, {0}); }

// The instructions of the pass-through program: position from v0, diffuse colour from v3, texture
// coordinate 0 from v9.
inline std::vector<zr4test::vsh::Instruction> pass_through_program() {
    zr4test::vsh::Instruction position;
    position.mac = 1;
    position.a = {0, 0x1B, 0, 2};
    position.input = 0;
    position.out_index = 0;
    position.out_mask = 0xF;
    zr4test::vsh::Instruction colour = position;
    colour.input = 3;
    colour.out_index = 3;
    zr4test::vsh::Instruction texcoord = position;
    texcoord.input = 9;
    texcoord.out_index = 9;
    return {colour, texcoord, position};
}

// Loads `program` (at most 136 slots, the last one ending it) at slot `at` and starts it there.
inline PushBuffer& load_program(PushBuffer& pb, const std::vector<uint32_t>& store, uint32_t at, uint32_t slots) {
    pb.m(0x1E9C, {at});
    for (uint32_t s = 0; s < slots; s += 8) {
        const uint32_t n = std::min(8u, slots - s);
        pb.word(pb_methods(0, 0x0B00, 4 * n));
        for (uint32_t i = 0; i < 4 * n; ++i) pb.word(store[4 * (at + s) + i]);
    }
    return pb.m(0x1EA0, {at});
}

// The state every flat-shaded draw of these tests starts from: vertex-program mode with the pass-through
// program at slot 0, the final combiner giving the diffuse colour (rgb D = v0, alpha G = v0.a), every
// colour channel written, blending, depth test, stencil test and culling off.
inline PushBuffer& flat_state(PushBuffer& pb) {
    pb.m(0x1E94, {2});
    const auto list = pass_through_program();
    load_program(pb, zr4test::vsh::store(list), 0, uint32_t(list.size()));
    pb.m(0x1E60, {0});                    // no general combiner stages
    pb.m(0x0288, {0x00000004, 0x00001400});  // final combiner: D = v0.rgb; G = v0.a
    pb.m(0x1E70, {0});                    // texture stages off
    for (uint32_t i = 0; i < 4; ++i) pb.m(0x1B0C + 64 * i, {0});
    pb.m(0x0358, {0x01010101});           // colour mask: all channels
    pb.m(0x0304, {0});                    // blend off
    pb.m(0x0308, {0});                    // cull off
    pb.m(0x030C, {0});                    // depth test off
    pb.m(0x032C, {0});                    // stencil test off
    pb.m(0x035C, {0});                    // depth write off
    // Attribute formats: v0 four f32, v3 a packed colour, the rest not supplied.
    for (uint32_t a = 0; a < 16; ++a) pb.m(0x1760 + 4 * a, {a == 0 ? 0x42u : a == 3 ? 0x40u : 0x02u});
    return pb;
}

struct Vertex {
    float x, y, z = 0.0f, w = 1.0f;
    uint32_t argb = 0xFFFFFFFF;
};

// One begin/end block with an inline vertex stream of position + colour (the formats of flat_state).
inline PushBuffer& inline_draw(PushBuffer& pb, uint32_t primitive, const std::vector<Vertex>& vertices) {
    pb.m(0x17FC, {primitive});
    std::vector<uint32_t> words;
    for (const Vertex& v : vertices) {
        words.insert(words.end(), {fbits(v.x), fbits(v.y), fbits(v.z), fbits(v.w), v.argb});
    }
    for (size_t i = 0; i < words.size(); i += 2047) {
        const uint32_t n = uint32_t(std::min<size_t>(2047, words.size() - i));
        pb.word(pb_same_method(0, 0x1818, n));
        for (uint32_t k = 0; k < n; ++k) pb.word(words[i + k]);
    }
    return pb.m(0x17FC, {0});
}

// An axis-aligned quad (primitive 8) covering [x0, x1) x [y0, y1) in surface units.
inline PushBuffer& quad(PushBuffer& pb, float x0, float y0, float x1, float y1, uint32_t argb, float z = 0.0f) {
    return inline_draw(pb, 8, {{x0, y0, z, 1, argb}, {x1, y0, z, 1, argb}, {x1, y1, z, 1, argb}, {x0, y1, z, 1, argb}});
}

// An axis-aligned quad with texture coordinates in attribute 9 (two f32) instead of a colour; sets the
// attribute formats it needs (flat_state sets them back).
inline PushBuffer& textured_quad(PushBuffer& pb, float x0, float y0, float x1, float y1, float u0, float v0, float u1,
                                 float v1) {
    for (uint32_t a = 0; a < 16; ++a) pb.m(0x1760 + 4 * a, {a == 0 ? 0x42u : a == 9 ? 0x22u : 0x02u});
    pb.m(0x17FC, {8});
    const float v[4][6] = {{x0, y0, 0, 1, u0, v0}, {x1, y0, 0, 1, u1, v0}, {x1, y1, 0, 1, u1, v1}, {x0, y1, 0, 1, u0, v1}};
    pb.word(pb_same_method(0, 0x1818, 24));
    for (const auto& vertex : v)
        for (float f : vertex) pb.word(fbits(f));
    return pb.m(0x17FC, {0});
}

// Texture stage 0 reading a swizzled A8R8G8B8 texture of 2^log_w x 2^log_h texels at `offset`, one level,
// nearest filtering, clamped; the final combiner shows its colour.
inline PushBuffer& texture_stage0(PushBuffer& pb, uint32_t offset, uint32_t log_w, uint32_t log_h) {
    pb.m(0x1B00, {offset, log_h << 24 | log_w << 20 | 1u << 16 | 0x06u << 8 | 2u << 4, 0x00030303});
    pb.m(0x1B0C, {1u << 30, 0, 1u << 24 | 1u << 16});
    pb.m(0x1E70, {1});                       // stage 0: projective 2D texture
    return pb.m(0x0288, {0x00000008, 0x00001800});  // final combiner: D = t0.rgb; G = t0.a
}

// A frame's start in a new push buffer: a w x h surface at `colour` (format and depth as `surface` takes
// them), the flat-shaded state, and a clear to `background`.
inline PushBuffer frame_start(uint32_t colour, uint32_t w, uint32_t h, uint32_t background = 0xFF000000,
                              uint32_t format = 0x5, uint32_t depth = 0) {
    PushBuffer pb = next();
    surface(pb, colour, w, h, format, depth);
    flat_state(pb);
    clear(pb, background, w, h);
    return pb;
}

}  // namespace drawtest
