// The controller handlers and the hot-plug poll against SDL's virtual game controllers on the dummy
// video driver: the test plays the display's event loop (pump every event, then refresh).
#include <SDL2/SDL.h>

#include <chrono>
#include <thread>

#include "hle_fixture.hpp"
#include "zr4rt/input.hpp"
#include "zr4test/virtual_pad.hpp"

namespace hle_test {
namespace {

constexpr uint32_t kDeviceType = 0x003947DC, kChanged = 0x003947E0;

using Motors = zr4test::PadMotors;

void drain() {
    SDL_PumpEvents();
    SDL_Event event;
    while (SDL_PollEvent(&event)) zr4rt::input::pump(event);
    zr4rt::input::refresh();
}

SDL_Joystick* attach(const char* name, Motors* motors) { return zr4test::attach_virtual_pad(name, motors); }
void detach(SDL_Joystick* joystick) { zr4test::detach_virtual_pad(joystick); }

// Polls once the 16 ms since the last poll have passed.
void poll_after_interval() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    zr4rt::hle::poll_gamepad_ports();
}

TEST(HleInput, WithoutControllersEveryHandleReadsAsNotConnected) {
    kworld::init_runtime();
    LogCapture log;
    const uint32_t state = kworld::galloc(32);
    wr(state, 0xCCCCCCCC);
    for (uint32_t handle : {0x7E5A0000u, 0x7E5A0003u, 0x12345678u}) {
        Call get(0x1000, {handle, state});
        EXPECT_EQ(get.run("XInputGetState"), 1167u);
        EXPECT_EQ(get.ctx.r[ESP], get.stack + 12);
    }
    EXPECT_EQ(rd(state), 0xCCCCCCCCu) << "nothing written";
    Call open(0x1000, {kDeviceType, 0, 0, 0});
    EXPECT_EQ(open.run("XInputOpen"), 0u);
    EXPECT_EQ(open.ctx.r[ESP], open.stack + 20);
    // The game's port words are not mapped in this program: the poll leaves them alone.
    ASSERT_EQ(zr4rt::mem::translate(kDeviceType), zr4rt::mem::kNoPage);
    zr4rt::hle::poll_gamepad_ports();
    poll_after_interval();
}

class HleInputPads : public ::testing::Test {
protected:
    void SetUp() override {
        kworld::init_runtime();
        setenv("SDL_VIDEODRIVER", "dummy", 0);  // no window system needed
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        if (SDL_NumJoysticks() != 0) GTEST_SKIP() << "a real joystick is connected; these tests need none";
    }
};

TEST_F(HleInputPads, HotPlugOpenStateAndFeedback) {
    LogCapture log;
    map_low(kDeviceType, 8);
    wr(kDeviceType, 0);
    wr(kChanged, 0x10);

    // Pad A serves player 1 on port 0 with the keyboard; pad B takes port 1.
    Motors motors_a, motors_b;
    SDL_Joystick* a = attach("hle pad A", &motors_a);
    zr4rt::input::init();
    drain();
    EXPECT_EQ(zr4rt::input::connected(), 0x1u);
    poll_after_interval();
    EXPECT_EQ(rd(kDeviceType), 0x1u);
    EXPECT_EQ(rd(kChanged), 0x11u) << "the changed port is ORed in";
    EXPECT_TRUE(log.has("input: gamepad ports now 0x1"));

    // A second pad: seen at the first poll after the 16 ms interval, not before.
    SDL_Joystick* b = attach("hle pad B", &motors_b);
    drain();
    EXPECT_EQ(zr4rt::input::connected(), 0x3u);
    poll_after_interval();
    EXPECT_EQ(rd(kDeviceType), 0x3u);
    EXPECT_EQ(rd(kChanged), 0x13u);
    wr(kDeviceType, 0x1);
    zr4rt::hle::poll_gamepad_ports();
    EXPECT_EQ(rd(kDeviceType), 0x1u) << "polled again within 16 ms";
    poll_after_interval();
    EXPECT_EQ(rd(kDeviceType), 0x3u);

    // Open: only the game's device type, ports 0-3 with a pad.
    struct OpenCase {
        uint32_t type, port, handle;
    } opens[] = {{kDeviceType, 1, 0x7E5A0001}, {kDeviceType, 0, 0x7E5A0000}, {kDeviceType, 2, 0},
                 {kDeviceType, 4, 0},          {0x003947D8, 1, 0}};
    for (const OpenCase& c : opens) {
        Call open(0x1000, {c.type, c.port, 0, 0});
        EXPECT_EQ(open.run("XInputOpen"), c.handle) << c.type << " " << c.port;
    }
    EXPECT_TRUE(log.has("input: XInputOpen(type 0x003947dc, port 1) -> 0x7e5a0001"));

    // State: the packet number moves only when the pad changes.
    const uint32_t state = kworld::galloc(32);
    auto get = [&](uint32_t handle) {
        Call call(0x1000, {handle, state});
        const uint32_t result = call.run("XInputGetState");
        EXPECT_EQ(call.ctx.r[ESP], call.stack + 12);
        return result;
    };
    ASSERT_EQ(get(0x7E5A0000), 0u);
    const uint32_t first = rd(state);
    ASSERT_EQ(get(0x7E5A0000), 0u);
    EXPECT_EQ(rd(state), first);
    SDL_JoystickSetVirtualButton(a, SDL_CONTROLLER_BUTTON_A, 1);
    drain();
    ASSERT_EQ(get(0x7E5A0000), 0u);
    EXPECT_EQ(rd(state), first + 1);
    zr4rt::input::Pad pad;
    std::memcpy(&pad, zr4_mem + state + 4, sizeof pad);
    EXPECT_EQ(pad.analog[zr4rt::input::kA], 255);
    // With ZR4_INPUT_LOG (hle.input_log) each new packet is logged.
    char line[160];
    std::snprintf(line, sizeof line,
                  "input: port 0 packet %u (poll 3): buttons 0000 A 255 X 0 LT 0 RT 0 lx 0 ly 0 rx 0 ry 0", first + 1);
    EXPECT_EQ(log.has(line), std::getenv("ZR4_INPUT_LOG") != nullptr) << line << "\n" << log.text();
    EXPECT_EQ(get(0x7E5A0003), 1167u) << "no pad on port 3";
    EXPECT_EQ(get(0x7E5A0001), 0u);
    EXPECT_EQ(rd(state), 0u) << "port 1 counts its own packets; its idle pad equals the zero start";
    EXPECT_EQ(get(0x7E5B0001), 1167u);

    // Feedback: the motors run, the status is complete and the request's event is signalled.
    kworld::HostCaller host;
    const uint32_t handle_slot = kworld::galloc(4);
    ASSERT_EQ(host.call("NtCreateEvent", {handle_slot, 0, 0, 0}), 0u);
    const uint32_t event = rd(handle_slot);
    const uint32_t feedback = kworld::galloc(72);
    wr(feedback, 0x103);
    wr(feedback + 4, event);
    const uint16_t speeds[2] = {0x1234, 0xBEEF};
    std::memcpy(zr4_mem + feedback + 66, speeds, 4);
    Call set(0x1000, {0x7E5A0001, feedback});
    EXPECT_EQ(set.run("XInputSetState"), 997u);
    EXPECT_EQ(set.ctx.r[ESP], set.stack + 12);
    EXPECT_EQ(rd(feedback), 0u);
    EXPECT_EQ(host.call("NtWaitForSingleObject", {event, 0, kworld::large_integer(0)}), 0u) << "event signalled";
    SDL_GameControllerUpdate();
    EXPECT_EQ(motors_b.calls, 1);
    EXPECT_EQ(motors_b.low, 0x1234);
    EXPECT_EQ(motors_b.high, 0xBEEF);
    Call bad(0x1000, {0x12345678, feedback});
    EXPECT_EQ(bad.run("XInputSetState"), 1167u);

    // Detaching pad B empties port 1.
    wr(kChanged, 0);
    detach(b);
    drain();
    poll_after_interval();
    EXPECT_EQ(rd(kDeviceType), 0x1u);
    EXPECT_EQ(rd(kChanged), 0x2u);
    EXPECT_EQ(motors_a.calls, 0);
    detach(a);
    drain();
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER);
}

// The poll keeps the game's port words current by their physical bytes: a page of them the game made
// read-only is updated all the same.
TEST_F(HleInputPads, HotPlugOnAPageTheGameMadeReadOnly) {
    map_low(kDeviceType, 8);
    wr(kDeviceType, 0);
    wr(kChanged, 0);
    const uint32_t page = kDeviceType & ~0xFFFu, phys = zr4rt::mem::translate(page);
    Motors motors;
    SDL_Joystick* a = attach("hle pad R", &motors);
    zr4rt::input::init();
    drain();
    ASSERT_EQ(zr4rt::input::connected(), 0x1u);
    zr4rt::mem::map(page, phys, 4096, zr4rt::mem::kProtRead);
    poll_after_interval();
    zr4rt::mem::map(page, phys, 4096, zr4rt::mem::kProtReadWrite);
    EXPECT_EQ(rd(kDeviceType), 0x1u);
    EXPECT_EQ(rd(kChanged), 0x1u);
    detach(a);
    drain();
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER);
}

}  // namespace
}  // namespace hle_test
