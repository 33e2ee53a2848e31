// Hand-built SDL events through pump, read back through get: the keyboard, mouse, wheel and script
// merge of port 0, focus loss, and the inputs that must be ignored.
#include <cstring>
#include <vector>

#include "input_fixture.hpp"

namespace input_test {
namespace {

using namespace zr4rt::input;

using InputEvents = InputTest;

// The event that presses (or releases) what a binding names.
SDL_Event event_for(Binding b, bool down) {
    // A mouse-button binding has to arrive as a button event; every other binding kind is sent as
    // a key event, with the binding's code used as the scancode.
    if (binding_kind(b) == kMouseButton) return mouse_button_event(uint8_t(binding_code(b)), down);
    return key_event(SDL_Scancode(binding_code(b)), down);
}

// Builds an expected pad from a zeroed pad plus one setter. The captureless lambdas in the tables
// convert to this function pointer.
Pad pad_with(void (*set)(Pad&)) {
    Pad p{};
    set(p);
    return p;
}

TEST_F(InputEvents, EachDefaultBindingDrivesItsPadField) {
    struct Case { Action action; Pad expected; };
    // There is one row per default action, naming the only field its press should change: sticks
    // go to full 32767 or -32767, analog buttons and triggers to 255, and digital buttons to their
    // bit.
    const std::vector<Case> cases = {
        {kMoveForward, pad_with([](Pad& p) { p.ly = 32767; })},
        {kMoveBack, pad_with([](Pad& p) { p.ly = -32767; })},
        {kMoveLeft, pad_with([](Pad& p) { p.lx = -32767; })},
        {kMoveRight, pad_with([](Pad& p) { p.lx = 32767; })},
        {kTriggerRight, pad_with([](Pad& p) { p.analog[kRightTrigger] = 255; })},
        {kTriggerLeft, pad_with([](Pad& p) { p.analog[kLeftTrigger] = 255; })},
        {kButtonA, pad_with([](Pad& p) { p.analog[kA] = 255; })},
        {kButtonB, pad_with([](Pad& p) { p.analog[kB] = 255; })},
        {kButtonX, pad_with([](Pad& p) { p.analog[kX] = 255; })},
        {kButtonY, pad_with([](Pad& p) { p.analog[kY] = 255; })},
        {kButtonBlack, pad_with([](Pad& p) { p.analog[kBlack] = 255; })},
        {kButtonWhite, pad_with([](Pad& p) { p.analog[kWhite] = 255; })},
        {kStickLeftClick, pad_with([](Pad& p) { p.buttons = kLeftStickClick; })},
        {kStickRightClick, pad_with([](Pad& p) { p.buttons = kRightStickClick; })},
        {kActionDpadUp, pad_with([](Pad& p) { p.buttons = kDpadUp; })},
        {kActionDpadDown, pad_with([](Pad& p) { p.buttons = kDpadDown; })},
        {kActionDpadLeft, pad_with([](Pad& p) { p.buttons = kDpadLeft; })},
        {kActionDpadRight, pad_with([](Pad& p) { p.buttons = kDpadRight; })},
        {kActionStart, pad_with([](Pad& p) { p.buttons = kStart; })},
        {kActionBack, pad_with([](Pad& p) { p.buttons = kBack; })},
    };
    // One state serves every row, so each row's release check also proves that the next row starts
    // from an empty pad.
    InputState state(fake_clock);
    state.init();
    const Controls controls = default_controls();
    for (const Case& c : cases) {
        // The key or button comes from default_controls, so each row tests whatever binding that
        // function returns for the action.
        state.pump(event_for(controls.bindings[c.action], true));
        EXPECT_EQ(describe(read_port(state, 0)), describe(c.expected)) << kActionKeys[c.action];
        state.pump(event_for(controls.bindings[c.action], false));
        // The release must clear the field again; a value left behind fails this row rather than
        // the next.
        EXPECT_EQ(describe(read_port(state, 0)), describe(Pad{})) << kActionKeys[c.action] << " released";
    }
}

TEST_F(InputEvents, MovementKeysCombine) {
    struct Case { std::vector<SDL_Scancode> held; int16_t lx, ly; };
    // Two directions at once give 23169 on each axis, about 32767 divided by the square root of
    // two. Opposite keys cancel to 0, and with W and S cancelled, A alone still gives the full
    // -32767.
    const Case cases[] = {
        {{SDL_SCANCODE_W, SDL_SCANCODE_D}, 23169, 23169},
        {{SDL_SCANCODE_S, SDL_SCANCODE_A}, -23169, -23169},
        {{SDL_SCANCODE_W, SDL_SCANCODE_S}, 0, 0},
        {{SDL_SCANCODE_W, SDL_SCANCODE_S, SDL_SCANCODE_A}, -32767, 0},
    };
    InputState state(fake_clock);
    state.init();
    for (const Case& c : cases) {
        for (SDL_Scancode s : c.held) state.pump(key_event(s, true));
        const Pad p = read_port(state, 0);
        EXPECT_EQ(p.lx, c.lx) << c.held.size() << " keys, first " << c.held[0];
        EXPECT_EQ(p.ly, c.ly) << c.held.size() << " keys, first " << c.held[0];
        // Releasing every held key keeps the rows independent, since they share one state.
        for (SDL_Scancode s : c.held) state.pump(key_event(s, false));
    }
}

TEST_F(InputEvents, RemappedKeysFromTheSettingsFile) {
    // After the remap, W and Space press nothing, and neither does Escape. The name that does not
    // parse still leaves the other two bindings working.
    write_settings("[controls.keyboard]\nmove_forward = \"Up\"\nbutton_a = \"Mouse X1\"\nstart = \"Nonsense\"\n");
    InputState state(fake_clock);
    state.init();
    state.pump(key_event(SDL_SCANCODE_W, true));
    state.pump(key_event(SDL_SCANCODE_SPACE, true));
    state.pump(key_event(SDL_SCANCODE_ESCAPE, true));
    EXPECT_EQ(describe(read_port(state, 0)), describe(Pad{}));
    state.pump(key_event(SDL_SCANCODE_UP, true));
    state.pump(mouse_button_event(SDL_BUTTON_X1, true));
    Pad expected{};
    expected.ly = 32767;
    expected.analog[kA] = 255;
    EXPECT_EQ(describe(read_port(state, 0)), describe(expected));
}

TEST_F(InputEvents, OneWheelNotchHoldsYForThreeReads) {
    InputState state(fake_clock);
    state.init();
    // For each direction, one notch holds Y at 255 for exactly three reads of port 0, and the
    // fourth read shows 0.
    for (int direction : {1, -1}) {
        state.pump(wheel_event(direction));
        state.pump(wheel_event(direction));  // a second notch before a read restarts, it does not add
        for (int read = 1; read <= 4; ++read) {
            EXPECT_EQ(read_port(state, 0).analog[kY], read <= 3 ? 255 : 0) << "direction " << direction << " read " << read;
        }
    }
    // Reading other ports does not use up a notch.
    state.pump(wheel_event(1));
    Pad other{};
    // The result of get is not checked here; only the notch count seen later on port 0 matters.
    for (int i = 0; i < 5; ++i) state.get(1, &other);
    EXPECT_EQ(read_port(state, 0).analog[kY], 255);
}

TEST_F(InputEvents, FocusLossReleasesEverything) {
    InputState state(fake_clock);
    state.init();
    state.pump(key_event(SDL_SCANCODE_W, true));
    state.pump(key_event(SDL_SCANCODE_SPACE, true));
    state.pump(mouse_button_event(SDL_BUTTON_LEFT, true));
    state.pump(mouse_button_event(SDL_BUTTON_MIDDLE, true));
    // Gaining focus releases nothing, so all four held inputs still show afterward.
    state.pump(window_event(SDL_WINDOWEVENT_FOCUS_GAINED));
    const Pad held = read_port(state, 0);
    EXPECT_EQ(held.ly, 32767);
    EXPECT_EQ(held.analog[kA], 255);
    // With the defaults, the left mouse button drives the right trigger and the middle button the
    // right stick click.
    EXPECT_EQ(held.analog[kRightTrigger], 255);
    EXPECT_EQ(held.buttons, kRightStickClick);
    // No release events are sent: losing focus alone must clear the keys and the mouse buttons.
    state.pump(window_event(SDL_WINDOWEVENT_FOCUS_LOST));
    EXPECT_EQ(describe(read_port(state, 0)), describe(Pad{}));
}

TEST_F(InputEvents, MouseMotionBecomesRightStickSpeed) {
    struct Case { const char* settings; double seconds; int xrel, yrel; int16_t rx, ry; };
    const Case cases[] = {
        // 900 counts/s at sensitivity 8: 900 * 8 / 18000 = 0.4; up is -y on the screen, +y on the pad.
        {"", 0.1, 90, -45, 13106, 6553},
        {"[controls]\ninvert_y = true", 0.1, 90, -45, 13106, -6553},
        {"[controls]\nsensitivity_x = 16\nsensitivity_y = 4", 0.1, 90, -45, 26213, 3276},
        // Reads closer than 4 ms count as 4 ms: 3 counts -> 750 counts/s.
        {"", 0.001, 3, 0, 10922, 0},
        {"", 0.1, 1000, 1000, 32767, -32767},
        {"", 0.1, 0, 0, 0, 0},
    };
    // In the last two rows, 10000 counts/s times 8/18000 is far past full deflection, so both axes
    // clamp to 32767 and -32767. No motion leaves the stick centred. In the third row,
    // 900*16/18000 = 0.8 gives 26213, and 450*4/18000 = 0.1 gives 3276.
    for (const Case& c : cases) {
        // Each row writes its own settings before init; the empty string leaves every setting at
        // its default.
        write_settings(c.settings);
        InputState state(fake_clock);
        state.init();
        set_seconds(10.0);
        // This read at 10.0 s sets the start of the interval that the next read measures motion
        // over.
        read_port(state, 0);
        // The motion is split across two events, so the read has to add them. With odd totals, the
        // remainder goes to the second half.
        state.pump(motion_event(c.xrel / 2, c.yrel / 2));
        state.pump(motion_event(c.xrel - c.xrel / 2, c.yrel - c.yrel / 2));
        set_seconds(10.0 + c.seconds);
        const Pad p = read_port(state, 0);
        EXPECT_EQ(p.rx, c.rx) << c.settings << " " << c.xrel << "," << c.yrel << " in " << c.seconds << " s";
        EXPECT_EQ(p.ry, c.ry) << c.settings << " " << c.xrel << "," << c.yrel << " in " << c.seconds << " s";
        // The motion was used up by that read.
        set_seconds(10.2 + c.seconds);
        const Pad later = read_port(state, 0);
        EXPECT_EQ(later.rx, 0);
        EXPECT_EQ(later.ry, 0);
    }
}

TEST_F(InputEvents, ScriptedInput) {
    // Entries take the form time:control with an optional /hold in seconds. "3:a" holds A from 3.0
    // s through 3.2 s, and "5.5:lx-/1" holds lx at -32768 for one second. "7:start/0.5" and "7:rt"
    // overlap, with rt gone by 7.3 s. "junk" and "9:bogus" press nothing, and the space before
    // "10:ry+" still parses.
    setenv("ZR4_INPUT_SCRIPT", "3:a,junk,5.5:lx-/1,7:start/0.5,7:rt,9:bogus, 10:ry+,x:b", 1);
    InputState state(fake_clock);
    state.init();
    struct Case { double seconds; Pad expected; };
    const std::vector<Case> cases = {
        {0.0, pad_with([](Pad& p) { p.analog[kB] = 255; })},  // "x" reads as time 0
        {2.999, Pad{}},
        {3.0, pad_with([](Pad& p) { p.analog[kA] = 255; })},
        {3.2, pad_with([](Pad& p) { p.analog[kA] = 255; })},
        {3.201, Pad{}},
        {5.5, pad_with([](Pad& p) { p.lx = -32768; })},
        {6.5, pad_with([](Pad& p) { p.lx = -32768; })},
        {6.501, Pad{}},
        {7.1, pad_with([](Pad& p) { p.buttons = kStart; p.analog[kRightTrigger] = 255; })},
        {7.3, pad_with([](Pad& p) { p.buttons = kStart; })},
        {9.1, Pad{}},
        {10.1, pad_with([](Pad& p) { p.ry = 32767; })},
    };
    // One state reads the whole script while the clock only moves forward, so each row checks
    // which entries are active at that moment.
    for (const Case& c : cases) {
        set_seconds(c.seconds);
        EXPECT_EQ(describe(read_port(state, 0)), describe(c.expected)) << "at " << c.seconds << " s";
    }
    unsetenv("ZR4_INPUT_SCRIPT");
}

TEST_F(InputEvents, OutOfRangeInputIsIgnored) {
    InputState state(fake_clock);
    Pad untouched;
    // Filling the pad with 0xAB bytes shows whether get wrote anything at all.
    std::memset(&untouched, 0xAB, sizeof untouched);
    // Before init no port exists.
    for (uint32_t port : {0u, 1u, 3u, 4u}) {
        Pad pad = untouched;
        // Before init, every port fails and the pad stays byte for byte as it was.
        EXPECT_FALSE(state.get(port, &pad)) << port;
        EXPECT_EQ(std::memcmp(&pad, &untouched, sizeof pad), 0) << port;
    }
    EXPECT_EQ(state.connected(), 0u);
    // Rumble before init only has to return; there is nothing to check.
    state.rumble(0, 100, 100);

    state.init();
    EXPECT_EQ(state.connected(), 1u);
    // After init, ports 4 and above still fail without writing to the pad.
    for (uint32_t port : {4u, 0xFFFFFFFFu}) {
        Pad pad = untouched;
        EXPECT_FALSE(state.get(port, &pad)) << port;
        EXPECT_EQ(std::memcmp(&pad, &untouched, sizeof pad), 0) << port;
    }
    Pad empty = untouched;
    // Port 2 is in range but has no pad. Get fails, yet it zeroes the pad, unlike the out-of-range
    // ports.
    EXPECT_FALSE(state.get(2, &empty));
    EXPECT_EQ(describe(empty), describe(Pad{}));

    // Scancodes outside the keyboard's range, including a negative one, and mouse buttons 8 and
    // 255 must press nothing on port 0.
    for (int scancode : {512, 600, 100000, -1}) state.pump(key_event(SDL_Scancode(scancode), true));
    for (uint8_t button : {uint8_t(8), uint8_t(255)}) state.pump(mouse_button_event(button, true));
    // Device events for pads that do not exist: nothing opens, nothing is closed.
    SDL_Event device{};
    // A removal for an id that was never opened.
    device.type = SDL_CONTROLLERDEVICEREMOVED;
    device.cdevice.which = 12345;
    state.pump(device);
    device.type = SDL_CONTROLLERDEVICEADDED;
    // Arrivals for indexes that no joystick has: 99 and -1.
    for (int index : {99, -1}) {
        device.cdevice.which = index;
        state.pump(device);
    }
    EXPECT_EQ(state.connected(), 1u);
    EXPECT_EQ(describe(read_port(state, 0)), describe(Pad{}));
    const std::string log = log_text();
    // The log holds neither a removal line nor a controller line, so none of these device events
    // opened or closed anything.
    EXPECT_EQ(count(log, "removed"), 0u) << log;
    EXPECT_EQ(count(log, "input: controller"), 0u) << log;
}

}  // namespace
}  // namespace input_test
