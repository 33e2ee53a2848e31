// SDL's virtual game controllers standing in for real pads: hot-plug into slots and ports, buttons and
// axes through refresh into the pad, rumble reaching the motors, and the player-1 device setting. The
// test plays the display's event loop: it pumps SDL and hands every event to the input state.
#include <vector>

#include "input_fixture.hpp"
#include "zr4test/virtual_pad.hpp"

namespace input_test {
namespace {

using namespace zr4rt::input;

using Motors = zr4test::PadMotors;

class InputGamepads : public InputTest {
protected:
    void SetUp() override {
        InputTest::SetUp();
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        if (SDL_NumJoysticks() != 0) GTEST_SKIP() << "a real joystick is connected; these tests need none";
        drain(nullptr);
    }
    void TearDown() override {
        for (SDL_Joystick* j : handles_) SDL_JoystickClose(j);
        for (int i = SDL_NumJoysticks() - 1; i >= 0; --i) {
            if (SDL_JoystickIsVirtual(i)) SDL_JoystickDetachVirtual(i);
        }
        drain(nullptr);
        SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER);
        InputTest::TearDown();
    }

    // Attaches a virtual controller with every button and axis and returns a handle to drive it.
    SDL_Joystick* attach(const char* name, Motors* motors = nullptr) {
        SDL_Joystick* joystick = zr4test::attach_virtual_pad(name, motors);
        handles_.push_back(joystick);
        return joystick;
    }

    void detach(SDL_Joystick* joystick) {
        std::erase(handles_, joystick);
        zr4test::detach_virtual_pad(joystick);
    }

    // What the display's loop does between waits: SDL gathers device and joystick changes, every event
    // goes to pump, then refresh reads the pads.
    static void drain(InputState* state) {
        SDL_PumpEvents();
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            if (state) state->pump(event);
        }
        if (state) state->refresh();
    }

    std::vector<SDL_Joystick*> handles_;
};

TEST_F(InputGamepads, HotPlugFillsSlotsAndPorts) {
    attach("Pad One");
    InputState state(fake_clock);
    state.init();
    drain(&state);  // SDL also reports the pad that init opened: it must not take a second slot
    std::string log = log_text();
    EXPECT_EQ(count(log, "input: controller \"Pad One\" on port 1\n"), 1u) << log;
    EXPECT_EQ(count(log, "input: player 1 uses controller 1\n"), 1u) << log;
    EXPECT_EQ(state.connected(), 0b1u);

    SDL_Joystick* two = attach("Pad Two");
    drain(&state);
    EXPECT_EQ(count(log_text(), "input: controller \"Pad Two\" on port 2\n"), 1u);
    EXPECT_EQ(state.connected(), 0b11u);

    attach("Pad Three");
    attach("Pad Four");
    attach("Pad Five");
    drain(&state);
    log = log_text();
    EXPECT_EQ(count(log, "input: controller \"Pad Four\" on port 4\n"), 1u) << log;
    EXPECT_EQ(count(log, "Pad Five"), 0u) << log;
    EXPECT_EQ(state.connected(), 0b1111u);

    detach(two);
    drain(&state);
    EXPECT_EQ(count(log_text(), "input: a controller was removed\n"), 1u);
    EXPECT_EQ(state.connected(), 0b1101u);
    Pad pad{};
    EXPECT_FALSE(state.get(1, &pad));
    EXPECT_TRUE(state.get(2, &pad));
}

// A pad plugged in while another is being unplugged, both seen by one pass of the event loop. SDL 2.26
// drops the queued arrival of the new pad when the first pad goes, so only the removal arrives: the new pad
// must still get the port it would have had. For the others SDL hands over the removal first and the
// arrival after it, and the arrival takes the port the removal freed.
TEST_F(InputGamepads, PadPluggedJustBeforeAnotherIsUnpluggedGetsAPort) {
    struct Case { int unplugged; int port; uint32_t mask; };
    const Case cases[] = {{0, 4, 0b1111u}, {1, 2, 0b0111u}, {2, 3, 0b0111u}};  // port 0 always has the keyboard
    for (const Case& c : cases) {
        SDL_Joystick* pads[3] = {attach("Pad One"), attach("Pad Two"), attach("Pad Three")};
        {
            InputState state(fake_clock);
            state.init();
            drain(&state);
            const size_t earlier = log_text().size();
            SDL_Joystick* late = attach("Pad Four");
            detach(pads[c.unplugged]);
            drain(&state);
            const std::string log = log_text().substr(earlier);
            EXPECT_EQ(count(log, "input: controller \"Pad Four\" on port " + std::to_string(c.port) + "\n"), 1u)
                << "unplugged " << c.unplugged << "\n" << log;
            EXPECT_EQ(state.connected(), c.mask) << "unplugged " << c.unplugged;
            Pad pad{};
            EXPECT_TRUE(state.get(uint32_t(c.port - 1), &pad)) << "unplugged " << c.unplugged;
            detach(late);
            for (int i = 0; i < 3; ++i) {
                if (i != c.unplugged) detach(pads[i]);
            }
            drain(&state);
            EXPECT_EQ(state.connected(), 0b1u) << "unplugged " << c.unplugged;
        }
        drain(nullptr);
    }
}

// A pad unplugged and another plugged in after it, both seen by one pass of the event loop: the new pad's
// arrival comes after the removal, so it takes the port the removal freed, and it gets a port at all even
// when a pad listed before it is unplugged in the same pass.
TEST_F(InputGamepads, PadPluggedJustAfterAnotherIsUnpluggedTakesTheFreedPort) {
    struct Case {
        const char* what;
        int pads;        // attached and seen before the pass (a fifth gets no port)
        int unplugged;   // unplugged first in the pass
        int also;        // unplugged after the new pad arrives, -1 none
        int new_port;    // 1-based port logged for the new pad
        uint32_t mask;
    };
    const Case cases[] = {
        {"swap the third of four pads, then unplug the fifth", 5, 2, 4, 3, 0b1111u},
        {"swap the third of four pads, then unplug the first", 4, 2, 0, 3, 0b1111u},
    };
    static const char* const kNames[] = {"Pad One", "Pad Two", "Pad Three", "Pad Four", "Pad Five"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<SDL_Joystick*> pads;
        for (int i = 0; i < c.pads; ++i) pads.push_back(attach(kNames[i]));
        {
            InputState state(fake_clock);
            state.init();
            drain(&state);
            const size_t earlier = log_text().size();
            detach(pads[c.unplugged]);
            SDL_Joystick* late = attach("Pad New");
            if (c.also >= 0) detach(pads[c.also]);
            drain(&state);
            const std::string log = log_text().substr(earlier);
            EXPECT_EQ(count(log, "input: controller \"Pad New\" on port " + std::to_string(c.new_port) + "\n"), 1u)
                << log;
            EXPECT_EQ(state.connected(), c.mask);
            detach(late);
            for (int i = 0; i < c.pads; ++i) {
                if (i != c.unplugged && i != c.also) detach(pads[i]);
            }
            drain(&state);
            EXPECT_EQ(state.connected(), 0b1u);
        }
        drain(nullptr);
    }
}

// A pad unplugged and another plugged in after it, both seen by one pass of the event loop (a pad
// swapped, or one reconnecting under a new id, while the loop was busy): the removal comes first and
// frees its slot, so the new pad takes that port and not a later one.
TEST_F(InputGamepads, PadPluggedAfterAnotherIsUnpluggedTakesTheFreedPort) {
    struct Case { int pads; int unplugged; const char* line; uint32_t mask; };
    const Case cases[] = {
        {1, 0, "input: controller \"Pad New\" on port 1\n", 0b1u},
        {2, 0, "input: controller \"Pad New\" on port 1\n", 0b11u},
        {3, 1, "input: controller \"Pad New\" on port 2\n", 0b111u},
    };
    const char* names[] = {"Pad One", "Pad Two", "Pad Three"};
    for (const Case& c : cases) {
        std::vector<SDL_Joystick*> pads;
        for (int i = 0; i < c.pads; ++i) pads.push_back(attach(names[i]));
        {
            InputState state(fake_clock);
            state.init();
            drain(&state);
            const size_t earlier = log_text().size();
            detach(pads[c.unplugged]);
            SDL_Joystick* fresh = attach("Pad New");
            drain(&state);
            const std::string log = log_text().substr(earlier);
            EXPECT_EQ(count(log, c.line), 1u) << c.pads << " pads, unplugged " << c.unplugged << "\n" << log;
            EXPECT_EQ(state.connected(), c.mask) << c.pads << " pads, unplugged " << c.unplugged;
            detach(fresh);
            for (int i = 0; i < c.pads; ++i) {
                if (i != c.unplugged) detach(pads[i]);
            }
            drain(&state);
        }
        drain(nullptr);
    }
}

TEST_F(InputGamepads, ButtonsAndAxesReachThePad) {
    SDL_Joystick* pad1 = attach("Pad One");
    SDL_Joystick* pad2 = attach("Pad Two");
    InputState state(fake_clock);
    state.init();
    drain(&state);
    EXPECT_EQ(describe(read_port(state, 0)), describe(Pad{}));
    EXPECT_EQ(describe(read_port(state, 1)), describe(Pad{}));

    for (auto button : {SDL_CONTROLLER_BUTTON_A, SDL_CONTROLLER_BUTTON_Y, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
                        SDL_CONTROLLER_BUTTON_DPAD_UP, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, SDL_CONTROLLER_BUTTON_START,
                        SDL_CONTROLLER_BUTTON_RIGHTSTICK}) {
        SDL_JoystickSetVirtualButton(pad2, button, SDL_PRESSED);
    }
    SDL_JoystickSetVirtualAxis(pad2, SDL_CONTROLLER_AXIS_LEFTX, 16384);
    SDL_JoystickSetVirtualAxis(pad2, SDL_CONTROLLER_AXIS_RIGHTY, 32767);
    // A virtual trigger spans the whole axis range: -32768 rests, 0 is half way, 32767 is fully pressed.
    SDL_JoystickSetVirtualAxis(pad2, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
    SDL_JoystickSetVirtualAxis(pad2, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0);
    SDL_JoystickSetVirtualButton(pad1, SDL_CONTROLLER_BUTTON_B, SDL_PRESSED);
    SDL_JoystickSetVirtualButton(pad1, SDL_CONTROLLER_BUTTON_LEFTSHOULDER, SDL_PRESSED);
    SDL_JoystickSetVirtualButton(pad1, SDL_CONTROLLER_BUTTON_X, SDL_PRESSED);
    SDL_JoystickSetVirtualButton(pad1, SDL_CONTROLLER_BUTTON_BACK, SDL_PRESSED);
    SDL_JoystickSetVirtualButton(pad1, SDL_CONTROLLER_BUTTON_LEFTSTICK, SDL_PRESSED);
    SDL_JoystickSetVirtualAxis(pad1, SDL_CONTROLLER_AXIS_RIGHTX, -32768);
    SDL_JoystickSetVirtualAxis(pad1, SDL_CONTROLLER_AXIS_LEFTY, 4000);  // inside the dead zone
    drain(&state);

    Pad second{};
    second.buttons = kDpadUp | kDpadRight | kStart | kRightStickClick;
    second.analog[kA] = 255;
    second.analog[kY] = 255;
    second.analog[kBlack] = 255;
    second.analog[kLeftTrigger] = 255;
    second.analog[kRightTrigger] = 127;
    second.lx = 13492;
    second.ry = -32767;
    EXPECT_EQ(describe(read_port(state, 1)), describe(second));
    Pad first{};
    first.buttons = kBack | kLeftStickClick;
    first.analog[kB] = 255;
    first.analog[kX] = 255;
    first.analog[kWhite] = 255;
    first.rx = -32767;
    EXPECT_EQ(describe(read_port(state, 0)), describe(first));

    // Keys on top of the pad on port 0: A and D cancel and leave the pad's stick, W replaces it.
    SDL_JoystickSetVirtualAxis(pad1, SDL_CONTROLLER_AXIS_LEFTX, 16384);
    SDL_JoystickSetVirtualAxis(pad1, SDL_CONTROLLER_AXIS_LEFTY, 0);
    drain(&state);
    state.pump(key_event(SDL_SCANCODE_A, true));
    state.pump(key_event(SDL_SCANCODE_D, true));
    Pad merged = read_port(state, 0);
    EXPECT_EQ(merged.lx, 13492);
    EXPECT_EQ(merged.ly, 0);
    state.pump(key_event(SDL_SCANCODE_W, true));
    merged = read_port(state, 0);
    EXPECT_EQ(merged.lx, 0);
    EXPECT_EQ(merged.ly, 32767);
    EXPECT_EQ(merged.analog[kB], 255);
}

TEST_F(InputGamepads, RumbleReachesTheMotors) {
    struct Case { const char* settings; uint32_t port; int calls; };
    const Case cases[] = {
        {"", 0, 1},
        {"", 1, 0},
        {"", 9, 0},
        {"[controls]\nvibration = false", 0, 0},
        {"[controls]\nplayer1_device = \"keyboard_mouse\"", 1, 1},
        {"[controls]\nplayer1_device = \"keyboard_mouse\"", 0, 0},
    };
    for (const Case& c : cases) {
        write_settings(c.settings);
        Motors motors;
        SDL_Joystick* pad = attach("Rumbler", &motors);
        {
            InputState state(fake_clock);
            state.init();
            state.rumble(c.port, 0x1234, 0xBEEF);
            EXPECT_EQ(motors.calls, c.calls) << c.settings << " port " << c.port;
            if (c.calls > 0) {
                EXPECT_EQ(motors.low, 0x1234);
                EXPECT_EQ(motors.high, 0xBEEF);
            }
        }
        detach(pad);
        drain(nullptr);
    }
}

TEST_F(InputGamepads, KeyboardAndMouseAsPlayerOne) {
    write_settings("[controls]\nplayer1_device = \"keyboard_mouse\"\n");
    SDL_Joystick* pad = attach("Pad One");
    InputState state(fake_clock);
    state.init();
    std::string log = log_text();
    EXPECT_EQ(count(log, "input: controller \"Pad One\" on port 2\n"), 1u) << log;
    EXPECT_EQ(count(log, "input: player 1 uses the keyboard and mouse\n"), 1u) << log;
    EXPECT_EQ(state.connected(), 0b11u);

    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, SDL_PRESSED);
    drain(&state);
    state.pump(key_event(SDL_SCANCODE_E, true));
    const Pad port0 = read_port(state, 0);
    const Pad port1 = read_port(state, 1);
    EXPECT_EQ(port0.analog[kA], 0);
    EXPECT_EQ(port0.analog[kX], 255);
    EXPECT_EQ(port1.analog[kA], 255);
    EXPECT_EQ(port1.analog[kX], 0);

    // Three slots only: the fourth pad would need a port 4.
    attach("Pad Two");
    attach("Pad Three");
    attach("Pad Four");
    drain(&state);
    log = log_text();
    EXPECT_EQ(count(log, "\"Pad Three\" on port 4\n"), 1u) << log;
    EXPECT_EQ(count(log, "Pad Four"), 0u) << log;
    EXPECT_EQ(state.connected(), 0b1111u);
}

TEST_F(InputGamepads, NoGamepadsSwitch) {
    struct Case { const char* value; bool pads; };
    const Case cases[] = {{"1", false}, {"yes", false}, {"0", true}, {"", true}};
    for (const Case& c : cases) {
        setenv("ZR4_INPUT_NO_GAMEPADS", c.value, 1);
        SDL_Joystick* before = attach("Early");
        InputState state(fake_clock);
        state.init();
        SDL_Joystick* after = attach("Late");
        drain(&state);
        EXPECT_EQ(state.connected(), c.pads ? 0b11u : 0b1u) << "ZR4_INPUT_NO_GAMEPADS=" << c.value;
        detach(before);
        detach(after);
        drain(&state);
    }
    unsetenv("ZR4_INPUT_NO_GAMEPADS");
}

TEST_F(InputGamepads, RuntimeEntryPoints) {
    // The process-wide state behind zr4rt::input: nothing before init.
    Pad pad{};
    pad.lx = 77;
    for (uint32_t port = 0; port < 4; ++port) EXPECT_FALSE(zr4rt::input::get(port, &pad)) << port;
    EXPECT_EQ(pad.lx, 77);
    EXPECT_EQ(zr4rt::input::connected(), 0u);

    Motors motors;
    SDL_Joystick* joystick = attach("Runtime Pad", &motors);
    zr4rt::input::init();
    EXPECT_EQ(zr4rt::input::connected(), 0b1u);
    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_START, SDL_PRESSED);
    SDL_PumpEvents();
    SDL_Event event;
    while (SDL_PollEvent(&event)) zr4rt::input::pump(event);
    zr4rt::input::refresh();
    zr4rt::input::pump(key_event(SDL_SCANCODE_SPACE, true));
    ASSERT_TRUE(zr4rt::input::get(0, &pad));
    EXPECT_EQ(pad.buttons, kStart);
    EXPECT_EQ(pad.analog[kA], 255);
    zr4rt::input::rumble(0, 1, 2);
    EXPECT_EQ(motors.calls, 1);
    EXPECT_EQ(zr4rt::input::parse_binding("Wheel Down"), make_binding(kWheelDown, 0));
}

}  // namespace
}  // namespace input_test
