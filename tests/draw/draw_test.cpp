// The draw end to end: scenes as push-buffer words through the real parser, vertex-program and pixel
// translators and renderer on lavapipe (validation on; any message fails the test), read back from the
// flip's captures.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "draw_world.hpp"
#include "render/draw_state.hpp"
#include "render/surfaces.hpp"
#include "render/texture_binding.hpp"
#include "render/visibility.hpp"
#include "zr4rt/config.hpp"
#include "zr4rt/gpu_texture.hpp"
#include "zr4rt/texture_pack.hpp"

using namespace drawtest;
using namespace zr4rt::gpu::render;

// A queue that refuses one submission, as a driver out of host memory may: the call fails and, as Vulkan
// promises for a failed submission, nothing of it runs and its fence is not signalled. The next submission
// of command buffers with a fence (with_fence) or without one is refused.
std::atomic<bool> g_refuse_submit{false};
bool g_refuse_with_fence = false;
extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkQueueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits,
                                                        VkFence fence) {
    static const auto real = reinterpret_cast<PFN_vkQueueSubmit>(dlsym(RTLD_NEXT, "vkQueueSubmit"));
    if (count != 0 && (fence != VK_NULL_HANDLE) == g_refuse_with_fence && g_refuse_submit.exchange(false))
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    return real(queue, count, submits, fence);
}

std::atomic<int> g_endless_waits{0};
extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkWaitForFences(VkDevice device, uint32_t count, const VkFence* fences,
                                                          VkBool32 all, uint64_t timeout) {
    static const auto real = reinterpret_cast<PFN_vkWaitForFences>(dlsym(RTLD_NEXT, "vkWaitForFences"));
    if (timeout == UINT64_MAX && zr4rt::display::vulkan()) {
        vkQueueWaitIdle(zr4rt::display::vulkan()->queue);
        for (uint32_t i = 0; i < count; ++i)
            if (vkGetFenceStatus(device, fences[i]) == VK_NOT_READY) {
                ++g_endless_waits;
                return VK_TIMEOUT;
            }
    }
    return real(device, count, fences, all, timeout);
}

namespace {

class Draws : public WorldTest {
protected:
    // A frame of one surface cleared to `background` with whatever `body` adds; returns its capture.
    template <class Body>
    Ppm frame(uint32_t offset, uint32_t w, uint32_t h, uint32_t background, Body body, uint32_t format = 0x5,
              uint32_t depth = 0) {
        const uint64_t f = renderer().frame;
        PushBuffer pb = frame_start(offset, w, h, background, format, depth);
        body(pb);
        run(flip(pb));
        return capture(f);
    }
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
    // The shaders and the pipeline went into the shader cache: sources, compiled modules and the list.
    ASSERT_FALSE(r.source_dir.empty());
    auto name = [](const std::string& dir, char kind, uint64_t key, const char* suffix) {
        char n[48];
        std::snprintf(n, sizeof n, "/%c%016llx.%s", kind, static_cast<unsigned long long>(key), suffix);
        return dir + n;
    };
    ASSERT_EQ(r.vertex_modules.size(), 1u);
    ASSERT_EQ(r.pixel_modules.size(), 1u);
    const uint64_t vkey = r.vertex_modules.begin()->first, phash = r.pixel_modules.begin()->first;
    EXPECT_EQ(fs::file_size(name(r.source_dir, 'v', vkey, "src")), 3u * 16);
    EXPECT_EQ(fs::file_size(name(r.source_dir, 'p', phash, "src")), 172u);
    EXPECT_TRUE(fs::exists(name(r.shader_dir, 'v', vkey, "spv")));
    EXPECT_TRUE(fs::exists(name(r.shader_dir, 'p', phash, "spv")));
    EXPECT_EQ(fs::file_size(r.source_dir + "/pipelines.list"), 96u);  // one pipeline for both draws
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
        // 516216 points (one vertex read again and again): vertices and indices fit the emptied ring, the
        // two uniform blocks no longer do.
        pb.m(0x1760, {0x42}).m(0x1720, {World::get().scratch});
        pb.m(0x17FC, {1});
        pb.word(pb_same_method(0, 0x1810, 2017));
        for (uint32_t i = 0; i < 2016; ++i) pb.word(255u << 24 | 256 * i);
        pb.word(119u << 24 | 256 * 2016);
        pb.m(0x17FC, {0});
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
    EXPECT_EQ(r.draws, draws + 7);
    EXPECT_EQ(r.skipped_draws, skipped + 6);
    const std::string log = World::get().log_text();
    for (const char* line : {"gpu: fixed-function vertex processing is not supported yet",
                             "gpu: draw skipped (fixed-function), 1 so far", "gpu: draw skipped (no vertex program), 1 so far",
                             "gpu: draw skipped (no vertex program), 2 so far", "gpu: draw skipped (no surface), 1 so far",
                             "gpu: draw skipped (no vertices), 1 so far", "gpu: no vertices: prim 5, 0 indices, 1 ranges",
                             "gpu: draw skipped (uniforms), 1 so far"})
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

// ZR4_GPU_DUMP_DRAW logs the first 12 draws that reach their uniforms, in detail, and no more;
// ZR4_GPU_PSH_LOG logs each new pixel shader once.
TEST_F(Draws, DrawDumpLogsTheFirstTwelve) {
    setenv("ZR4_GPU_DUMP_DRAW", "", 1);
    setenv("ZR4_GPU_PSH_LOG", "", 1);
    frame(0x00300000, 64, 48, 0xFF000000, [](PushBuffer& pb) {
        const float c2[4] = {1.5f, -2.0f, 0.0f, 0.25f};
        pb.m(0x1EA4, {2});
        pb.word(pb_methods(0, 0x0B80, 4));
        for (float f : c2) pb.word(fbits(f));
        for (int i = 0; i < 14; ++i) quad(pb, float(i), 3, float(i) + 1, 5, 0xFFFFFFFF);
    });
    unsetenv("ZR4_GPU_DUMP_DRAW");
    const std::string log = World::get().log_text();
    // The one new pixel shader, with its key's fields.
    char psh[160];
    std::snprintf(psh, sizeof psh,
                  "gpu: pixel shader %016llx: modes 0 0 0 0, signed 0 0 0 0, other input 0x00000000, 0 stages, final "
                  "0x00000004 0x00001400\n",
                  static_cast<unsigned long long>(renderer().pixel_modules.begin()->first));
    EXPECT_EQ(renderer().pixel_modules.size(), 1u);
    EXPECT_EQ(count_of(log, psh), 1u) << log;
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
    // Frame 0's statistics line came before any resolution.
    EXPECT_EQ(count_of(World::get().log_text(), "gpu: visibility tests: 4, 0 resolved, 0 of them hidden (pixel counts)"),
              1u);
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
    // The statistics of a flip at a multiple of 600 frames: the two frames that waited, then the waits restart.
    EXPECT_EQ(visibility_stats().waits, 2u);
    r.frame = 600;
    PushBuffer pb = next();
    run(flip(pb));
    const std::string log = World::get().log_text();
    EXPECT_EQ(count_of(log, "gpu: visibility tests: 6, 6 resolved, 1 of them hidden (pixel counts)"), 1u) << log;
    EXPECT_EQ(count_of(log, " ms per frame for visibility results (2 frames)"), 1u) << log;
    EXPECT_EQ(visibility_stats().waits, 0u);
}

// The counting window runs from the last restart to the report, across a flip: a report made before the
// next frame's first draw, with no restart in between, counts the frame before (its queries are resolved
// when that next frame opens). Once it has opened, resolving has emptied the window: a report then counts
// nothing of the frames before.
TEST_F(Reports, ReportBeforeTheFirstDrawOfAFrameCountsTheDrawsSinceTheRestart) {
    renderer().scale = 1.0f;
    frame(0x00500000, 64, 48, 0xFF000000, [](PushBuffer& pb) {
        restart(counting(pb, true));
        quad(pb, 0, 0, 64, 48, 0xFFFFFFFF);
    });
    PushBuffer pb = next();
    report(pb, record(9));
    run(flip(pb));
    EXPECT_EQ(value(record(9)), 64u * 48u);
    report(pb = next(), record(10));
    run(flip(pb));
    EXPECT_EQ(value(record(10)), 0u);
    counting(pb = next(), false);
    run(pb);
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

// The graphics processor writes a report by physical address: a page the game made read-only in its
// kernel view gets its provisional and its resolved value all the same.
TEST_F(Reports, ReportOnAPageTheGameMadeReadOnlyInItsKernelView) {
    const uint32_t at = record(0) + 0x3FF000;  // the scratch area's last page, used by nothing else here
    const uint32_t view = zr4rt::mem::kRamView + at;
    zr4rt::mem::map(view, at, 4096, zr4rt::mem::kProtRead);
    frame(0x00500000, 64, 48, 0xFF000000, [&](PushBuffer& pb) {
        restart(counting(pb, true));
        quad(pb, 0, 0, 10, 10, 0xFFFFFFFF);
        report(pb, at);
    });
    finish_frame();
    zr4rt::mem::map(view, at, 4096, zr4rt::mem::kProtReadWrite);
    EXPECT_EQ(value(at), 100u);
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

// ---- textures ----

namespace {

// Writes a swizzled A8R8G8B8 texture of w x h texels (colour(x, y) as 0xAARRGGBB) at a physical offset.
template <class F>
void write_texture(uint32_t offset, uint32_t w, uint32_t h, F colour) {
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            M32(zr4rt::mem::kRamView + offset + 4 * zr4rt::gpu::swizzle_index_2d(x, y, w, h)) = colour(x, y);
}

}  // namespace

// A guest-memory texture drawn 1:1 with nearest filtering shows every texel; a second frame with the
// same bytes uses the cached image, new bytes the next frame show.
TEST_F(Draws, GuestTextureIsSampledTexelForTexel) {
    const uint32_t tex = World::get().scratch + 0x10000;
    auto pattern = [](uint32_t x, uint32_t y) { return 0xFF000000u | (x * 32) << 16 | (y * 32) << 8 | 0x40; };
    write_texture(tex, 8, 8, pattern);
    auto draw_it = [&](PushBuffer& pb) {
        texture_stage0(pb, tex, 3, 3);
        textured_quad(pb, 4, 4, 12, 12, 0, 0, 1, 1);
    };
    const Ppm p = frame(0x00900000, 16, 16, 0xFF000000, draw_it);
    ASSERT_TRUE(p.ok()) << World::get().log_text();
    std::string why;
    auto want = [&](uint32_t x, uint32_t y) {
        return x >= 4 && x < 12 && y >= 4 && y < 12 ? pattern(x - 4, y - 4) & 0xFFFFFF : 0u;
    };
    EXPECT_EQ(p.mismatches(want, &why), 0u) << why;
    const size_t entries = texture_cache().size();
    write_texture(tex, 8, 8, [](uint32_t, uint32_t) { return 0xFF102030u; });
    const Ppm q = frame(0x00900000, 16, 16, 0xFF000000, draw_it);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q.mismatches([](uint32_t x, uint32_t y) { return x >= 4 && x < 12 && y >= 4 && y < 12 ? 0x102030u : 0u; },
                           &why),
              0u)
        << why;
    EXPECT_EQ(texture_cache().size(), entries);
}

// The game writes a texture between two kick-offs of one frame, after a draw of the first kick-off looked
// at another texture: the second kick-off's draw, the written texture's first use in the frame, shows the
// new bytes. Both textures were drawn in earlier frames, so (with write tracking) their pages are watched.
TEST_F(Draws, TextureWrittenBetweenKickOffsShowsInTheSameFrame) {
    const uint32_t a = World::get().scratch + 0x20000, b = World::get().scratch + 0x30000;
    write_texture(a, 8, 8, [](uint32_t, uint32_t) { return 0xFF0000FFu; });
    write_texture(b, 8, 8, [](uint32_t, uint32_t) { return 0xFF00FF00u; });
    auto draw_a = [&](PushBuffer& pb) {
        texture_stage0(pb, a, 3, 3);
        textured_quad(pb, 0, 0, 8, 8, 0, 0, 1, 1);
    };
    auto draw_b = [&](PushBuffer& pb) {
        texture_stage0(pb, b, 3, 3);
        textured_quad(pb, 8, 0, 16, 8, 0, 0, 1, 1);
    };
    uint32_t b_colour = 0xFF00FF00u;
    // Frames 0-2 write nothing (their pages end up protected), frame 3 and frame 5 write b between kick-offs.
    for (uint32_t i = 0; i < 6; ++i) {
        const uint64_t f = renderer().frame;
        PushBuffer pb = frame_start(0x00900000, 16, 8);
        draw_a(pb);
        run(pb);
        if (i == 3 || i == 5) {
            b_colour = 0xFF000000u | (0x40 + i * 0x20) << 16;
            write_texture(b, 8, 8, [&](uint32_t, uint32_t) { return b_colour; });
        }
        PushBuffer rest = next();
        draw_b(rest);
        run(flip(rest));
        const Ppm p = capture(f);
        ASSERT_TRUE(p.ok()) << World::get().log_text();
        std::string why;
        EXPECT_EQ(p.mismatches([&](uint32_t x, uint32_t) { return x < 8 ? 0x0000FFu : b_colour & 0xFFFFFFu; }, &why),
                  0u)
            << "frame " << i << ": " << why;
    }
}

// Render to texture: a surface drawn earlier is sampled in place from another target; sampling the bound
// target itself reads a copy taken just before the draw, and the next draw restarts rendering on it.
TEST_F(Draws, SurfacesAreSampledInPlaceOrThroughAFeedbackCopy) {
    Renderer& r = renderer();
    const uint32_t a = 0x00A00000, b = 0x00B00000;
    const uint64_t f = r.frame;
    PushBuffer pb = next();
    surface(pb, a, 64, 64);
    flat_state(pb);
    clear(pb, 0xFF0000FF, 64, 64);
    quad(pb, 0, 0, 32, 64, 0xFFFF0000);  // a: red left half, blue right half
    flip(pb);
    surface(pb, b, 64, 64);
    clear(pb, 0xFF000000, 64, 64);
    texture_stage0(pb, a, 6, 6);
    textured_quad(pb, 0, 0, 64, 32, 0, 0, 1, 1);  // a, squeezed into b's top half
    flat_state(pb);
    quad(pb, 0, 32, 16, 64, 0xFF00FF00);  // green at b's bottom left
    texture_stage0(pb, b, 6, 6);
    textured_quad(pb, 48, 32, 64, 64, 0, 0.5f, 0.25f, 1);  // b's own bottom left, copied to its bottom right
    flat_state(pb);
    quad(pb, 16, 32, 48, 40, 0xFFFFFFFF);  // after the copy: rendering restarted on b
    run(flip(pb));
    const Ppm pa = capture(f), pb_ = capture(f + 1);
    ASSERT_TRUE(pa.ok() && pb_.ok()) << World::get().log_text();
    std::string why;
    EXPECT_EQ(pa.mismatches([](uint32_t x, uint32_t) { return x < 32 ? 0xFF0000u : 0x0000FFu; }, &why), 0u) << why;
    EXPECT_EQ(pb_.mismatches(
                  [](uint32_t x, uint32_t y) -> uint32_t {
                      if (y < 32) return x < 32 ? 0xFF0000u : 0x0000FFu;
                      if (y < 40 && x >= 16 && x < 48) return 0xFFFFFFu;
                      return x < 16 || x >= 48 ? 0x00FF00u : 0u;
                  },
                  &why),
              0u)
        << why;
    EXPECT_EQ(r.feedback_copies.count(b), 1u);
    EXPECT_EQ(r.feedback_copies.count(a), 0u);

    // A cube map or a volume at a surface's address is a texture in guest memory, sampled as what it is:
    // each gets a cache entry.
    const size_t entries = texture_cache().size();
    const uint64_t skipped = r.skipped_draws;
    PushBuffer cube = next();
    surface(cube, b, 64, 64);
    texture_stage0(cube, a, 6, 6);
    cube.m(0x1B04, {6u << 24 | 6u << 20 | 1u << 16 | 0x06u << 8 | 2u << 4 | 1u << 2});
    textured_quad(cube, 0, 0, 8, 8, 0, 0, 1, 1);
    texture_stage0(cube, a, 3, 3);
    cube.m(0x1B04, {1u << 28 | 3u << 24 | 3u << 20 | 1u << 16 | 0x06u << 8 | 3u << 4});  // 8 x 8 x 2
    cube.m(0x1E70, {2});                                                                // stage 0: 3D
    textured_quad(cube, 8, 0, 16, 8, 0, 0, 1, 1);
    run(flip(cube));
    EXPECT_EQ(texture_cache().size(), entries + 2);
    EXPECT_EQ(r.skipped_draws, skipped);

    // A new frame whose first draw samples its own target before anything bound it: still a copy.
    PushBuffer again = next();
    surface(again, a, 64, 64);
    texture_stage0(again, a, 6, 6);
    textured_quad(again, 32, 0, 64, 64, 0, 0, 0.5f, 1);  // a's left half onto its right half
    run(flip(again));
    const Ppm pa2 = capture(f + 3);
    ASSERT_TRUE(pa2.ok());
    EXPECT_EQ(pa2.mismatches([](uint32_t, uint32_t) { return 0xFF0000u; }, &why), 0u) << why;
    EXPECT_EQ(r.feedback_copies.count(a), 1u);
}

// A colour surface grown by an earlier, larger request keeps its image; drawn later at a smaller size
// with a depth surface, the rendering covers no more than the depth image holds.
TEST_F(Draws, GrownColourSurfaceWithASmallerDepthSurface) {
    const uint32_t colour = 0x00C00000, depth = 0x00C80000;
    frame(colour, 128, 96, 0xFF000000, [](PushBuffer&) {});
    const Ppm p = frame(colour, 64, 48, 0xFF000000, [](PushBuffer& pb) {
        pb.m(0x1D8C, {0xFFFFFF00}).m(0x1D98, {63u << 16, 47u << 16}).m(0x1D94, {0x03});
        pb.m(0x030C, {1}).m(0x0354, {0x0201}).m(0x035C, {1});  // depth test less, depth write
        quad(pb, 0, 0, 32, 48, 0xFFFF0000, 0.0f);
        quad(pb, 0, 0, 64, 48, 0xFF00FF00, 8388608.0f);  // behind the red half
    }, 0x25, depth);
    ASSERT_TRUE(p.ok()) << World::get().log_text();
    EXPECT_EQ(p.width, 64u);
    std::string why;
    EXPECT_EQ(p.mismatches([](uint32_t x, uint32_t) { return x < 32 ? 0xFF0000u : 0x00FF00u; }, &why), 0u) << why;
    EXPECT_EQ(renderer().colour_surfaces.at(colour).image.width, 128u);  // the grown image stays
}

// A replacement DDS named by the texture's id shows once the pack worker has loaded it; the pack log names
// the texture and its stage once.
TEST_F(Draws, ReplacementTextureFromAPackShows) {
    zr4test::ScratchDir data;
    zr4rt::config().data_dir = data.path();
    fs::create_directories(data / "override/textures");
    setenv("ZR4_TEXTURE_PACK_LOG", "1", 1);
    const uint32_t tex = World::get().scratch + 0x20000;
    write_texture(tex, 8, 8, [](uint32_t x, uint32_t y) { return (x + y) % 2 ? 0xFFFFFFFFu : 0xFF000000u; });
    auto draw_it = [&](PushBuffer& pb) {
        texture_stage0(pb, tex, 3, 3);
        textured_quad(pb, 0, 0, 8, 8, 0, 0, 1, 1);
    };
    // The id the draw computes: from the descriptor of the stage and the hash of its bytes.
    auto shadow = std::make_unique<zr4rt::gpu::MethodShadow>();
    std::memset(shadow->method_data, 0, sizeof shadow->method_data);
    PushBuffer words(0);
    texture_stage0(words, tex, 3, 3);
    for (size_t i = 0; i < words.words().size();) {
        const uint32_t header = words.words()[i], method = header & 0x1FFC, n = header >> 18 & 0x7FF;
        for (uint32_t k = 0; k < n; ++k) shadow->method_data[(method + 4 * k) / 4] = words.words()[i + 1 + k];
        i += 1 + n;
    }
    zr4rt::gpu::TextureDesc desc;
    ASSERT_TRUE(zr4rt::gpu::decode_texture_stage(*shadow, 0, desc));
    const uint64_t id = zr4rt::gpu::texture_id(
        desc, zr4rt::gpu::texture_data_hash(zr4_mem + zr4rt::mem::kRamView + tex, zr4rt::gpu::texture_byte_size(desc)),
        0);
    // 16 x 16 magenta, B8G8R8A8.
    std::string dds(128, '\0');
    auto put = [&](size_t at, uint32_t v) { std::memcpy(&dds[at], &v, 4); };
    std::memcpy(&dds[0], "DDS ", 4);
    put(4, 124), put(12, 16), put(16, 16), put(28, 1), put(76, 32), put(80, 0x41), put(88, 32);
    put(92, 0x00FF0000), put(96, 0x0000FF00), put(100, 0x000000FF), put(104, 0xFF000000);
    for (int i = 0; i < 256; ++i) dds += std::string("\xFF\x00\xFF\xFF", 4);
    zr4test::write_text(data / ("override/textures/" + zr4rt::gpu::texture_id_text(id) + ".dds"), dds);

    const Ppm first = frame(0x00C00000, 8, 8, 0xFF000000, draw_it);
    ASSERT_TRUE(first.ok()) << World::get().log_text();
    std::string why;
    EXPECT_EQ(first.mismatches([](uint32_t x, uint32_t y) { return (x + y) % 2 ? 0xFFFFFFu : 0u; }, &why), 0u) << why;
    bool replaced = false;
    for (int i = 0; i < 100 && !replaced; ++i) {
        const Ppm p = frame(0x00C00000, 8, 8, 0xFF000000, draw_it);
        replaced = p.ok() && p.mismatches([](uint32_t, uint32_t) { return 0xFF00FFu; }, nullptr) == 0;
        if (!replaced) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    unsetenv("ZR4_TEXTURE_PACK_LOG");
    EXPECT_TRUE(replaced) << World::get().log_text();
    const std::string log = World::get().log_text();
    EXPECT_EQ(count_of(log, "texpack: " + zr4rt::gpu::texture_id_text(id) +
                                " on stage 0: alpha test 0 func 0x0 ref 0, blend 0 (0x0, 0x0), combiners 0x0, stage "
                                "program 0x1"),
              1u)
        << log;
}

// A vertex ring that fills half-way through a frame submits the frame so far and goes on: the picture and
// the pixel count are those of the same frame without the flush.
TEST_F(Reports, MidFrameFlushGivesTheSamePicture) {
    Renderer& r = renderer();
    auto part1 = [](PushBuffer& pb) {
        restart(counting(pb, true));
        quad(pb, 0, 0, 32, 16, 0xFFFF0000);
        inline_draw(pb, 5, {{0, 16, 0, 1, 0xFF00FF00}, {40, 16, 0, 1, 0xFF00FF00}, {0, 41, 0, 1, 0xFF00FF00}});
    };
    auto part2 = [](PushBuffer& pb, uint32_t rec) {
        quad(pb, 24, 8, 56, 40, 0xFF0000FF);
        report(pb, rec);
    };
    Ppm pictures[2];
    for (int flushed = 0; flushed < 2; ++flushed) {
        const uint64_t f = r.frame, flushes = r.mid_frame_flushes;
        PushBuffer pb = frame_start(0x00D00000, 64, 48);
        part1(pb);
        run(pb);
        // Only 40 KiB left: the next draw's blocks and headroom do not fit.
        if (flushed) r.vertex_ring.used = r.vertex_ring.size - 40960;
        PushBuffer rest = next();
        part2(rest, record(8 + flushed));
        run(flip(rest));
        EXPECT_EQ(r.mid_frame_flushes, flushes + uint64_t(flushed));
        pictures[flushed] = capture(f);
        ASSERT_TRUE(pictures[flushed].ok()) << World::get().log_text();
    }
    EXPECT_EQ(pictures[0].rgb, pictures[1].rgb);
    const uint32_t counted = value(record(8));
    uint32_t triangle = 0;  // centres inside (0,16)-(40,16)-(0,41); none lies on the long edge
    for (uint32_t y = 16; y < 41; ++y)
        for (uint32_t x = 0; x < 40; ++x) triangle += 5 * (x + 0.5f) + 8 * (y + 0.5f - 16) < 200;
    EXPECT_EQ(counted, 32u * 16 + triangle + 32 * 32);
    EXPECT_EQ(value(record(9)), counted);
}

// A submission the queue refuses once (out of memory) loses nothing: no wait for a fence that nothing will
// signal, the uploads and the layout changes it carried still happen, and the frames are drawn as usual.
TEST_F(Reports, RefusedSubmissionIsMadeAgain) {
    struct Case {
        const char* name;
        bool with_fence;  // the mid-frame flush's submission; else the flip's uploads
    };
    Renderer& r = renderer();
    uint32_t tex = World::get().scratch + 0x30000;
    auto pattern = [](uint32_t x, uint32_t y) { return 0xFF000000u | (x * 32) << 16 | (y * 32) << 8 | 0x40; };
    auto want = [&](uint32_t x, uint32_t y) {
        return x >= 8 && x < 16 && y >= 8 && y < 16 ? pattern(x - 8, y - 8) & 0xFFFFFF : 0u;
    };
    uint32_t offset = 0x00E00000;
    for (const Case& c : {Case{"mid-frame flush", true}, Case{"the flip's uploads", false}}) {
        SCOPED_TRACE(c.name);
        // A texture of its own: the first frame uploads it.
        tex += 0x1000;
        write_texture(tex, 8, 8, pattern);
        const uint64_t f = r.frame, flushes = r.mid_frame_flushes;
        PushBuffer pb = frame_start(offset += 0x00100000, 32, 32);
        texture_stage0(pb, tex, 3, 3);
        textured_quad(pb, 8, 8, 16, 16, 0, 0, 1, 1);
        run(pb);
        if (c.with_fence) r.vertex_ring.used = r.vertex_ring.size - 40960;  // the next draw flushes
        g_refuse_with_fence = c.with_fence;
        g_refuse_submit = true;
        PushBuffer rest = next();
        flat_state(rest);
        quad(rest, 20, 20, 24, 24, 0xFF00FF00);
        run(flip(rest));
        EXPECT_FALSE(g_refuse_submit.exchange(false)) << "no submission was refused";
        EXPECT_EQ(r.mid_frame_flushes, flushes + (c.with_fence ? 1u : 0u));
        EXPECT_EQ(g_endless_waits.load(), 0);
        std::string why;
        const Ppm p = capture(f);
        ASSERT_TRUE(p.ok()) << World::get().log_text();
        EXPECT_EQ(p.mismatches([&](uint32_t x, uint32_t y) {
                      return x >= 20 && x < 24 && y >= 20 && y < 24 ? 0x00FF00u : want(x, y);
                  }, &why), 0u) << why;
        // The texture cached from that frame is what the next one samples.
        const Ppm q = frame(offset, 32, 32, 0xFF000000, [&](PushBuffer& pb) {
            texture_stage0(pb, tex, 3, 3);
            textured_quad(pb, 8, 8, 16, 16, 0, 0, 1, 1);
        });
        ASSERT_TRUE(q.ok()) << World::get().log_text();
        EXPECT_EQ(q.mismatches(want, &why), 0u) << why;
        EXPECT_EQ(g_endless_waits.load(), 0);
    }
}
