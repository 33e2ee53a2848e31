// The draw end to end: scenes as push-buffer words through the real parser, vertex-program and pixel
// translators and renderer on lavapipe (validation on; any message fails the test), read back from the
// flip's captures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "draw_world.hpp"
#include "render/draw_state.hpp"
#include "render/surfaces.hpp"
#include "render/visibility.hpp"

using namespace drawtest;
using namespace zr4rt::gpu::render;

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class Draws : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(World::get().ok) << "no display: " << World::get().log_text();
        setenv("ZR4_DUMP_DIR", out_.path().c_str(), 1);
        renderer().scale = 1.0f;
    }
    Ppm capture(uint64_t frame) const { return read_ppm(out_ / ("frame-" + std::to_string(frame) + ".ppm")); }
    // A frame of one surface cleared to `background` with whatever `body` adds; returns its capture.
    template <class Body>
    Ppm frame(uint32_t offset, uint32_t w, uint32_t h, uint32_t background, Body body, uint32_t format = 0x5,
              uint32_t depth = 0) {
        const uint64_t f = renderer().frame;
        PushBuffer pb = next();
        surface(pb, offset, w, h, format, depth);
        flat_state(pb);
        clear(pb, background, w, h);
        body(pb);
        run(flip(pb));
        return capture(f);
    }
    zr4test::ScratchDir out_;
};

}  // namespace

// A quad and a triangle in one frame: the quad's pixels are exactly those whose centres it covers, the
// triangle's edges follow the top-left rule, and everything else keeps the clear colour.
TEST_F(Draws, FlatQuadAndTriangleAreReadBack) {
    Renderer& r = renderer();
    const uint64_t draws = r.draws, skipped = r.skipped_draws;
    const Ppm p = frame(0x00100000, 64, 48, 0xFF000000, [](PushBuffer& pb) {
        quad(pb, 8, 4, 24, 20, 0xFFFF0000);
        // Right triangle with legs on x = 32 and y = 24: pixel (x, y) is inside when its centre is.
        inline_draw(pb, 5, {{32, 24, 0, 1, 0xFF00FF00}, {56, 24, 0, 1, 0xFF00FF00}, {32, 40, 0, 1, 0xFF00FF00}});
    });
    ASSERT_TRUE(p.ok()) << World::get().log_text();
    EXPECT_EQ(p.width, 64u);
    EXPECT_EQ(p.height, 48u);
    std::string why;
    const size_t bad = p.mismatches(
        [](uint32_t x, uint32_t y) -> uint32_t {
            if (x >= 8 && x < 24 && y >= 4 && y < 20) return 0xFF0000;
            const float cx = x + 0.5f, cy = y + 0.5f;
            // Inside: cx > 32, cy > 24, and below the hypotenuse from (56, 24) to (32, 40).
            if (cx > 32 && cy > 24 && (cx - 32) / 24 + (cy - 24) / 16 < 1) return 0x00FF00;
            return 0x000000;
        },
        &why);
    EXPECT_EQ(bad, 0u) << why;
    EXPECT_EQ(r.draws, draws + 2);
    EXPECT_EQ(r.skipped_draws, skipped);
}

// Every skip reason the parser can provoke, each followed by a draw that still works in the same frame.
// The vertex program without an end instruction is keyed once: its second draw is skipped from the cache
// without a second translation (the listing is logged once per new key).
TEST_F(Draws, SkipReasonsAreCountedAndLaterDrawsStillWork) {
    Renderer& r = renderer();
    setenv("ZR4_GPU_DUMP_VSH", "1", 1);
    const uint64_t skipped = r.skipped_draws, draws = r.draws;
    const uint32_t ram = zr4rt::mem::ram_size();
    const Ppm p = frame(0x00200000, 64, 48, 0xFF000000, [&](PushBuffer& pb) {
        pb.m(0x1E94, {0});  // fixed-function transform
        quad(pb, 0, 0, 8, 8, 0xFFFF0000);
        pb.m(0x1E94, {2});
        // Slot 135 without the end flag: one slot, no program.
        pb.m(0x1E9C, {135}).m(0x0B00, {0, 0x00200000, 0, 0x0F500000}).m(0x1EA0, {135});
        quad(pb, 0, 0, 8, 8, 0xFFFF0000);
        quad(pb, 0, 0, 8, 8, 0xFFFF0000);
        pb.m(0x1EA0, {0});
        // A clip of width 0: no surface.
        pb.m(0x0200, {0});
        quad(pb, 0, 0, 8, 8, 0xFFFF0000);
        pb.m(0x0200, {64u << 16});
        // An array of f32 x 4 whose third vertex ends 8 bytes past the end of RAM.
        pb.m(0x1760, {16u << 8 | 0x42}).m(0x1720, {ram - 40});
        pb.m(0x1760 + 12, {0x02});
        pb.m(0x17FC, {5}).m(0x1810, {2u << 24}).m(0x17FC, {0});
        flat_state(pb);
        quad(pb, 16, 8, 32, 24, 0xFF0000FF);
    });
    unsetenv("ZR4_GPU_DUMP_VSH");
    ASSERT_TRUE(p.ok()) << World::get().log_text();
    std::string why;
    EXPECT_EQ(p.mismatches([](uint32_t x, uint32_t y) { return x >= 16 && x < 32 && y >= 8 && y < 24 ? 0x0000FFu : 0u; },
                           &why),
              0u)
        << why;
    EXPECT_EQ(r.draws, draws + 6);
    EXPECT_EQ(r.skipped_draws, skipped + 5);
    const std::string log = World::get().log_text();
    for (const char* line : {"gpu: fixed-function vertex processing is not supported yet",
                             "gpu: draw skipped (fixed-function), 1 so far", "gpu: draw skipped (no vertex program), 1 so far",
                             "gpu: draw skipped (no vertex program), 2 so far", "gpu: draw skipped (no surface), 1 so far",
                             "gpu: draw skipped (no vertices), 1 so far", "gpu: no vertices: prim 5, 0 indices, 1 ranges"})
        EXPECT_EQ(count_of(log, line), 1u) << line << "\n" << log;
    EXPECT_EQ(count_of(log, "gpu: vertex program at 135:"), 1u) << log;
    EXPECT_EQ(r.vertex_modules.count(vertex_program_key(zr4rt::gpu::method_shadow(), 135)), 1u);
    EXPECT_EQ(r.vertex_modules.at(vertex_program_key(zr4rt::gpu::method_shadow(), 135)), VK_NULL_HANDLE);
}

// The scissor from the first window clip, with a quad over the whole surface: an inverted rectangle is the
// whole surface; otherwise first to last pixel inclusive, scaled and truncated.
TEST_F(Draws, ScissorFollowsTheWindowClipAtEveryScale) {
    struct Case {
        const char* name;
        float scale;
        uint32_t w, h, x1, x2, y1, y2;
        uint32_t cw, ch, ix0, ix1, iy0, iy1;  // capture size and the drawn pixels in it
    };
    const Case cases[] = {
        {"x1 = 10, x2 = 9: whole surface", 1.0f, 64, 48, 10, 9, 0, 47, 64, 48, 0, 64, 0, 48},
        {"inner rectangle", 1.0f, 64, 48, 8, 15, 4, 7, 64, 48, 8, 16, 4, 8},
        {"0..639 at scale 2: 1280 wide", 2.0f, 640, 480, 0, 639, 0, 479, 1280, 960, 0, 1280, 0, 960},
        {"inner rectangle at scale 2", 2.0f, 64, 48, 8, 15, 4, 7, 128, 96, 16, 32, 8, 16},
        {"scale 1.5 truncates both corners", 1.5f, 64, 48, 5, 10, 3, 3, 96, 72, 7, 16, 4, 6},
        {"past the surface: limited to it", 1.0f, 64, 48, 60, 4000, 40, 4000, 64, 48, 60, 64, 40, 48},
    };
    uint32_t offset = 0x00400000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        renderer().scale = c.scale;
        const Ppm p = frame(offset += 0x00400000, c.w, c.h, 0xFF000000, [&](PushBuffer& pb) {
            pb.m(0x02C0, {c.x2 << 16 | c.x1}).m(0x02E0, {c.y2 << 16 | c.y1});
            quad(pb, 0, 0, float(c.w), float(c.h), 0xFFFFFF00);
        });
        ASSERT_TRUE(p.ok()) << World::get().log_text();
        EXPECT_EQ(p.width, c.cw);
        EXPECT_EQ(p.height, c.ch);
        std::string why;
        EXPECT_EQ(p.mismatches(
                      [&](uint32_t x, uint32_t y) {
                          return x >= c.ix0 && x < c.ix1 && y >= c.iy0 && y < c.iy1 ? 0xFFFF00u : 0u;
                      },
                      &why),
                  0u)
            << why;
    }
}

// Anti-aliasing mode 1 doubles the width, mode 2 both sizes; the draw's vertices are in those units.
TEST_F(Draws, AntiAliasedSurfacesAreDoubled) {
    struct Case { uint32_t format, w, h; };
    uint32_t offset = 0x01000000;
    for (const Case& c : {Case{0x1005, 1280, 480}, Case{0x2005, 1280, 960}}) {
        const Ppm p = frame(offset += 0x00800000, 640, 480, 0xFF000000, [&](PushBuffer& pb) {
            pb.m(0x02C0, {1279u << 16}).m(0x02E0, {959u << 16});
            quad(pb, 0, 0, float(c.w / 2), float(c.h), 0xFF00FFFF);
        }, c.format);
        ASSERT_TRUE(p.ok()) << World::get().log_text();
        EXPECT_EQ(p.width, c.w);
        EXPECT_EQ(p.height, c.h);
        const SurfaceRecord& s = renderer().colour_surfaces.at(offset);
        EXPECT_EQ(s.logical_width, c.w);
        EXPECT_EQ(s.logical_height, c.h);
        std::string why;
        EXPECT_EQ(p.mismatches([&](uint32_t x, uint32_t) { return x < c.w / 2 ? 0x00FFFFu : 0u; }, &why), 0u) << why;
    }
}

// ZR4_GPU_DUMP_DRAW logs the first 12 draws that reach their uniforms, in detail, and no more.
TEST_F(Draws, DrawDumpLogsTheFirstTwelve) {
    setenv("ZR4_GPU_DUMP_DRAW", "", 1);
    frame(0x00300000, 64, 48, 0xFF000000, [](PushBuffer& pb) {
        const float c2[4] = {1.5f, -2.0f, 0.0f, 0.25f};
        pb.m(0x1EA4, {2});
        pb.word(pb_methods(0, 0x0B80, 4));
        for (float f : c2) pb.word(fbits(f));
        for (int i = 0; i < 14; ++i) quad(pb, float(i), 3, float(i) + 1, 5, 0xFFFFFFFF);
    });
    unsetenv("ZR4_GPU_DUMP_DRAW");
    const std::string log = World::get().log_text();
    EXPECT_NE(log.find("gpu: draw 1 prim 8 n 6 surf 64x48 z 1.67772e+07: c2=(1.5 -2 0 0.25) c3=(0 0 0 0) c4=(0 0 0 0) "
                       "c5=(0 0 0 0) c58=(0 0 0 0) c59=(0 0 0 0) v0=(0 3 0 1)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("gpu: draw 12 prim 8 n 6 surf 64x48 z 1.67772e+07: "), std::string::npos) << log;
    EXPECT_EQ(log.find("gpu: draw 13 prim"), std::string::npos) << log;
}

// ---- visibility reports through counted draws ----

class Reports : public Draws {
protected:
    // The report record's value word, once the frame that drew it has been resolved.
    static uint32_t value(uint32_t record) {
        finish_frame();
        return M32(zr4rt::mem::kRamView + record + 8);
    }
    static uint32_t record(int i) { return World::get().scratch + 16 * uint32_t(i); }
    static PushBuffer& report(PushBuffer& pb, uint32_t record) { return pb.m(0x17D0, {record}); }
    static PushBuffer& counting(PushBuffer& pb, bool on) { return pb.m(0x17CC, {on ? 1u : 0u}); }
    static PushBuffer& restart(PushBuffer& pb) { return pb.m(0x17C8, {1}); }
};

// Precise queries count samples at the internal scale; reports give pixels at the game's resolution.
TEST_F(Reports, CountedPixelsReachTheReportAfterTheFrame) {
    Renderer& r = renderer();
    ASSERT_TRUE(r.context->occlusion_query_precise) << "lavapipe offers precise occlusion queries";
    r.scale = 2.0f;
    frame(0x00500000, 640, 480, 0xFF000000, [](PushBuffer& pb) {
        restart(counting(pb, true));
        quad(pb, 0, 0, 640, 480, 0xFFFFFFFF);
        report(pb, record(0));
        quad(pb, 0, 0, 100, 10, 0xFFFFFFFF);
        report(pb, record(1));  // no restart between: both draws
        restart(pb);
        report(pb, record(2));  // restarted: nothing
        quad(pb, 0, 0, 10, 10, 0xFFFFFFFF);
        counting(pb, false);
        quad(pb, 0, 0, 640, 480, 0xFFFFFFFF);  // not counted
        report(pb, record(3));
    });
    EXPECT_EQ(value(record(0)), 307200u);
    EXPECT_EQ(value(record(1)), 308200u);
    EXPECT_EQ(value(record(2)), 0u);
    EXPECT_EQ(value(record(3)), 100u);
    // The next frame counts only its own draws: resolving emptied the window.
    r.scale = 1.0f;
    frame(0x00500000, 640, 480, 0xFF000000, [](PushBuffer& pb) {
        counting(pb, true);
        quad(pb, 0, 0, 20, 20, 0xFFFFFFFF);
        report(pb, record(4));
        counting(pb, false);
        report(pb, record(5));
    });
    EXPECT_EQ(value(record(4)), 400u);
    EXPECT_EQ(value(record(5)), 400u);
}

// A quad behind the left half of a nearer one passes the depth test on the right half only.
TEST_F(Reports, HalfOccludedQuadCountsHalf) {
    const Ppm p = frame(0x00600000, 64, 48, 0xFF000000, [](PushBuffer& pb) {
        pb.m(0x1D8C, {0xFFFFFF00}).m(0x1D98, {63u << 16, 47u << 16}).m(0x1D94, {0x03});
        pb.m(0x030C, {1}).m(0x0354, {0x0201}).m(0x035C, {1});  // depth test less, depth write
        quad(pb, 0, 0, 32, 48, 0xFFFF0000, 0.0f);
        restart(counting(pb, true));
        quad(pb, 0, 0, 64, 48, 0xFF00FF00, 8388608.0f);
        report(pb, record(6));
    }, 0x25, 0x00700000);
    ASSERT_TRUE(p.ok()) << World::get().log_text();
    EXPECT_EQ(value(record(6)), 32u * 48u);
    std::string why;
    EXPECT_EQ(p.mismatches([](uint32_t x, uint32_t) { return x < 32 ? 0xFF0000u : 0x00FF00u; }, &why), 0u) << why;
}

// A frame's 8193rd counted draw gets no query (the pool has 8192) but is still drawn.
TEST_F(Reports, NoQueryBeyondThePoolButTheDrawIsRecorded) {
    Renderer& r = renderer();
    const uint64_t f = r.frame;
    PushBuffer first = next();
    surface(first, 0x00800000, 64, 48);
    flat_state(first);
    run(clear(first, 0xFF000000, 64, 48));  // opens the frame
    ASSERT_TRUE(r.frame_open);
    r.next_query = kQueryCount - 1;  // as if 8191 counted draws came before
    PushBuffer pb = next();
    restart(counting(pb, true));
    quad(pb, 0, 0, 10, 10, 0xFFFF0000);  // the 8192nd: counted
    quad(pb, 20, 0, 40, 10, 0xFF0000FF);  // the 8193rd: drawn, not counted
    report(pb, record(7));
    run(flip(pb));
    EXPECT_EQ(value(record(7)), 100u);
    const Ppm p = capture(f);
    ASSERT_TRUE(p.ok()) << World::get().log_text();
    std::string why;
    EXPECT_EQ(p.mismatches(
                  [](uint32_t x, uint32_t y) {
                      return y >= 10 ? 0u : x < 10 ? 0xFF0000u : x >= 20 && x < 40 ? 0x0000FFu : 0u;
                  },
                  &why),
              0u)
        << why;
}
