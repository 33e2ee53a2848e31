// The display's rules on made-up driver reports: device and family choice, swapchain shape, where the
// picture lands in the window, the view aspect at chosen instants, the present-wait bookkeeping, and
// the event loop's refresh rule.
#include <gtest/gtest.h>

#include <deque>

#include "display/choices.hpp"

namespace {

using namespace zr4rt::display;

// Builds a device from its discrete flag and its families in order; the family list is moved in,
// so the position of each family is the index choose_device reports.
DeviceFamilies device(bool discrete, std::vector<DeviceFamilies::Family> families) {
    DeviceFamilies d;
    d.discrete = discrete;
    d.families = std::move(families);
    return d;
}
// The three families differ only in the two flags of DeviceFamilies::Family; in the cases below
// only a family with both flags set makes a device usable.
const DeviceFamilies::Family kDrawsPresents{true, true}, kDrawsOnly{true, false}, kPresentsOnly{false, true};

// Each case gives the devices in order and the device and family index expected. A discrete device
// with a usable family wins over an earlier integrated one, and among equals the first wins. The
// family is the first usable one, so {kDrawsOnly, kPresentsOnly, kDrawsPresents} gives family 2.
TEST(DisplayChoice, DeviceAndFamily) {
    struct Case {
        const char* what;
        std::vector<DeviceFamilies> devices;
        bool found;
        size_t device;
        uint32_t family;
    } cases[] = {
        {"integrated first, discrete second: the discrete one",
         {device(false, {kDrawsPresents}), device(true, {kDrawsPresents})}, true, 1, 0},
        {"two discrete: the first", {device(true, {kDrawsPresents}), device(true, {kDrawsPresents})}, true, 0, 0},
        {"discrete first, integrated second: the discrete one",
         {device(true, {kDrawsPresents}), device(false, {kDrawsPresents})}, true, 0, 0},
        {"third family draws and presents", {device(false, {kDrawsOnly, kPresentsOnly, kDrawsPresents})}, true, 0, 2},
        {"a discrete GPU that cannot present loses to an integrated one",
         {device(true, {kDrawsOnly, kPresentsOnly}), device(false, {kPresentsOnly, kDrawsPresents})}, true, 1, 1},
        {"only the first usable family counts", {device(false, {kDrawsPresents, kDrawsPresents})}, true, 0, 0},
        {"nothing presents", {device(true, {kDrawsOnly}), device(false, {kPresentsOnly})}, false, 0, 0},
        {"no devices", {}, false, 0, 0},
    };
    for (const Case& c : cases) {
        const auto choice = choose_device(c.devices);
        ASSERT_EQ(choice.has_value(), c.found) << c.what;
        // When nothing is found, device and family carry no meaning and are not checked.
        if (!c.found) continue;
        EXPECT_EQ(choice->device, c.device) << c.what;
        EXPECT_EQ(choice->family, c.family) << c.what;
    }
}

// Each case lists the device's extensions, the answer the feature query would give, whether
// present wait is wanted, and whether the query must have been made. The query runs only when both
// the present id and present wait extensions are listed.
TEST(DisplayChoice, PresentWaitNeedsBothExtensionsAndBothFeatures) {
    struct Case {
        std::vector<std::string> extensions;
        bool features, want, features_asked;
    } cases[] = {
        {{"VK_KHR_swapchain", "VK_KHR_present_id", "VK_KHR_present_wait"}, true, true, true},
        {{"VK_KHR_present_id"}, true, false, false},
        {{"VK_KHR_present_wait"}, true, false, false},
        {{"VK_KHR_present_wait", "VK_KHR_present_id"}, false, false, true},  // one of the features missing
        {{}, true, false, false},
    };
    for (const Case& c : cases) {
        // The probe reaches the callback through its user pointer: answer comes from the case, and
        // asked records whether want_present_wait called the query at all.
        struct Probe {
            bool answer, asked = false;
        } probe{c.features};
        const bool want = want_present_wait(c.extensions, [](void* u) {
            auto* p = static_cast<Probe*>(u);
            p->asked = true;
            return p->answer;
        }, &probe);
        // The cases have no names, so the extension count marks the failing one.
        EXPECT_EQ(want, c.want) << c.extensions.size() << " extensions";
        EXPECT_EQ(probe.asked, c.features_asked) << c.extensions.size() << " extensions";
    }
}

// The count is the larger of min and 3, then capped by max unless max is 0. So {2, 0} gives 3 and
// {5, 0} gives 5, while {6, 5} gives 5 even though max is below min.
TEST(DisplayChoice, SwapchainShape) {
    struct Count {
        uint32_t min, max, images;
    } counts[] = {{2, 0, 3}, {2, 2, 2}, {5, 0, 5}, {4, 8, 4}, {1, 3, 3}, {3, 0, 3}, {6, 5, 5}};
    for (const Count& c : counts)
        EXPECT_EQ(swapchain_image_count(c.min, c.max), c.images) << c.min << ".." << c.max;

    // These are the values of Vulkan's immediate, mailbox and FIFO present modes. "mailbox" takes
    // mailbox only if offered and otherwise FIFO, never immediate. "off" prefers immediate, then
    // mailbox, then FIFO. "on", an empty setting and any other text, "Mailbox" included, give
    // FIFO.
    constexpr uint32_t immediate = 0, mailbox = 1, fifo = 2;
    struct Mode {
        const char* vsync;
        std::vector<uint32_t> offered;
        uint32_t mode;
    } modes[] = {
        {"mailbox", {fifo, immediate}, fifo},   {"mailbox", {fifo, mailbox}, mailbox},
        {"off", {fifo, mailbox}, mailbox},      {"off", {fifo, mailbox, immediate}, immediate},
        {"off", {fifo}, fifo},                  {"on", {fifo, mailbox, immediate}, fifo},
        {"Mailbox", {fifo, mailbox}, fifo},     {"", {fifo, immediate}, fifo},
    };
    for (const Mode& m : modes) EXPECT_EQ(choose_present_mode(m.vsync, m.offered), m.mode) << m.vsync;

    // With nothing listed the choice is format 44 in colour space 0. Without 44 in the list the
    // first entry is taken, as in {50, 0}.
    struct Format {
        std::vector<SurfaceFormat> listed;
        SurfaceFormat chosen;
    } formats[] = {
        {{}, {44, 0}},
        {{{50, 0}, {37, 0}}, {50, 0}},
        {{{50, 0}, {44, 0}, {44, 7}}, {44, 7}},  // the last B8G8R8A8_UNORM entry, with its colour space
        {{{44, 3}, {50, 0}}, {44, 3}},
    };
    for (const Format& f : formats) {
        const SurfaceFormat chosen = choose_surface_format(f.listed);
        EXPECT_EQ(chosen.format, f.chosen.format) << f.listed.size();
        EXPECT_EQ(chosen.colour_space, f.chosen.colour_space) << f.listed.size();
    }

    uint32_t w = 0, h = 0;
    // The arguments are the surface's current extent, then the window's size. 0xFFFFFFFF is
    // Vulkan's value for an extent the swapchain decides, so the window's 0 x 720 is used with the
    // width raised to 1.
    choose_extent(0xFFFFFFFFu, 0xFFFFFFFFu, 0, 720, &w, &h);
    EXPECT_EQ(w, 1u) << "a size left to the swapchain takes the window's, each at least 1";
    EXPECT_EQ(h, 720u);
    // A current extent of 0 x 0 is taken as it stands, not replaced by the window's 800 x 600.
    choose_extent(0, 0, 800, 600, &w, &h);
    EXPECT_EQ(w, 0u) << "a minimised window reports 0 x 0 and keeps it";
    EXPECT_EQ(h, 0u);
}

// Traces: a 4:3 view in 1920x1080 is 1080 high and 1080 * 4/3 = 1440 wide, with x0 = (1920 - 1440)
// / 2 = 240. The 16:9 view in 1280x1024 is 720 high with y0 = (1024 - 720) / 2 = 152. The view
// just below wide uses 640/448 instead: 1080 * 640/448 = 1542.9, rounded down to 1542, with x0 =
// 189. With the last field at 2, 1920x1080 holds 640x480 twice (1080/480 = 2.25), giving 1280x960
// at 320, 60. When 600x400 holds it no whole number of times, the fit gives 533x400 at 33, 0.
TEST(DisplayChoice, DestinationInTheWindow) {
    struct Case {
        const char* what;
        FitInputs in;
        Destination dst;
    } cases[] = {
        {"4:3 view in 1920x1080", {1920, 1080, 640, 480, "auto", 4.0 / 3.0, 640, 480, 0}, {1440, 1080, 240, 0}},
        {"16:9 view in 1280x1024", {1280, 1024, 640, 480, "16:9", 16.0 / 9.0, 640, 480, 0}, {1280, 720, 0, 152}},
        {"stretch fills", {1920, 1080, 640, 480, "stretch", 4.0 / 3.0, 640, 480, 0}, {1920, 1080, 0, 0}},
        // W / (W / H) comes out a hair below H for these sizes; the bottom row must not stay black.
        {"stretch fills 1920x769", {1920, 769, 640, 480, "stretch", 4.0 / 3.0, 640, 480, 0}, {1920, 769, 0, 0}},
        {"stretch fills 1280x585", {1280, 585, 640, 480, "stretch", 4.0 / 3.0, 640, 480, 0}, {1280, 585, 0, 0}},
        {"an auto view at the window's own ratio fills it",
         {1600, 699, 640, 480, "auto", 1600.0 / 699.0, 640, 480, 0}, {1600, 699, 0, 0}},
        {"a view just below wide uses the game's own proportions",
         {1920, 1080, 640, 480, "auto", 1.3433, 640, 448, 0}, {1542, 1080, 189, 0}},
        {"integer k = 2", {1920, 1080, 640, 480, "auto", 4.0 / 3.0, 640, 480, 2}, {1280, 960, 320, 60}},
        {"integer ignores a wide view", {1920, 1080, 640, 480, "auto", 16.0 / 9.0, 640, 480, 2}, {1280, 960, 320, 60}},
        {"integer k = 0 falls back to the fit", {600, 400, 640, 480, "auto", 4.0 / 3.0, 640, 480, 2}, {533, 400, 33, 0}},
        {"integer with an empty frame shows nothing", {600, 400, 0, 0, "auto", 4.0 / 3.0, 640, 480, 2}, {0, 0, 300, 200}},
        {"exact fit, no bars", {640, 480, 640, 480, "auto", 4.0 / 3.0, 640, 480, 0}, {640, 480, 0, 0}},
        {"zero-size window shows nothing", {0, 0, 640, 480, "auto", 4.0 / 3.0, 640, 480, 2}, {0, 0, 0, 0}},
        {"zero-size window stretched shows nothing", {0, 0, 640, 480, "stretch", 4.0 / 3.0, 640, 480, 0}, {0, 0, 0, 0}},
    };
    // Every field is compared on its own so a failure names the one that is off.
    for (const Case& c : cases) {
        const Destination d = fit_destination(c.in);
        EXPECT_EQ(d.width, c.dst.width) << c.what;
        EXPECT_EQ(d.height, c.dst.height) << c.what;
        EXPECT_EQ(d.x0, c.dst.x0) << c.what;
        EXPECT_EQ(d.y0, c.dst.y0) << c.what;
    }
}

// Unset, empty or a value starting with '0' means no headless run; anything else asks for it, so
// "0yes" is off while " 0" is on.
TEST(DisplayChoice, HeadlessSwitch) {
    struct Case {
        const char* value;
        bool headless;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"0yes", false}, {"1", true}, {"yes", true}, {" 0", true}};
    for (const Case& c : cases) EXPECT_EQ(headless_requested(c.value), c.headless) << (c.value ? c.value : "(unset)");
}

TEST(DisplayChoice, ViewAspectAtAnInstant) {
    // Times are in nanoseconds, so ms is a million of them.
    constexpr int64_t ms = 1000000;
    const int64_t now = 5000 * ms;
    // Builds inputs with only the setting and the view size filled in, all at the same instant.
    auto aspect = [&](const char* setting, uint32_t vw, uint32_t vh) {
        AspectInputs in;
        in.aspect = setting;
        in.view_width = vw;
        in.view_height = vh;
        in.now_ns = now;
        return in;
    };
    struct Case {
        const char* what;
        AspectInputs in;
        // "auto" takes the view's own ratio clamped to 4:3 .. 32:9, so 3440/1440 = 2.3889 stays,
        // 1024/1024 rises to 4:3 and a zero view gives 4:3. The text must match exactly: "16:9 "
        // with a trailing space, like "stretch", gives 4:3.
        double result;
    } cases[] = {
        {"auto 3440x1440", aspect("auto", 3440, 1440), 2.388888888888889},
        {"auto 1024x1024 clamps up", aspect("auto", 1024, 1024), 4.0 / 3.0},
        {"auto 7680x1080 clamps down", aspect("auto", 7680, 1080), 32.0 / 9.0},
        {"auto before a swapchain", aspect("auto", 0, 0), 4.0 / 3.0},
        {"16:9", aspect("16:9", 0, 0), 16.0 / 9.0},
        {"16:10", aspect("16:10", 0, 0), 1.6},
        {"21:9", aspect("21:9", 0, 0), 7.0 / 3.0},
        {"32:9", aspect("32:9", 0, 0), 32.0 / 9.0},
        {"stretch", aspect("stretch", 3440, 1440), 4.0 / 3.0},
        {"unknown text", aspect("16:9 ", 3440, 1440), 4.0 / 3.0},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(view_aspect_of(c.in), c.result) << c.what;

    // An open movie whose last frame is recent forces 4:3 whatever the setting. After 300 ms
    // without a frame, or once it is closed, the setting applies again.
    AspectInputs movie = aspect("16:9", 0, 0);
    movie.movie_open = true;
    movie.last_movie_frame_ns = now - 100 * ms;
    EXPECT_DOUBLE_EQ(view_aspect_of(movie), 4.0 / 3.0) << "a frame decoded 100 ms ago";
    movie.last_movie_frame_ns = now - 300 * ms;
    EXPECT_DOUBLE_EQ(view_aspect_of(movie), 16.0 / 9.0) << "300 ms ago the movie counts as stalled";
    movie.last_movie_frame_ns = now - 100 * ms;
    movie.movie_open = false;
    EXPECT_DOUBLE_EQ(view_aspect_of(movie), 16.0 / 9.0) << "a closed movie";
    // A 640x448 game keeps 4:3 even under a fixed 16:9 setting.
    AspectInputs narrow = aspect("16:9", 3440, 1440);
    narrow.game_width = 640;
    narrow.game_height = 448;
    EXPECT_DOUBLE_EQ(view_aspect_of(narrow), 4.0 / 3.0) << "a 640x448 game";
}

// The present-wait loop over a scripted driver: each wait result comes from the script, time advances
// by a chosen step per wait, and presents happen as the script says.
struct Script {
    // The result queue drives both the waits and the loop's running test, so the loop makes
    // exactly as many waits as there are results. Each wait advances now by step_ns.
    std::deque<PresentWaitResult> results;
    int64_t now = 0, step_ns = 16000000;
    uint64_t last_present_id = 0;
    std::vector<uint64_t> waited_ids;
    std::vector<std::string> reports;
    int sleeps = 0;
};

// Every callback finds the script through the user pointer. refresh_hz is fixed at 60.
PresentWaitOps scripted(Script& script) {
    PresentWaitOps ops{};
    ops.user = &script;
    ops.running = [](void* u) { return !static_cast<Script*>(u)->results.empty(); };
    ops.last_present_id = [](void* u) { return static_cast<Script*>(u)->last_present_id; };
    ops.sleep_1ms = [](void* u) {
        auto* s = static_cast<Script*>(u);
        ++s->sleeps;
        ++s->last_present_id;  // the game presents one more frame while the thread sleeps
    };
    ops.wait = [](void* u, uint64_t id) {
        auto* s = static_cast<Script*>(u);
        s->waited_ids.push_back(id);
        s->now += s->step_ns;
        const PresentWaitResult r = s->results.front();
        s->results.pop_front();
        return r;
    };
    ops.now_ns = [](void* u) { return static_cast<Script*>(u)->now; };
    ops.refresh_hz = [](void*) { return 60.0; };
    ops.report = [](void* u, const std::string& line) { static_cast<Script*>(u)->reports.push_back(line); };
    return ops;
}

// Trace: id 1 completes, and id 2 times out ten times before it is given up. The next wait is on
// id 4 and times out once more, which in the same run gives it up for id 5. Id 5 completes but is
// not measured, having no earlier time after the give-up; only id 6 is measured, and the run of
// time-outs is back to 0.
TEST(DisplayPresentWait, GivesUpAfterTenTimeoutsAndStartsAfresh) {
    Script script;
    script.last_present_id = 3;
    script.results.push_back(PresentWaitResult::completed);                // id 1
    for (int i = 0; i < 11; ++i) script.results.push_back(PresentWaitResult::timed_out);  // id 2, ten then one more
    script.results.push_back(PresentWaitResult::completed);
    script.results.push_back(PresentWaitResult::completed);
    PresentWaitState state;
    present_wait_run(scripted(script), state);
    ASSERT_EQ(script.waited_ids.size(), 14u);
    EXPECT_EQ(script.waited_ids[0], 1u);
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(script.waited_ids[i], 2u) << "wait " << i;
    EXPECT_EQ(script.waited_ids[11], 4u) << "the tenth time-out gives the id up for the next present";
    EXPECT_EQ(script.waited_ids[12], 5u) << "the eleventh in a row gives up again";
    EXPECT_EQ(script.waited_ids[13], 6u);
    EXPECT_EQ(state.measured, 1u) << "the first completion after giving up is not measured against an old time";
    EXPECT_EQ(state.timeouts, 0u);
}

TEST(DisplayPresentWait, LateFramesAndTheSixHundredFrameLine) {
    PresentWaitState state;
    std::string report;
    int64_t t = 0;
    // The first completion only sets the start time, so nothing is measured or reported.
    EXPECT_FALSE(present_wait_step(state, PresentWaitResult::completed, t, 1, 60.0, &report));
    int reports = 0;
    for (int frame = 1; frame <= 1200; ++frame) {
        // 60 Hz: late above 25 ms. Frames 10 and 20 stay 26 ms and 40 ms, frame 30 exactly 25 ms.
        const int64_t gap_us = frame == 10 ? 26000 : frame == 20 ? 40000 : frame == 30 ? 25000 : 16667;
        t += gap_us * 1000;
        // A report line comes back every 600 measured frames, and its counts cover only those
        // frames: the second line at frame 1200 has 0 late and a longest of 16.7 ms, rounded to
        // one decimal.
        if (present_wait_step(state, PresentWaitResult::completed, t, frame + 1, 60.0, &report)) {
            ++reports;
            if (frame == 600) {
                EXPECT_EQ(report, "display: on screen: 2 of 600 frames a refresh or more late, longest 40.0 ms");
            } else {
                EXPECT_EQ(frame, 1200);
                EXPECT_EQ(report, "display: on screen: 0 of 600 frames a refresh or more late, longest 16.7 ms");
            }
        }
    }
    EXPECT_EQ(reports, 2);
    // Without a known refresh rate the line is 25 ms; a failed wait measures nothing but restarts the gap.
    PresentWaitState unknown;
    // Trace: the 26 ms gap is over 25 ms and counts as late. The failed wait at 100 ms measures
    // nothing, so the completion at 110 ms is a 10 ms gap, giving 2 measured. next_id is one past
    // the last id passed, 4.
    present_wait_step(unknown, PresentWaitResult::completed, 0, 1, 0.0, nullptr);
    present_wait_step(unknown, PresentWaitResult::completed, 26000000, 2, 0.0, nullptr);
    present_wait_step(unknown, PresentWaitResult::failed, 100000000, 3, 0.0, nullptr);
    present_wait_step(unknown, PresentWaitResult::completed, 110000000, 4, 0.0, nullptr);
    EXPECT_EQ(unknown.late, 1u);
    EXPECT_EQ(unknown.measured, 2u);
    EXPECT_DOUBLE_EQ(unknown.longest_ms, 26.0);
    EXPECT_EQ(unknown.next_id, 5u);
}

// refresh_due(quiet, now, last) is due, without a quiet wait, once 4 ms have passed since the last
// refresh. From last = 0 it fires at 4, 8, ... 48 ms: 12 times, never at 0 and never more than 4
// ms apart.
TEST(DisplayEventLoop, RefreshRuleWhileEventsStream) {
    constexpr int64_t ms = 1000000;
    // Events every 0.5 ms for 50 ms without a quiet wait: refresh still runs at least every 4 ms.
    int64_t last = 0, longest = 0;
    int refreshes = 0;
    for (int64_t now = 0; now <= 50 * ms; now += ms / 2) {
        if (refresh_due(false, now, last)) {
            longest = std::max(longest, now - last);
            last = now;
            ++refreshes;
        }
    }
    EXPECT_EQ(refreshes, 12);
    EXPECT_EQ(longest, 4 * ms);
    EXPECT_TRUE(refresh_due(true, 1, 0)) << "a quiet wait always refreshes";
}

}  // namespace
