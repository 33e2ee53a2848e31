// The controls record: dead zones, mouse sensitivity, response curve, vibration and the 22 key bindings
// of port 0, read from the [controls] tables of settings.toml. The launcher writes that file; anything in
// it that is missing, broken or of the wrong type quietly keeps its default, so a hand-edited file can
// never leave the player without working controls.
#include <cstring>
#include <optional>

#include <toml++/toml.h>

#include "input/input_state.hpp"
#include "zr4rt/toml_depth.hpp"

namespace zr4rt::input {

const std::array<const char*, kActionCount> kActionKeys = {
    "move_forward", "move_back", "move_left", "move_right",
    "trigger_right", "trigger_left",
    "button_a", "button_b", "button_x", "button_y", "button_black", "button_white",
    "stick_left_click", "stick_right_click",
    "dpad_up", "dpad_down", "dpad_left", "dpad_right",
    "start", "back",
    "weapon_next", "weapon_prev",
};

const std::array<const char*, kActionCount> kDefaultBindingTexts = {
    "W", "S", "A", "D",
    "Mouse Left", "Mouse Right",
    "Space", "Left Ctrl", "E", "Q", "R", "F",
    "Left Shift", "Mouse Middle",
    "1", "2", "3", "4",
    "Escape", "Tab",
    "Wheel Up", "Wheel Down",
};

Binding parse_binding(const char* text) {
    if (text == nullptr || text[0] == '\0') return make_binding(kUnbound, 0);
    if (std::strcmp(text, "Wheel Up") == 0) return make_binding(kWheelUp, 0);
    if (std::strcmp(text, "Wheel Down") == 0) return make_binding(kWheelDown, 0);
    constexpr std::string_view kMousePrefix = "Mouse ";
    if (std::strncmp(text, kMousePrefix.data(), kMousePrefix.size()) == 0) {
        static constexpr const char* kButtons[] = {"Left", "Middle", "Right", "X1", "X2"};
        const char* rest = text + kMousePrefix.size();
        for (uint32_t i = 0; i < 5; ++i) {
            if (std::strcmp(rest, kButtons[i]) == 0) return make_binding(kMouseButton, i + 1);
        }
        return make_binding(kUnbound, 0);
    }
    const SDL_Scancode scancode = SDL_GetScancodeFromName(text);
    if (scancode == SDL_SCANCODE_UNKNOWN) return make_binding(kUnbound, 0);
    return make_binding(kKey, static_cast<uint32_t>(scancode));
}

namespace {

using NodeView = toml::node_view<const toml::node>;

// Integers beyond 2^53 have no exact double; such a value is not taken.
constexpr int64_t kLargestExactInteger = int64_t{1} << 53;

std::optional<double> number_of(NodeView node) {
    if (const auto* integer = node.as_integer()) {
        const int64_t value = integer->get();
        if (value < -kLargestExactInteger || value > kLargestExactInteger) return std::nullopt;
        return static_cast<double>(value);
    }
    if (const auto* floating = node.as_floating_point()) return floating->get();
    return std::nullopt;
}

}  // namespace

Controls default_controls() {
    Controls controls;
    for (int i = 0; i < kActionCount; ++i) controls.bindings[i] = parse_binding(kDefaultBindingTexts[i]);
    return controls;
}

Controls read_controls(std::string_view toml_text) {
    Controls c = default_controls();
    toml::table document;
    if (toml_keys_too_deep(toml_text)) return c;
    try {
        document = toml::parse(toml_text);
    } catch (const toml::parse_error&) {
        return c;
    }
    const toml::table* table = document["controls"].as_table();
    if (table == nullptr) return c;
    const NodeView controls{table};

    if (const auto* device = controls["player1_device"].as_string()) {
        c.keyboard_mouse_player1 = device->get() == "keyboard_mouse";
    }
    if (auto v = number_of(controls["sensitivity_x"])) c.sensitivity_x = *v;
    if (auto v = number_of(controls["sensitivity_y"])) c.sensitivity_y = *v;
    if (const auto* b = controls["invert_y"].as_boolean()) {
        c.invert_y = b->get();
    } else if (const auto* i = controls["invert_y"].as_integer()) {
        c.invert_y = i->get() != 0;
    } else {
        c.invert_y = false;
    }
    if (auto v = number_of(controls["deadzone_left"])) c.deadzone_left = *v / 100.0;
    if (auto v = number_of(controls["deadzone_right"])) c.deadzone_right = *v / 100.0;
    if (const auto* curve = controls["response_curve"].as_string()) {
        const std::string& name = curve->get();
        c.response_exponent = name == "exponential" ? 2.0 : name == "smooth" ? 1.5 : 1.0;
    }
    // Vibration is only turned off by an explicit false or 0.
    if (const auto* b = controls["vibration"].as_boolean()) {
        c.vibration = b->get();
    } else if (const auto* i = controls["vibration"].as_integer()) {
        c.vibration = i->get() != 0;
    }

    const NodeView keyboard = controls["keyboard"];
    for (int i = 0; i < kActionCount; ++i) {
        const char* text = kDefaultBindingTexts[i];
        if (const auto* s = keyboard[kActionKeys[i]].as_string()) {
            // A NUL inside the text would cut it short and name another key or button.
            text = s->get().find('\0') == std::string::npos ? s->get().c_str() : "";
        }
        c.bindings[i] = parse_binding(text);
    }
    return c;
}

}  // namespace zr4rt::input
