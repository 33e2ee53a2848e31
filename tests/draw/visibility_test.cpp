// Visibility reports: the value encoding, and the query and report life cycle on the display's real device
// (lavapipe under a private Xvfb, validation layer on) with the report records in a small guest RAM.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../display/xvfb.hpp"
#include "render/renderer.hpp"
#include "render/visibility.hpp"
#include "test_files.hpp"
#include "zr4rt/display.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/render.hpp"

using namespace zr4rt::gpu::render;

TEST(Visibility, ReportValue) {
    struct Case { uint64_t samples; bool precise; float scale; uint32_t value; };
    const Case cases[] = {
        {1000000, true, 2.0f, 250000},      {2000000000, true, 1.0f, 0x0FFFFFFF}, {307200 * 4, true, 2.0f, 307200},
        {7, true, 3.0f, 0},                 {7, false, 1.0f, 0x4000},            {0, false, 2.0f, 0},
        {1ull << 40, false, 1.0f, 0x4000},  {0, true, 1.0f, 0},                  {10, true, 1.5f, 4},
    };
    for (const Case& c : cases) EXPECT_EQ(report_value(c.samples, c.precise, c.scale), c.value) << c.samples;
}

class VisibilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
        zr4test::use_lavapipe_with_validation();
        setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
        std::string error;
        ASSERT_TRUE(zr4rt::log_open(dir_ / "run.log", error)) << error;
        ASSERT_TRUE(zr4rt::display::init("Vantorr", 640, 480, true));
        ASSERT_TRUE(init());
        static bool ram = (zr4rt::mem::init(1 << 20), true);
        (void)ram;
        begin_frame();
    }
    // What the flip does with the frame: submit it under the frame fence and close it.
    void submit_frame() {
        Renderer& r = renderer();
        vkEndCommandBuffer(r.upload_commands);
        vkEndCommandBuffer(r.draw_commands);
        const VkCommandBuffer both[2] = {r.upload_commands, r.draw_commands};
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 2;
        submit.pCommandBuffers = both;
        ASSERT_EQ(vkQueueSubmit(r.context->queue, 1, &submit, r.frame_fence), VK_SUCCESS);
        r.frame_open = false;
        ++r.frame;
    }
    static uint32_t value(uint32_t address) {
        uint32_t v;
        std::memcpy(&v, zr4_mem + address + 8, 4);
        return v;
    }
    static void counted_draws(int n) {
        for (int i = 0; i < n; ++i)
            if (begin_visibility_query(renderer().draw_commands)) end_visibility_query(renderer().draw_commands);
    }

    zr4test::Xvfb xvfb_;
    zr4test::ScratchDir dir_;
};

// Queries only while counting, at most 8192 a frame; reports get the provisional value until the frame
// has run, then their sums (no pixels here: nothing is drawn inside the queries); resolution starts the
// next frame's queries from nothing.
TEST_F(VisibilityTest, ReportLifeCycle) {
    Renderer& r = renderer();
    ASSERT_NE(r.query_pool, VK_NULL_HANDLE);
    const uint32_t a = 0x80001000u, b = 0x80001010u, c = 0x80001020u;
    const VisibilityStats before = visibility_stats();

    set_zpass_counting(false);
    EXPECT_FALSE(begin_visibility_query(r.draw_commands));
    EXPECT_TRUE(r.window_queries.empty());
    set_zpass_counting(true);
    counted_draws(3);
    EXPECT_EQ(r.window_queries.size(), 3u);
    ASSERT_TRUE(get_report(a));
    EXPECT_EQ(value(a), 0x4000u);
    clear_report_value();  // restart: the next report sums nothing
    EXPECT_TRUE(r.window_queries.empty());
    ASSERT_TRUE(get_report(b));
    counted_draws(8192);  // 8189 more fit this frame
    EXPECT_EQ(r.next_query, 8192u);
    EXPECT_EQ(r.window_queries.size(), 8189u);
    EXPECT_FALSE(begin_visibility_query(r.draw_commands));
    ASSERT_TRUE(get_report(c));

    finish_frame();  // the frame is still open: nothing resolves
    EXPECT_EQ(value(a), 0x4000u);
    submit_frame();
    EXPECT_TRUE(mark_visibility_results_pending());
    finish_frame();
    EXPECT_EQ(value(a), 0u);
    EXPECT_EQ(value(b), 0u);
    EXPECT_EQ(value(c), 0u);
    EXPECT_EQ(r.next_query, 0u);
    EXPECT_TRUE(r.window_queries.empty());
    const VisibilityStats after = visibility_stats();
    EXPECT_EQ(after.requested - before.requested, 3u);
    EXPECT_EQ(after.resolved - before.resolved, 3u);
    EXPECT_EQ(after.hidden - before.hidden, 3u);
    EXPECT_EQ(after.waits - before.waits, 1u);

    // A report left pending by a frame without a finish is resolved by the next frame start.
    begin_frame();
    counted_draws(2);
    ASSERT_TRUE(get_report(a));
    EXPECT_EQ(value(a), 0x4000u);
    submit_frame();
    begin_frame();
    EXPECT_EQ(value(a), 0u);
    EXPECT_FALSE(mark_visibility_results_pending());  // nothing left to wait for
}

// Switched off: every report is declined and the front end writes its own value.
TEST_F(VisibilityTest, SwitchedOff) {
    setenv("ZR4_GPU_NO_VISIBILITY", "", 1);
    std::memset(zr4_mem + 0x80002000u + 8, 0xAB, 4);
    set_zpass_counting(true);
    counted_draws(1);
    EXPECT_FALSE(get_report(0x80002000u));
    EXPECT_EQ(value(0x80002000u), 0xABABABABu);
}
