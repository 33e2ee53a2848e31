// Projection reports from a guest thread while the renderer's thread reads them: every read is one whole
// report. Also built against the ThreadSanitizer copy of the runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "render/ambient_occlusion.hpp"

namespace {

using namespace zr4rt::gpu::render;

TEST(GameProjection, ReportsFromAnotherThreadAreReadWhole) {
    const float a[4] = {1, 0.75f, 10, 20000}, b[4] = {2, 1.5f, 20, 40000};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            const float* r = (i & 1) ? b : a;
            set_game_projection(r[0], r[1], r[2], r[3]);
        }
    });
    int torn = 0, seen_a = 0, seen_b = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((seen_a < 5000 || seen_b < 5000) && std::chrono::steady_clock::now() < until) {
        const GameProjection p = game_projection();
        if (p.near == 0) continue;
        const float* r = p.near == a[2] ? a : b;
        if (p.tan_x != r[0] || p.tan_y != r[1] || p.near != r[2] || p.far != r[3]) ++torn;
        (r == a ? seen_a : seen_b)++;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GE(seen_a, 5000);
    EXPECT_GE(seen_b, 5000);
}

}  // namespace
