// Frames end to end: push-buffer words written into guest RAM with the encoder and parsed by the real
// front end, which calls the renderer on lavapipe under a private Xvfb (validation on). The PPM captures
// the renderer writes are the pixel oracle; the window's root screenshot shows what was presented.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../display/xvfb.hpp"
#include "../draw/front_end.hpp"
#include "gpu/frontend.hpp"
#include "render/capture.hpp"
#include "render/renderer.hpp"
#include "render/surfaces.hpp"
#include "test_files.hpp"
#include "zr4rt/display.hpp"
#include "zr4rt/guest.h"
#include "zr4rt/hw.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4test/kernel_world.hpp"
#include "zr4test/ppm.hpp"
#include "zr4test/pushbuf.h"

namespace fs = std::filesystem;
namespace gpu = zr4rt::gpu;
using namespace zr4rt::gpu::render;
using zr4test::PushBuffer;

namespace {

// A frame capture, with the checks these scenes need.
struct Ppm : zr4test::Picture {
    // True when every pixel in [x0, x1) x [y0, y1) is `rgb_in` and every other pixel is `rgb_out`.
    bool only(uint32_t rgb_in, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1, uint32_t rgb_out,
              std::string* why) const {
        auto want = [&](uint32_t x, uint32_t y) { return x >= x0 && x < x1 && y >= y0 && y < y1 ? rgb_in : rgb_out; };
        return mismatches(want, why) == 0;
    }
    bool uniform(uint32_t colour, std::string* why) const { return only(colour, 0, width, 0, height, 0, why); }
};

Ppm read_ppm(const std::string& path) { return {zr4test::read_ppm(path)}; }

// One process-wide world: guest memory, a private X server with a full-screen window on lavapipe, and the
// front end parsing from a buffer in guest RAM.
class World : public zr4test::FrontEndWorld {
public:
    static World& get() {
        static World* w = new World;
        return *w;
    }
    static constexpr uint32_t kBytes = 4u << 20;

private:
    World() { start(kBytes, 1920, 1080); }
};

// Push-buffer pieces of a scene.
PushBuffer& surface(PushBuffer& pb, uint32_t offset, uint32_t w, uint32_t h, uint32_t format = 0x5) {
    return pb.m(0x0200, {w << 16, h << 16, format, 0, offset, 0});
}
PushBuffer& clear(PushBuffer& pb, uint32_t argb, uint32_t mask, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
    return pb.m(0x1D90, {argb}).m(0x1D98, {x1 << 16 | x0, y1 << 16 | y0}).m(0x1D94, {mask});
}
PushBuffer& flip(PushBuffer& pb) { return pb.m(0x0130, {0}); }

class FramesBase : public zr4test::FrontEndTest<World> {
protected:
    PushBuffer next() const { return PushBuffer(World::get().end); }
    // Writes the words at the end of the buffer and moves PUT past them: the parser runs them at once.
    void run(const PushBuffer& pb) {
        World& w = World::get();
        ASSERT_LT(pb.here() - w.buffer, World::kBytes);
        w.end = zr4test::run_words(pb);
    }
    Ppm capture(uint64_t frame) const { return read_ppm(capture_path(frame)); }
    bool captured(uint64_t frame) const { return fs::exists(capture_path(frame)); }
};

}  // namespace

// The shader cache's save, counted here (this executable's definition replaces the library's).
namespace zr4rt::gpu::render {
int g_pipeline_cache_saves = 0;
void save_pipeline_cache() { ++g_pipeline_cache_saves; }
}  // namespace zr4rt::gpu::render

// ---- Parsers and the file format (no device) ----

TEST(CaptureParsers, ListsAndRun) {
    struct Frames { const char* text; std::vector<uint64_t> want; };
    for (const Frames& c : std::vector<Frames>{
             {"0,600", {0, 600}}, {"", {}}, {nullptr, {}}, {"7,", {7}}, {"x", {0}}, {"3,4,5", {3, 4, 5}}})
        EXPECT_EQ(parse_frame_list(c.text), c.want) << (c.text ? c.text : "unset");
    struct Times { const char* text; std::vector<double> want; };
    for (const Times& c : std::vector<Times>{{"5,5", {5, 5}}, {"1.5,0.25", {1.5, 0.25}}, {nullptr, {}}, {"", {}}})
        EXPECT_EQ(parse_time_list(c.text), c.want) << (c.text ? c.text : "unset");
    struct Run { const char* text; double start; int64_t count; };
    for (const Run& c : std::vector<Run>{
             {"10,1000", 10, 600}, {"10", 10, 0}, {"2,-3", 2, 0}, {"0.5,3", 0.5, 3}, {nullptr, -1, 0}}) {
        const CaptureRun run = parse_run(c.text);
        EXPECT_EQ(run.start, c.start) << (c.text ? c.text : "unset");
        EXPECT_EQ(run.count, c.count) << (c.text ? c.text : "unset");
    }
}

TEST(CaptureParsers, PpmBytesAndNames) {
    zr4test::ScratchDir dir;
    const uint8_t bgra[] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(write_ppm(dir / "two.ppm", bgra, 2, 1));
    EXPECT_EQ(zr4test::read_text(dir / "two.ppm"), std::string("P6\n2 1\n255\n\x03\x02\x01\x07\x06\x05", 17));
    EXPECT_FALSE(write_ppm(dir / "no/such/folder.ppm", bgra, 2, 1));
    // A capture that cannot be written whole (a full disk; here a file-size limit) leaves the earlier
    // capture of that name as it was and no cut file.
    std::vector<uint8_t> big(size_t(256) * 256 * 4, 0x40);
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limit = old;
    limit.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const bool written = write_ppm(dir / "two.ppm", big.data(), 256, 256);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(written);
    EXPECT_EQ(zr4test::read_text(dir / "two.ppm"), std::string("P6\n2 1\n255\n\x03\x02\x01\x07\x06\x05", 17));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
    unsetenv("ZR4_DUMP_DIR");
    EXPECT_EQ(capture_path(5), "./frame-5.ppm");
    setenv("ZR4_DUMP_DIR", "/tmp/caps", 1);
    EXPECT_EQ(capture_path(600), "/tmp/caps/frame-600.ppm");
}

// ---- Scenes (every frame listed for capture) ----

class Scenes : public FramesBase {};

// First in its process: frame 0.
TEST_F(Scenes, ClearAndFlipReachTheCaptureAndTheWindow) {
    Renderer& r = renderer();
    ASSERT_EQ(r.frame, 0u);
    r.scale = 2.0f;
    PushBuffer pb = next();
    surface(pb, 0, 640, 480);
    clear(pb, 0xFF204080, 0xF0, 0, 639, 0, 479);
    run(flip(pb));
    const Ppm p = capture(0);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.width, 1280u);
    EXPECT_EQ(p.height, 960u);
    std::string why;
    EXPECT_TRUE(p.uniform(0x204080, &why)) << why;
    const std::string log = log_text();
    EXPECT_NE(log.find("gpu: colour surface at 0x00000000, 640x480 (1280x960 rendered)"), std::string::npos) << log;
    EXPECT_NE(log.find("gpu: frame 0 written to " + out_ / "frame-0.ppm"), std::string::npos) << log;
    // Statistics after the very first flip, with the incremented counter; nothing flushed mid-frame.
    EXPECT_NE(log.find("gpu: frame 1: 0 draws (0 skipped, 0 mid-frame flushes), "), std::string::npos) << log;
    EXPECT_FALSE(r.frame_open);
    EXPECT_EQ(r.bound_colour, nullptr);
    EXPECT_EQ(r.frame, 1u);
    // The window fills the screen; its middle shows the cleared colour (presentation may lag the fence).
    bool seen = false;
    std::vector<uint8_t> row;
    for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
        row = zr4test::root_row(540, 1920);
        seen = row.size() == 1920 * 3 && row[960 * 3] == 0x20 && row[960 * 3 + 1] == 0x40 && row[960 * 3 + 2] == 0x80;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(seen) << (row.size() >= 960 * 3 + 3 ? std::to_string(row[960 * 3]) : "no screenshot");
}

TEST_F(Scenes, ClearsCoverTheirRectangleAtEveryScale) {
    struct Case {
        const char* name;
        float scale;
        uint32_t w, h, mask, argb;
        uint32_t x0, x1, y0, y1;          // the guest's rectangle (inclusive last pixel)
        uint32_t cw, ch;                  // the capture's size
        uint32_t ix0, ix1, iy0, iy1;      // the cleared pixels in the capture
    };
    const Case cases[] = {
        // 961.5 and 721.5 truncate, then the whole-surface rectangle widens to every pixel.
        {"scale 1.5, odd size", 1.5f, 641, 481, 0xF0, 0xFF10E0C0, 0, 640, 0, 480, 962, 722, 0, 962, 0, 722},
        // One channel bit clears all four channels.
        {"red bit alone", 1.0f, 64, 32, 0x10, 0x80402010, 0, 63, 0, 31, 64, 32, 0, 64, 0, 32},
        {"inner rectangle at scale 2", 2.0f, 64, 32, 0xF0, 0xFF00FF00, 8, 15, 4, 7, 128, 64, 16, 32, 8, 16},
        {"rectangle past the surface is limited", 1.0f, 64, 32, 0xF0, 0xFFFFFFFF, 60, 99, 30, 99, 64, 32, 60, 64, 30, 32},
        {"empty rectangle clears nothing", 1.0f, 64, 32, 0xF0, 0xFFFFFFFF, 70, 80, 0, 31, 64, 32, 0, 0, 0, 0},
        {"depth bit alone without depth records nothing", 1.0f, 64, 32, 0x01, 0xFFFFFFFF, 0, 63, 0, 31, 64, 32, 0, 0, 0, 0},
    };
    uint32_t offset = 0x01000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        renderer().scale = c.scale;
        const uint64_t frame = renderer().frame;
        PushBuffer pb = next();
        surface(pb, offset += 0x100000, c.w, c.h);
        clear(pb, 0xFF102030, 0xF0, 0, c.w - 1, 0, c.h - 1);  // a known background first
        clear(pb, c.argb, c.mask, c.x0, c.x1, c.y0, c.y1);
        run(flip(pb));
        const Ppm p = capture(frame);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p.width, c.cw);
        EXPECT_EQ(p.height, c.ch);
        std::string why;
        EXPECT_TRUE(p.only(c.argb & 0xFFFFFF, c.ix0, c.ix1, c.iy0, c.iy1, 0x102030, &why)) << why;
    }
}

TEST_F(Scenes, ASurfaceGrowsAndRetiresItsImage) {
    Renderer& r = renderer();
    const uint64_t frame = r.frame;
    const size_t retired = r.retired[frame & 1].size();
    PushBuffer pb = next();
    surface(pb, 0x200000, 640, 600);
    clear(pb, 0xFF0000FF, 0xF0, 0, 639, 0, 599);
    surface(pb, 0x200000, 800, 480);
    clear(pb, 0xFF00FF00, 0xF0, 0, 799, 0, 479);
    run(flip(pb));
    EXPECT_EQ(r.retired[frame & 1].size(), retired + 1);
    const std::string log = log_text();
    EXPECT_NE(log.find("gpu: colour surface at 0x00200000, 800x600 (800x600 rendered)"), std::string::npos) << log;
    const SurfaceRecord& s = r.colour_surfaces.at(0x200000);
    EXPECT_EQ(s.image.width, 800u);
    EXPECT_EQ(s.image.height, 600u);
    // A smaller request keeps the image.
    PushBuffer again = next();
    surface(again, 0x200000, 320, 240);
    run(flip(clear(again, 0xFFFF0000, 0xF0, 0, 319, 0, 239)));
    EXPECT_EQ(&r.colour_surfaces.at(0x200000).image.width, &s.image.width);
    EXPECT_EQ(s.image.width, 800u);
    const Ppm p = capture(frame + 1);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.width, 320u);
    std::string why;
    EXPECT_TRUE(p.uniform(0xFF0000, &why)) << why;
}

// A replaced image of the bound surface restarts the rendering, so the frame draws into the new image.
TEST_F(Scenes, GrowingTheBoundSurfaceDrawsIntoTheNewImage) {
    const uint64_t frame = renderer().frame;
    PushBuffer pb = next();
    surface(pb, 0x500000, 64, 64);
    clear(pb, 0xFFFF0000, 0xF0, 0, 63, 0, 63);
    surface(pb, 0x500000, 128, 96);
    clear(pb, 0xFF00FF00, 0xF0, 0, 127, 0, 95);
    run(flip(pb));
    const Ppm p = capture(frame);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.width, 128u);
    std::string why;
    EXPECT_TRUE(p.uniform(0x00FF00, &why)) << why;
}

TEST_F(Scenes, TheShownSurfaceIsBoundElseNamedElseLastShown) {
    Renderer& r = renderer();
    const uint64_t f = r.frame;
    PushBuffer pb = next();
    surface(pb, 0x300000, 32, 16);
    flip(clear(pb, 0xFF0000AA, 0xF0, 0, 31, 0, 15));  // f: B, bound
    surface(pb, 0x380000, 48, 16);
    clear(pb, 0xFF00AA00, 0xF0, 0, 47, 0, 15);
    pb.m(0x0210, {0x300000});
    flip(pb);  // f+1: A is bound, though 0x0210 names B
    flip(pb);  // f+2: nothing bound: B, named
    pb.m(0x0210, {0x7770000});
    flip(pb);  // f+3: nothing bound, nothing at 0x0210: B again, shown last
    run(pb);
    const struct { uint64_t frame; uint32_t width, colour; } want[] = {
        {f, 32, 0x0000AA}, {f + 1, 48, 0x00AA00}, {f + 2, 32, 0x0000AA}, {f + 3, 32, 0x0000AA}};
    for (const auto& w : want) {
        const Ppm p = capture(w.frame);
        ASSERT_TRUE(p.ok()) << w.frame;
        EXPECT_EQ(p.width, w.width) << w.frame;
        std::string why;
        EXPECT_TRUE(p.uniform(w.colour, &why)) << w.frame << ": " << why;
    }
    EXPECT_EQ(r.last_shown, 0x300000u);
}

// A bound surface whose growth fails is forgotten and its rendering ended: nothing keeps its freed record.
TEST_F(Scenes, FailedGrowthOfTheBoundSurfaceLeavesNoStaleTarget) {
    Renderer& r = renderer();
    r.scale = 8.0f;  // 4096 x 8 is past every device's largest image
    const uint64_t frame = r.frame;
    PushBuffer pb = next();
    surface(pb, 0x600000, 64, 64);
    clear(pb, 0xFFFF0000, 0xF0, 0, 63, 0, 63);
    surface(pb, 0x600000, 4096, 4096);
    clear(pb, 0xFF00FF00, 0xF0, 0, 4095, 0, 4095);
    run(pb);
    EXPECT_EQ(r.bound_colour, nullptr);
    EXPECT_EQ(r.bound_depth, nullptr);
    EXPECT_FALSE(r.rendering_open);
    EXPECT_EQ(r.colour_surfaces.count(0x600000), 0u);
    PushBuffer f = next();
    run(flip(f));
    EXPECT_EQ(r.frame, frame + 1);
    EXPECT_NE(r.last_shown, 0x600000u);
    // The offset works again at a size that fits.
    r.scale = 1.0f;
    PushBuffer again = next();
    surface(again, 0x600000, 64, 64);
    run(flip(clear(again, 0xFF0000FF, 0xF0, 0, 63, 0, 63)));
    const Ppm p = capture(frame + 1);
    ASSERT_TRUE(p.ok());
    std::string why;
    EXPECT_TRUE(p.uniform(0x0000FF, &why)) << why;
}

TEST_F(Scenes, DepthIsBoundOnlyWithAnOffsetAndAFormatAndOddSizesAreRefused) {
    Renderer& r = renderer();
    struct Case { const char* name; uint32_t offset, w, h, format, zeta; bool colour_made, depth_made; };
    const Case cases[] = {
        {"24-bit depth", 0x700000, 64, 32, 0x25, 0x740000, true, true},
        {"16-bit depth", 0x780000, 64, 32, 0x15, 0x7C0000, true, true},
        {"zeta format 0", 0x800000, 64, 32, 0x05, 0x840000, true, false},
        {"zeta offset 0", 0x880000, 64, 32, 0x25, 0, true, false},
        {"zero width", 0x900000, 0, 32, 0x05, 0, false, false},
        {"wider than 8192", 0x940000, 8193, 32, 0x05, 0, false, false},
        {"8192 under 2x anti-aliasing", 0x980000, 4097, 32, 0x1005, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PushBuffer pb = next();
        pb.m(0x0200, {c.w << 16, c.h << 16, c.format, 0, c.offset, c.zeta});
        pb.m(0x1D8C, {0xFFFFFF7F});
        clear(pb, 0xFF445566, 0xF3, 0, c.w - 1, 0, c.h - 1);
        run(pb);
        EXPECT_EQ(r.colour_surfaces.count(c.offset), size_t(c.colour_made));
        EXPECT_EQ(r.depth_surfaces.count(c.zeta), size_t(c.depth_made));
        EXPECT_EQ(r.bound_depth != nullptr, c.depth_made);
        if (c.depth_made) EXPECT_TRUE(r.depth_surfaces.at(c.zeta).image.depth);
        run(flip(pb = next()));
    }
}

// Last: it moves the frame counter past the capture list.
TEST_F(Scenes, FlipLogEveryHundredFramesAndAZeroClipKeepsTheGameSize) {
    Renderer& r = renderer();
    setenv("ZR4_GPU_FLIPLOG", "1", 1);
    PushBuffer pb = next();
    surface(pb, 0, 320, 240);
    run(flip(pb));  // the game size follows the clip
    uint32_t w = 0, h = 0;
    zr4rt::display::game_size(&w, &h);
    EXPECT_EQ(w, 320u);
    EXPECT_EQ(h, 240u);
    r.frame = 100;
    PushBuffer zero = next();
    zero.m(0x0200, {0});
    run(flip(flip(zero)));  // frames 100 and 101
    zr4rt::display::game_size(&w, &h);
    EXPECT_EQ(w, 320u);
    EXPECT_EQ(h, 240u);
    unsetenv("ZR4_GPU_FLIPLOG");
    const std::string log = log_text();
    EXPECT_NE(log.find("gpu: flip 100: bound colour 0x00000000, last drawn 0x00000000; surfaces:"), std::string::npos)
        << log;
    EXPECT_NE(log.find(" 0(1280)"), std::string::npos) << log;
    EXPECT_NE(log.find(" 2097152(800)"), std::string::npos) << log;
    EXPECT_EQ(log.find("gpu: flip 101:"), std::string::npos) << log;
}

TEST_F(Scenes, ThePipelineCacheIsSavedAtFrame300ThenEvery600) {
    Renderer& r = renderer();
    const struct { uint64_t frame; int saves; } cases[] = {{299, 0}, {300, 1}, {600, 0}, {900, 1}, {1500, 1}};
    for (const auto& c : cases) {
        r.frame = c.frame;
        g_pipeline_cache_saves = 0;
        PushBuffer pb = next();
        run(flip(pb));
        EXPECT_EQ(g_pipeline_cache_saves, c.saves) << c.frame;
    }
}

// ---- The first flips of a run (ZR4_DUMP_TIMES=0) ----

class FirstFlip : public FramesBase {};

TEST_F(FirstFlip, WithoutASurfaceNothingIsShownAndNoCaptureIsUsed) {
    Renderer& r = renderer();
    ASSERT_EQ(r.frame, 0u);
    const uint64_t presented = zr4rt::display::frames();
    M32(0xFD600800u) = 0x00F00000;  // the guest display controller's start address, for the flip log
    PushBuffer pb = next();
    run(flip(pb));
    EXPECT_EQ(zr4rt::display::frames(), presented);
    EXPECT_EQ(r.frame, 1u);
    EXPECT_FALSE(r.frame_open);
    EXPECT_FALSE(captured(0));
    EXPECT_NE(log_text().find("gpu: frame 1: 0 draws (0 skipped, 0 mid-frame flushes)"), std::string::npos);
    // The next frame opens and shows; the time entry is still there for it, and fires once.
    PushBuffer next_frame = next();
    surface(next_frame, 0x40000, 16, 8);
    run(flip(flip(clear(next_frame, 0xFF123456, 0xF0, 0, 15, 0, 7))));
    EXPECT_EQ(zr4rt::display::frames(), presented + 2);
    const Ppm p = capture(1);
    ASSERT_TRUE(p.ok());
    std::string why;
    EXPECT_TRUE(p.uniform(0x123456, &why)) << why;
    EXPECT_FALSE(captured(2));
    // ZR4_GPU_FLIPLOG2=0: every flip from the first on (up to 40).
    const std::string log = log_text();
    for (const char* line : {"gpu: flip 0: last drawn 0x00000000, bound 0x00000000, CRTC start 0x00f00000, shown ",
                             "gpu: flip 1: last drawn 0x00040000, bound 0x00040000, CRTC start 0x00f00000, shown ",
                             "gpu: flip 2: last drawn 0x00000000, bound 0x00040000, CRTC start 0x00f00000, shown "})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// ---- A capture run (ZR4_DUMP_RUN=0,3) ----

class CaptureRunTest : public FramesBase {};

TEST_F(CaptureRunTest, PausesWhileTheSizeDiffersAndWritesAtTheEnd) {
    PushBuffer pb = next();
    surface(pb, 0x80000, 64, 48);
    flip(clear(pb, 0xFF0A0B0C, 0xF0, 0, 63, 0, 47));  // 0: starts the run at 64x48
    surface(pb, 0x90000, 32, 32);
    flip(clear(pb, 0xFFFFFFFF, 0xF0, 0, 31, 0, 31));  // 1: another size, skipped
    surface(pb, 0x80000, 64, 48);
    flip(clear(pb, 0xFF0A0B0C, 0xF0, 0, 63, 0, 47));  // 2
    run(pb);
    EXPECT_FALSE(captured(0)) << "written before the run completed";
    PushBuffer last = next();
    surface(last, 0x80000, 64, 48);
    run(flip(clear(last, 0xFF0D0E0F, 0xF0, 0, 63, 0, 47)));  // 3: completes the run
    for (uint64_t f : {0, 2, 3}) {
        const Ppm p = capture(f);
        ASSERT_TRUE(p.ok()) << f << log_text();
        EXPECT_EQ(p.width, 64u);
        std::string why;
        EXPECT_TRUE(p.uniform(f == 3 ? 0x0D0E0F : 0x0A0B0C, &why)) << f << ": " << why;
    }
    EXPECT_FALSE(captured(1));
    EXPECT_NE(log_text().find("gpu: frame run of 3 frames (0-3) written"), std::string::npos) << log_text();
    EXPECT_TRUE(dump_run().finished);
    // ZR4_GPU_DRAWLOG=0: frame 0's clear is logged, later frames' are not.
    const std::string log = log_text();
    EXPECT_NE(log.find("gpu: drawlog: clear 0xf0 colour 0x00080000 depth 0x00000000"), std::string::npos) << log;
    EXPECT_EQ(log.find("gpu: drawlog: clear 0xf0 colour 0x00090000"), std::string::npos) << log;
    PushBuffer after = next();
    run(flip(after));
    EXPECT_FALSE(captured(4));
}
