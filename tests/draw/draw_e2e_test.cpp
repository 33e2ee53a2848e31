// A scene from a guest C program, recompiled by tarvex and built like a game, run by zr4-run with a window
// on a private Xvfb (lavapipe, validation on): its first frame's capture holds exactly the clear, the
// inline quad and the indexed triangle it drew.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "../display/xvfb.hpp"
#include "test_files.hpp"
#include "zr4test/guest_game.hpp"

namespace {

TEST(DrawRun, GuestProgramSceneReachesTheCapture) {
    zr4test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    zr4test::use_lavapipe_with_validation();
    zr4test::ScratchDir scratch;
    // Config and cache directories point into the scratch directory, so whatever the run writes
    // there is removed with it.
    setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
    zr4test::GuestGame game(scratch / "game");
    // Stops the test here if building the game hit a fatal assertion, since there would be nothing
    // to play.
    ASSERT_NO_FATAL_FAILURE(game.build({.iso = DRAW_ISO, .xbe = DRAW_XBE, .name = "draw program"}));
    const std::string frames = scratch / "frames";
    std::filesystem::create_directories(frames);
    const zr4test::Outcome o = game.play(DRAW_ISO, {"ZR4_HEADLESS=0", "ZR4_RES_SCALE=1", "ZR4_FPS_LIMIT=0",
                                                    "ZR4_DUMP_FRAMES=0", "ZR4_DUMP_DIR=" + frames});
    const std::string& log = game.log();
    EXPECT_EQ(o.exit_code, 0) << o.err << log;
    // Matches any message from the validation layers; the run's standard output and standard error
    // are both checked.
    const std::regex validation("Validation (Error|Warning|Performance Warning)|VUID-|SYNC-HAZARD");
    EXPECT_FALSE(std::regex_search(o.out, validation)) << o.out;
    EXPECT_FALSE(std::regex_search(o.err, validation)) << o.err;
    EXPECT_EQ(game.printed("draw: parsed to "), game.printed("draw: of ")) << log;
    // Exactly two draws are expected, the quad and the triangle; the clear does not count as a
    // draw.
    EXPECT_NE(log.find("gpu: frame 1: 2 draws (0 skipped, 0 mid-frame flushes)"), std::string::npos) << log;

    const std::string ppm = zr4test::read_text(frames + "/frame-0.ppm");
    const std::string header = "P6\n64 48\n255\n";
    ASSERT_EQ(ppm.compare(0, header.size(), header), 0) << log;
    // The size check keeps the pixel indexing below inside the capture's bytes.
    ASSERT_EQ(ppm.size(), header.size() + 64 * 48 * 3);
    size_t bad = 0;
    std::string why;
    for (uint32_t y = 0; y < 48; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            const float cx = x + 0.5f, cy = y + 0.5f;
            uint32_t want = 0x203040;
            if (x >= 8 && x < 24 && y >= 8 && y < 24) want = 0xFF0000;
            // Legs on x = 32 and y = 16, hypotenuse from (56,16) to (32,41). Pixel (40,20) has
            // centre (40.5,20.5): 25*8.5 + 24*4.5 = 320.5 < 600, so it is green.
            if (cx > 32 && cy > 16 && 25 * (cx - 32) + 24 * (cy - 16) < 600) want = 0x00FF00;
            const auto* p = reinterpret_cast<const uint8_t*>(ppm.data() + header.size() + 3 * (64 * y + x));
            // The R, G and B bytes are packed as 0xRRGGBB so they can be compared with want.
            const uint32_t got = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
            // Every mismatch is counted, but only the first four are described, which keeps the
            // failure message short.
            if (got != want && ++bad <= 4) {
                char b[64];
                std::snprintf(b, sizeof b, "(%u,%u) %06x not %06x; ", x, y, got, want);
                why += b;
            }
        }
    EXPECT_EQ(bad, 0u) << why;
}

}  // namespace
