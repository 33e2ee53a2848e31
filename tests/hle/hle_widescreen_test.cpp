// The wide-screen handlers on guest records: the canvas transform, the HUD quads of canvas flushes, the
// player view's projection and the movie hooks. Under CTest the aspect setting is 16:9.
#include <array>
#include <cmath>
#include <thread>
#include <vector>

#include "hle/hle_internal.hpp"
#include "hle_fixture.hpp"
#include "render/ambient_occlusion.hpp"
#include "zr4rt/display.hpp"
#include "zr4rt/settings.hpp"

namespace hle_test {
namespace {

using zr4rt::hle::canvas_flush;

// The two display aspects the tests switch between; every expected number below assumes the 16:9
// setting that the first test asserts.
constexpr double k169 = 16.0 / 9.0, k43 = 4.0 / 3.0;
// Call-site addresses handed to canvas_flush: the handler treats the HUD site, the site drawn over
// the HUD and the menu site differently, so each case picks one on purpose.
constexpr uint32_t kHud = 0x00135340, kOverHud = 0x00135302, kMenus = 0x0009A173;
// A 480-high canvas at 16:9 is 853.33 wide; shift (106.67) is half of the extra width over 640,
// and full (213.33) is all of it.
const float W = static_cast<float>(k169 * 480.0);
const float shift = (W - 640.0f) * 0.5f, full = W - 640.0f;

// A flush list of quads (each x0, x1, y0, y1) in one batch, its canvas widened to `aspect`.
struct FlushList {
    uint32_t list = 0, vertices = 0;
    size_t count = 0;
    // Builds one batch of type 5 whose vertices are 24 bytes apart with x at +0 and y at +4, so
    // the handler's records sit where it reads them; a quad's four vertices go top-left,
    // top-right, bottom-right, bottom-left, which makes vertex 2 the bottom edge.
    FlushList(const std::vector<std::array<float, 4>>& quads, double aspect = k169) {
        count = quads.size() * 4;
        list = kworld::galloc(128);
        const uint32_t batches = kworld::galloc(64);
        vertices = kworld::galloc(uint32_t(24 * count + 24));
        wr(list + 12, batches);
        wr(list + 16, 1);
        // The canvas's x scale is 2 over its widened width, for example 2 / 853.33 = 0.00234375 at
        // 16:9.
        wrf(list + 96, static_cast<float>(2.0 / static_cast<float>(aspect * 480.0)));
        wr(batches + 0, 5);
        wr(batches + 12, vertices);
        wr(batches + 16, uint32_t(count));
        for (size_t q = 0; q < quads.size(); ++q) {
            const auto [x0, x1, y0, y1] = quads[q];
            const float xy[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
            for (int v = 0; v < 4; ++v) {
                wrf(vertices + uint32_t(24 * (4 * q + v)), xy[v][0]);
                wrf(vertices + uint32_t(24 * (4 * q + v) + 4), xy[v][1]);
            }
        }
    }
    // Vertex i of the list; quad q starts at vertex 4 * q.
    float x(size_t i) const { return rdf(vertices + uint32_t(24 * i)); }
    float y(size_t i) const { return rdf(vertices + uint32_t(24 * i) + 4); }
};

TEST(HleWidescreen, SixteenByNineNumbersAndTheCanvasTransform) {
    kworld::init_runtime();
    zr4rt::display::set_game_size(640, 480);
    ASSERT_EQ(zr4rt::display::view_aspect(), k169) << "run with ZR4_ASPECT=16:9";
    EXPECT_FLOAT_EQ(W, 853.33331f);
    EXPECT_FLOAT_EQ(shift, 106.666656f);
    EXPECT_FLOAT_EQ(full, 213.33331f);

    struct Case {
        uint32_t width, height;
        bool widened;
    } cases[] = {{640, 480, true}, {800, 600, false}, {640, 479, false}};
    for (const Case& c : cases) {
        const uint32_t canvas = kworld::galloc(192), t = kworld::galloc(160);
        wr(canvas + 104, c.width);
        wr(canvas + 108, c.height);
        wr(canvas + 180, t);
        // The 7.0 at +96 is a sentinel that stays unless the exit hook rewrites the transform.
        wrf(t + 144, 1.0f);
        wrf(t + 96, 7.0f);
        Call call(0x1000, {});
        call.ctx.r[ECX] = canvas;
        call.run("CanvasUpdateEntry");
        // ECX is cleared before the exit, so the exit must use the canvas it remembered at the
        // entry.
        call.ctx.r[ECX] = 0;
        // The hooked canvas belongs to the thread that entered: another thread's exit finds none.
        std::thread([&] {
            Call other(0x1000, {});
            other.run("CanvasUpdateExit");
        }).join();
        EXPECT_EQ(rdf(t + 96), 7.0f);
        call.run("CanvasUpdateExit");
        if (c.widened) {
            // 2 / 853.33 = 0.00234375; +32 becomes half the widened width and +80 the negated
            // reciprocal of the new scale.
            EXPECT_FLOAT_EQ(rdf(t + 96), 0.00234375f);
            EXPECT_FLOAT_EQ(rdf(t + 32), 426.66666f);
            EXPECT_FLOAT_EQ(rdf(t + 80), -1.0f / 0.00234375f);
        } else {
            EXPECT_EQ(rdf(t + 96), 7.0f) << c.width << "x" << c.height;
        }
        // The exit hook cleared the slot: a second exit changes nothing.
        wrf(t + 96, 7.0f);
        call.run("CanvasUpdateExit");
        EXPECT_EQ(rdf(t + 96), 7.0f);
    }
}

TEST(HleWidescreen, HudQuadsMoveByTheirGroupsPlace) {
    kworld::init_runtime();
    struct Case {
        const char* what;
        std::vector<std::array<float, 4>> quads;
        std::vector<float> dx;  // per quad, the offset of its x (all four vertices)
    } cases[] = {
        {"left third stays", {{10, 60, 10, 40}}, {0}},
        {"right third moves to the new right", {{580, 630, 10, 40}}, {full}},
        {"middle moves by half", {{300, 340, 10, 40}}, {shift}},
        {"small box ending at 582..600 near the top moves right", {{590, 600, 20, 50}}, {full}},
        {"middle band: by the box's edges", {{150, 213, 150, 200}, {430, 500, 300, 350}}, {0, full}},
        {"two quads 1 unit apart move together", {{180, 200, 10, 40}, {201, 260, 10, 40}}, {shift, shift}},
        {"wide group moves by half", {{100, 550, 200, 300}}, {shift}},
        {"a chain joins through its middle quad", {{240, 260, 10, 40}, {180, 200, 10, 40}, {201, 239, 10, 40}},
         {shift, shift, shift}},
        {"near across but far down stays apart", {{180, 200, 10, 40}, {201, 260, 300, 340}}, {0, shift}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FlushList f(c.quads);
        // The last argument is the current time, which matters only for the site drawn over the
        // HUD.
        canvas_flush(kMenus, f.list, k169, 100000);
        for (size_t q = 0; q < c.quads.size(); ++q) {
            // Only vertices 0 and 1 are checked: between them they carry both x edges of the quad.
            EXPECT_FLOAT_EQ(f.x(4 * q), c.quads[q][0] + c.dx[q]) << "quad " << q;
            EXPECT_FLOAT_EQ(f.x(4 * q + 1), c.quads[q][1] + c.dx[q]) << "quad " << q;
        }
    }
}

TEST(HleWidescreen, FullScreenOverlaySpansTheWholeWidthWithoutASeam) {
    kworld::init_runtime();
    LogCapture log;
    // Two halves meeting at x 320 cover the whole screen; both sides of the seam move by the same
    // shift, so no gap opens between them.
    FlushList f({{0, 320, 0, 480}, {320, 640, 0, 480}});
    canvas_flush(kMenus, f.list, k169, 100000);
    // Left quad: 0 stays, 320 moves by shift; right quad: 320 by shift, 640 to W.
    const float expect[8] = {0, 320 + shift, 320 + shift, 0, 320 + shift, W, W, 320 + shift};
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(f.x(i), expect[i]) << "vertex " << i;
    EXPECT_TRUE(log.has("widescreen: a full-screen overlay stretched to the edges"));
}

TEST(HleWidescreen, ScreensOverTheHudAreCentredWithin150ms) {
    kworld::init_runtime();
    FlushList hud({{10, 60, 10, 40}});
    // This HUD flush at time 50000 starts the window in which the site drawn over the HUD is also
    // centred.
    canvas_flush(kHud, hud.list, k169, 50000);
    EXPECT_FLOAT_EQ(hud.x(0), 10 + shift) << "the HUD itself is centred";
    struct Case {
        int64_t now;
        float dx;
    } cases[] = {{50149, shift}, {50150, 0}, {60000, 0}};
    for (const Case& c : cases) {
        FlushList over({{10, 60, 10, 40}});
        canvas_flush(kOverHud, over.list, k169, c.now);
        EXPECT_FLOAT_EQ(over.x(0), 10 + c.dx) << c.now;
    }
    // An empty HUD flush does not restart the window.
    FlushList empty({});
    canvas_flush(kHud, empty.list, k169, 70000);
    FlushList late({{10, 60, 10, 40}});
    canvas_flush(kOverHud, late.list, k169, 70010);
    // The last HUD quads were drawn at 50000, more than 150 before 70010, so this quad is not
    // moved.
    EXPECT_FLOAT_EQ(late.x(0), 10.0f);
}

// A bottom edge at 476 or lower down snaps to 480 only for a quad at a side of the screen; 475.9,
// or a quad in the middle, keeps its edge.
TEST(HleWidescreen, BottomEdgeSnapsAtTheSidesOnly) {
    kworld::init_runtime();
    struct Case {
        double aspect;
        std::array<float, 4> quad;
        float bottom;
    } cases[] = {
        {k43, {0, 50, 430, 477}, 480},       {k43, {100, 200, 430, 477}, 477}, {k43, {600, 639, 430, 476}, 480},
        {k43, {600, 639, 430, 475.9f}, 475.9f}, {k169, {0, 50, 430, 479}, 480}, {k169, {500, 600, 430, 479}, 479},
    };
    for (const Case& c : cases) {
        FlushList f({c.quad}, c.aspect);
        canvas_flush(0x1234, f.list, c.aspect, 100000);
        EXPECT_FLOAT_EQ(f.y(2), c.bottom) << c.aspect << " x " << c.quad[0] << "-" << c.quad[1];
        if (c.aspect == k43) EXPECT_FLOAT_EQ(f.x(0), c.quad[0]) << "a 4:3 view moves nothing sideways";
    }
    // Bad lists: nothing happens and nothing faults.
    const uint32_t list = kworld::galloc(128);
    canvas_flush(kMenus, 0, k169, 1);
    canvas_flush(kMenus, list, k169, 1);
    // A batch table that starts 64 bytes below the top of the 32-bit address space, with two
    // batches to read.
    wr(list + 12, 0xFFFFFFC0u);
    wr(list + 16, 2);
    canvas_flush(kMenus, list, k169, 1);
    canvas_flush(kMenus, 0xFFFFFFF0u, k169, 1);
}

TEST(HleWidescreen, ProjectionWidensTheFourByThreeView) {
    kworld::init_runtime();
    LogCapture log;
    const uint32_t matrix = kworld::galloc(64), args = kworld::galloc(32);
    auto reset = [&](float m0, float a) {
        wrf(matrix, m0);
        // m5 is set to 4/3 of m0, so m0 = 1 describes a view 90 degrees across at 4:3.
        wrf(matrix + 20, m0 * 4.0f / 3.0f);
        wrf(args + 12, a);
        wrf(args + 16, 10.0f);
        wrf(args + 20, 5000.0f);
    };
    // The game's reference value is not mapped in this program yet: nothing changes.
    reset(1.0f, 1.3333334f);
    // Still 1.0 afterwards: the handler needs the reference value at 0x00467DE4 before it changes
    // anything.
    zr4rt::hle::projection_exit(matrix, args, k169, 0.0f);
    EXPECT_EQ(rdf(matrix), 1.0f);
    map_low(0x00467DE4, 4);
    wrf(0x00467DE4, 1.0f);  // the game asks for a 4:3 view as 4/3 times its reference

    struct Case {
        const char* what;
        double aspect;
        float fov, a, m0, m5;
    } cases[] = {
        {"16:9 only narrows m0", k169, 0, 1.3333334f, 0.75f, 4.0f / 3.0f},
        {"4:3 view is left alone", k43, 0, 1.3333334f, 1.0f, 4.0f / 3.0f},
        {"not a 4:3 request", k169, 0, 1.7777778f, 1.0f, 4.0f / 3.0f},
        {"fov 110 on a 90 degree view", k169, 110, 1.3333334f, float(0.75 / std::tan(55 * M_PI / 180)),
         float(4.0 / 3.0 / std::tan(55 * M_PI / 180))},
        {"fov 110 on a 4:3 display", k43, 110, 1.3333334f, float(1 / std::tan(55 * M_PI / 180)),
         float(4.0 / 3.0 / std::tan(55 * M_PI / 180))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset(1.0f, c.a);
        zr4rt::hle::projection_exit(matrix, args, c.aspect, c.fov);
        EXPECT_NEAR(rdf(matrix), c.m0, 1e-5);
        EXPECT_NEAR(rdf(matrix + 20), c.m5, 1e-5);
    }
    // A 60 degree view is not the player view: the field of view leaves it.
    const float m0_60 = float(1 / std::tan(30 * M_PI / 180));
    reset(m0_60, 1.3333334f);
    zr4rt::hle::projection_exit(matrix, args, k43, 110);
    EXPECT_FLOAT_EQ(rdf(matrix), m0_60);
    EXPECT_TRUE(log.has("fov: the player view (90.0 degrees across at 4:3) widened to 110.0"));
    EXPECT_TRUE(log.has("gpu: ambient occlusion: the game's projection: ")) << log.text();

    // Through the hooks: the entry takes the matrix from EAX and the arguments from the stack.
    reset(1.0f, 1.3333334f);
    zr4rt::display::set_game_size(640, 480);
    Call call(0x1000, {0, 0, 0, 0, 0, 0});
    std::memcpy(zr4_mem + call.stack + 4, zr4_mem + args, 24);
    call.ctx.r[EAX] = matrix;
    // The arguments were copied to the stack from stack + 4, after the return address, so the
    // matrix comes from EAX and everything else from the stack.
    call.run("ProjectionEntry");
    // EAX is cleared before the exit, so the exit must use the matrix it remembered at the entry.
    call.ctx.r[EAX] = 0;
    call.run("ProjectionExit");
    ASSERT_EQ(zr4rt::settings().fov_horizontal, 0.0f);
    EXPECT_NEAR(rdf(matrix), 0.75f, 1e-6);
    EXPECT_NEAR(rdf(matrix + 20), 4.0f / 3.0f, 1e-6);
    // Ambient occlusion is told the adjusted view: the half-angle tangents and the view's near and far.
    const zr4rt::gpu::render::GameProjection told = zr4rt::gpu::render::game_projection();
    // The tangents are the reciprocals of the adjusted entries: 1 / 0.75 across and 1 / (4/3) =
    // 0.75 up.
    EXPECT_NEAR(told.tan_x, 1 / 0.75f, 1e-5);
    EXPECT_NEAR(told.tan_y, 0.75f, 1e-5);
    EXPECT_EQ(told.near, 10.0f);
    EXPECT_EQ(told.far, 5000.0f);
    // A view that is not 4:3 is not reported.
    reset(1.0f, 1.7777778f);
    wrf(args + 16, 20.0f);
    zr4rt::hle::projection_exit(matrix, args, k169, 0.0f);
    // The near plane of 20 in this call is not passed on: the 10 from the earlier report stays.
    EXPECT_EQ(zr4rt::gpu::render::game_projection().near, 10.0f);
}

TEST(HleWidescreen, MoviesKeepTheirFourByThreeView) {
    kworld::init_runtime();
    zr4rt::display::set_game_size(640, 480);
    struct Case {
        const char* path;
        int verdict;
    } cases[] = {
        {"d:\\movies\\intro.xmv", 1},   {"d:\\textures\\movies\\x.xmv", 0}, {"d:\\movies\\textures\\x.xmv", 0},
        {"d:\\cinematics\\a.xmv", 0},   {".xmv", -1},                        {"d:\\movies\\intro.wmv", -1},
    };
    // 1 for an .xmv file directly in d:\movies, 0 for an .xmv anywhere else, -1 for any other
    // name, a bare ".xmv" included.
    for (const Case& c : cases) EXPECT_EQ(zr4rt::hle::movie_path_verdict(c.path), c.verdict) << c.path;

    const uint32_t path = kworld::galloc(64);
    auto open = [&](const char* text) {
        std::memcpy(zr4_mem + path, text, std::strlen(text) + 1);
        Call call(0x1000, {path});
        call.run("MovieOpen");
    };
    // The upper-case path still counts as a movie, so the match ignores case; the view turns 4:3
    // once the decode hook runs.
    open("D:\\Movies\\Intro.XMV");
    Call decode(0x1000, {});
    decode.run("MovieDecode");
    EXPECT_EQ(zr4rt::display::view_aspect(), k43) << "a movie plays";
    open("D:\\Sounds\\music.wav");
    EXPECT_EQ(zr4rt::display::view_aspect(), k43) << "other files leave the flag";
    // An .xmv outside the movies folder (verdict 0) gives the 16:9 view back, unlike a non-movie
    // file, which keeps the current view.
    open("D:\\Textures\\Movies\\Water.xmv");
    EXPECT_EQ(zr4rt::display::view_aspect(), k169);
    Call null_path(0x1000, {0});
    // A null path must be ignored without a fault.
    null_path.run("MovieOpen");
}

}  // namespace
}  // namespace hle_test

namespace hle_test {
namespace {

// Run by CTest with ZR4_CANVAS_LOG set (the switch is read once per process).
TEST(HleWidescreenLog, TallQuadsAreLoggedPerCallSiteEveryTwoSeconds) {
    if (std::getenv("ZR4_CANVAS_LOG") == nullptr) GTEST_SKIP() << "needs ZR4_CANVAS_LOG";
    kworld::init_runtime();
    LogCapture log;
    // Quad 1 is 280 high and gets logged; quad 0 is only 30 high and must not appear.
    FlushList f({{10, 60, 10, 40}, {100, 200, 20, 300}});
    canvas_flush(kMenus, f.list, k43, 1000000);
    // Exactly 2000 after the last line from this site counts as within the interval, and 2001
    // after it a line is logged again.
    canvas_flush(kMenus, f.list, k43, 1002000);  // within 2000 ms: quiet
    canvas_flush(kHud, f.list, k43, 1002000);    // another call site has its own time
    canvas_flush(kMenus, f.list, k43, 1002001);
    const std::string text = log.text();
    const std::string menus = "canvas: flush from 0x09a173 batch 0/1 (type 5, 8 verts) quad 1: x 100.0-200.0 y 20.0-300.0";
    const size_t first = text.find(menus);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(menus, first + 1), std::string::npos) << "again after 2000 ms";
    // A third copy must not exist: the two flushes inside the interval stayed quiet.
    EXPECT_EQ(text.find(menus, text.find(menus, first + 1) + 1), std::string::npos);
    EXPECT_NE(text.find("canvas: flush from 0x135340 batch 0/1"), std::string::npos);
    EXPECT_EQ(text.find("quad 0:"), std::string::npos) << "short quads are not logged";
}

}  // namespace
}  // namespace hle_test
