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
    Ppm frame(uint32_t offset, uint32_t w, uint32_t h, uint32_t background, Body body, uint32_t format = 0x5) {
        const uint64_t f = renderer().frame;
        PushBuffer pb = next();
        surface(pb, offset, w, h, format);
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
