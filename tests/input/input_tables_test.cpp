// The pure pieces of input, as tables: binding texts, stick shaping and the controls settings.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "input/input_state.hpp"

namespace {

using namespace zr4rt::input;

struct BindingCase {
    const char* text;
    uint32_t kind;
    uint32_t code;
};

TEST(InputBindings, ParseBindingTexts) {
    const BindingCase cases[] = {
        // Every default text.
        {"W", kKey, SDL_SCANCODE_W}, {"S", kKey, SDL_SCANCODE_S}, {"A", kKey, SDL_SCANCODE_A},
        {"D", kKey, SDL_SCANCODE_D}, {"Space", kKey, SDL_SCANCODE_SPACE}, {"Left Ctrl", kKey, SDL_SCANCODE_LCTRL},
        {"E", kKey, SDL_SCANCODE_E}, {"Q", kKey, SDL_SCANCODE_Q}, {"R", kKey, SDL_SCANCODE_R},
        {"F", kKey, SDL_SCANCODE_F}, {"Left Shift", kKey, SDL_SCANCODE_LSHIFT}, {"1", kKey, SDL_SCANCODE_1},
        {"2", kKey, SDL_SCANCODE_2}, {"3", kKey, SDL_SCANCODE_3}, {"4", kKey, SDL_SCANCODE_4},
        {"Escape", kKey, SDL_SCANCODE_ESCAPE}, {"Tab", kKey, SDL_SCANCODE_TAB},
        {"Mouse Left", kMouseButton, 1}, {"Mouse Middle", kMouseButton, 2}, {"Mouse Right", kMouseButton, 3},
        {"Wheel Up", kWheelUp, 0}, {"Wheel Down", kWheelDown, 0},
        // Other buttons and keys the launcher offers.
        {"Mouse X1", kMouseButton, 4}, {"Mouse X2", kMouseButton, 5}, {"Up", kKey, SDL_SCANCODE_UP},
        {"Keypad 5", kKey, SDL_SCANCODE_KP_5},
        // Names that bind nothing.
        {nullptr, kUnbound, 0}, {"", kUnbound, 0}, {"Mouse Foo", kUnbound, 0}, {"Mouse left", kUnbound, 0},
        {"Mouse X3", kUnbound, 0}, {"Mouse ", kUnbound, 0}, {"Mouse", kUnbound, 0}, {"Wheel Upx", kUnbound, 0},
        {"Wheel up", kUnbound, 0}, {"No Such Key", kUnbound, 0},
    };
    for (const BindingCase& c : cases) {
        const Binding b = parse_binding(c.text);
        EXPECT_EQ(binding_kind(b), c.kind) << (c.text ? c.text : "(null)");
        EXPECT_EQ(binding_code(b), c.code) << (c.text ? c.text : "(null)");
    }
    // The stored form: kind in the low half, code in the high half.
    EXPECT_EQ(parse_binding("Mouse Left"), 0x0000000100000002u);
    EXPECT_EQ(parse_binding("Tab"), (uint64_t{SDL_SCANCODE_TAB} << 32) | 1u);
}

struct StickCase {
    int16_t axis_x, axis_y;
    double deadzone, exponent;
    int16_t x, y;
};

TEST(InputSticks, DeadZoneAndResponseCurve) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const StickCase cases[] = {
        // Half deflection outside a 0.15 zone: (0.5 - 0.15) / 0.85 = 0.412 of full scale, then ^1.5, ^2.
        {16384, 0, 0.15, 1.0, 13492, 0},
        {16384, 0, 0.15, 1.5, 8658, 0},
        {16384, 0, 0.15, 2.0, 5556, 0},
        {0, -16384, 0.15, 1.0, 0, 13492},  // SDL's y grows downwards; the pad's upwards
        // Inside the zone, just beyond it, and at rest with no zone at all.
        {4000, 0, 0.15, 1.0, 0, 0},
        {4915, 0, 0.15, 1.0, 0, 0},
        {5000, 0, 0.15, 1.0, 99, 0},
        {0, 0, 0.0, 1.0, 0, 0},
        // Saturation: a full diagonal keeps its 45 degrees, the far left end stays symmetric.
        {32767, 32767, 0.15, 1.0, 23169, -23169},
        {-32768, 0, 0.15, 1.0, -32767, 0},
        {32767, 0, 0.0, 1.0, 32767, 0},
        // The direction is kept while the length is curved: y stays twice x.
        {10000, -20000, 0.15, 2.0, 5749, 11498},
        // Dead zones a hand-edited file may hold: 100 %, beyond it, NaN. The stick rests.
        {20000, 0, 1.0, 1.0, 0, 0},
        {32767, 32767, 1.2, 1.5, 0, 0},
        {32767, 32767, nan, 1.0, 0, 0},
        // A negative zone counts as none: a resting stick's jitter stays jitter, half deflection stays half.
        {200, 0, -0.5, 1.0, 200, 0},
        {0, -300, -1.0, 1.0, 0, 300},
        {16384, 0, -0.5, 1.0, 16384, 0},
    };
    for (const StickCase& c : cases) {
        int16_t x = 1, y = 1;
        shape_stick(c.axis_x, c.axis_y, c.deadzone, c.exponent, x, y);
        EXPECT_EQ(x, c.x) << c.axis_x << "," << c.axis_y << " zone " << c.deadzone << " exp " << c.exponent;
        EXPECT_EQ(y, c.y) << c.axis_x << "," << c.axis_y << " zone " << c.deadzone << " exp " << c.exponent;
    }
}

using Field = std::function<double(const Controls&)>;
const Field kPlayer1 = [](const Controls& c) { return double(c.keyboard_mouse_player1); };
const Field kSensX = [](const Controls& c) { return c.sensitivity_x; };
const Field kSensY = [](const Controls& c) { return c.sensitivity_y; };
const Field kInvert = [](const Controls& c) { return double(c.invert_y); };
const Field kZoneL = [](const Controls& c) { return c.deadzone_left; };
const Field kZoneR = [](const Controls& c) { return c.deadzone_right; };
const Field kCurve = [](const Controls& c) { return c.response_exponent; };
const Field kVibration = [](const Controls& c) { return double(c.vibration); };
Field binding_of(Action action) {
    return [action](const Controls& c) { return double(c.bindings[action]); };
}

struct ControlsCase {
    const char* toml;
    Field field;
    double expected;
};

TEST(InputSettings, ControlsTableVariants) {
    const double forward_w = double(make_binding(kKey, SDL_SCANCODE_W));
    const ControlsCase cases[] = {
        {"[controls]\nplayer1_device = \"keyboard_mouse\"", kPlayer1, 1},
        {"[controls]\nplayer1_device = \"controller1\"", kPlayer1, 0},
        {"[controls]\nplayer1_device = \"Keyboard_Mouse\"", kPlayer1, 0},
        {"[controls]\nplayer1_device = 1", kPlayer1, 0},
        {"[controls]\nsensitivity_x = 12", kSensX, 12},
        {"[controls]\nsensitivity_x = 2.5", kSensX, 2.5},
        {"[controls]\nsensitivity_x = \"12\"", kSensX, 8},
        {"[controls]\nsensitivity_x = 9007199254740992", kSensX, 9007199254740992.0},
        {"[controls]\nsensitivity_x = 9007199254740993", kSensX, 8},
        {"[controls]\nsensitivity_y = -9007199254740993", kSensY, 8},
        {"[controls]\nsensitivity_y = 3", kSensY, 3},
        {"[controls]\ninvert_y = true", kInvert, 1},
        {"[controls]\ninvert_y = 2", kInvert, 1},
        {"[controls]\ninvert_y = 0", kInvert, 0},
        {"[controls]\ninvert_y = \"true\"", kInvert, 0},
        {"[controls]\ndeadzone_left = 20", kZoneL, 0.2},
        {"[controls]\ndeadzone_left = 7.5", kZoneL, 0.075},
        {"[controls]\ndeadzone_left = [1]", kZoneL, 0.15},
        {"[controls]\ndeadzone_right = 0", kZoneR, 0},
        {"[controls]\nresponse_curve = \"exponential\"", kCurve, 2.0},
        {"[controls]\nresponse_curve = \"smooth\"", kCurve, 1.5},
        {"[controls]\nresponse_curve = \"original\"", kCurve, 1.0},
        {"[controls]\nresponse_curve = \"Smooth\"", kCurve, 1.0},
        {"[controls]\nresponse_curve = 2", kCurve, 1.0},
        {"[controls]\nvibration = false", kVibration, 0},
        {"[controls]\nvibration = 0", kVibration, 0},
        {"[controls]\nvibration = 3", kVibration, 1},
        {"[controls]\nvibration = \"off\"", kVibration, 1},
        // Bindings: a string is parsed, any other type keeps the default text.
        {"[controls.keyboard]\nmove_forward = \"Up\"", binding_of(kMoveForward),
         double(make_binding(kKey, SDL_SCANCODE_UP))},
        {"[controls.keyboard]\nmove_forward = 17", binding_of(kMoveForward), forward_w},
        {"[controls.keyboard]\nbutton_a = \"Mouse X2\"", binding_of(kButtonA), double(make_binding(kMouseButton, 5))},
        {"[controls.keyboard]\ntrigger_right = \"Mouse Foo\"", binding_of(kTriggerRight), 0},
        {"[controls.keyboard]\nweapon_next = \"\"", binding_of(kWeaponNext), 0},
        {"[controls.keyboard]\nweapon_prev = \"Wheel Up\"", binding_of(kWeaponPrev), double(make_binding(kWheelUp, 0))},
        {"[controls]\nkeyboard = 5", binding_of(kMoveForward), forward_w},
        // Other tables and broken files leave every default.
        {"controls = 5", kSensX, 8},
        {"[graphics]\nsensitivity_x = 3", kSensX, 8},
        {"[controls]\nsensitivity_x = 3\n[controls", kSensX, 8},
        {"", kVibration, 1},
    };
    for (const ControlsCase& c : cases) {
        EXPECT_DOUBLE_EQ(c.field(read_controls(c.toml)), c.expected) << c.toml;
    }
}

// A binding text with a NUL in it names no key or button: it must not be read as the text before the NUL.
TEST(InputSettings, BindingTextWithNulIsUnbound) {
    const char* texts[] = {"Mouse Left\\u0000junk", "W\\u0000", "Wheel Up\\u0000x", "\\u0000"};
    for (const char* text : texts) {
        const Controls c = read_controls(std::string("[controls.keyboard]\nbutton_a = \"") + text + "\"\n");
        EXPECT_EQ(c.bindings[kButtonA], make_binding(kUnbound, 0)) << text;
    }
}

TEST(InputSettings, DefaultsWithoutAFile) {
    const Controls c = read_controls("");
    EXPECT_FALSE(c.keyboard_mouse_player1);
    EXPECT_EQ(c.sensitivity_x, 8.0);
    EXPECT_EQ(c.sensitivity_y, 8.0);
    EXPECT_FALSE(c.invert_y);
    EXPECT_EQ(c.deadzone_left, 0.15);
    EXPECT_EQ(c.deadzone_right, 0.15);
    EXPECT_EQ(c.response_exponent, 1.0);
    EXPECT_TRUE(c.vibration);
    for (int i = 0; i < kActionCount; ++i) {
        EXPECT_NE(binding_kind(c.bindings[i]), kUnbound) << kActionKeys[i];
    }
}

}  // namespace
