// The pieces behind zr4rt::input: the controls record read from settings.toml, the stick shaping, the
// scripted input, and the live input state as an object, so that a state can be built, driven and
// thrown away on its own (the runtime keeps exactly one for the whole run).
#pragma once

#include <SDL2/SDL.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zr4rt/input.hpp"

namespace zr4rt::input {

// The rebindable actions of port 0, in binding order.
enum Action : int {
    kMoveForward, kMoveBack, kMoveLeft, kMoveRight,
    kTriggerRight, kTriggerLeft,
    kButtonA, kButtonB, kButtonX, kButtonY, kButtonBlack, kButtonWhite,
    kStickLeftClick, kStickRightClick,
    kActionDpadUp, kActionDpadDown, kActionDpadLeft, kActionDpadRight,
    kActionStart, kActionBack,
    kWeaponNext, kWeaponPrev,
    kActionCount
};

// The [controls.keyboard] key of each action and the binding text it has when the key is absent.
extern const std::array<const char*, kActionCount> kActionKeys;
extern const std::array<const char*, kActionCount> kDefaultBindingTexts;

struct Controls {
    bool keyboard_mouse_player1 = false;
    double sensitivity_x = 8.0;
    double sensitivity_y = 8.0;
    bool invert_y = false;
    double deadzone_left = 0.15;
    double deadzone_right = 0.15;
    double response_exponent = 1.0;
    bool vibration = true;
    std::array<Binding, kActionCount> bindings{};
};

// Defaults, with the default binding texts parsed.
Controls default_controls();
// The [controls] and [controls.keyboard] tables of a settings.toml text; anything missing, broken or of
// the wrong type keeps its default.
Controls read_controls(std::string_view toml_text);

// A gamepad stick (SDL axis values, +y down) shaped by the dead zone and the response exponent into
// pad axes (+y up). Only the length changes, the direction stays.
void shape_stick(int16_t axis_x, int16_t axis_y, double deadzone, double exponent, int16_t& out_x, int16_t& out_y);

// One entry of the input script: `name` is applied from `start` to `start + duration` seconds.
struct ScriptEntry {
    double start = 0.0;
    double duration = 0.2;
    std::string name;
};
// "time:name[/duration],..." (times in seconds since the library loaded); entries without ':' are skipped.
std::vector<ScriptEntry> parse_script(const char* text);

class InputState {
public:
    // Monotonic nanoseconds since the library loaded: the clock of mouse speed and of the script.
    using Clock = uint64_t (*)();

    explicit InputState(Clock now_ns);
    // Closes the gamepads this state opened; the runtime's own state is never destroyed.
    ~InputState();
    InputState(const InputState&) = delete;
    InputState& operator=(const InputState&) = delete;

    void init();
    void pump(const SDL_Event& event);
    void refresh();
    uint32_t connected();
    bool get(uint32_t port, Pad* pad);
    void rumble(uint32_t port, uint16_t left, uint16_t right);

private:
    static constexpr int kSlots = 4;
    static constexpr int kKeys = 512;
    static constexpr int kMouseButtons = 8;

    struct Slot {
        SDL_GameController* gamepad = nullptr;
        SDL_JoystickID id = -1;
        Pad state{};
    };

    // 1 when the keyboard and mouse are player 1: slot i then serves port i + 1.
    int port_offset() const { return controls_.keyboard_mouse_player1 ? 1 : 0; }
    // True when the pad holds a slot afterwards (opened now or already open).
    bool open_gamepad(int device_index);
    void open_unannounced_gamepads();
    bool active(Binding binding) const;
    void merge_keyboard_mouse(Pad& pad);

    Clock now_ns_;
    std::mutex mutex_;
    Controls controls_ = default_controls();
    bool initialised_ = false;
    bool gamepads_off_ = false;
    SDL_JoystickID newest_seen_ = -1;  // the newest pad ever offered to open_gamepad
    std::array<Slot, kSlots> slots_{};
    std::array<bool, kKeys> keys_{};
    std::array<bool, kMouseButtons> mouse_buttons_{};
    double mouse_dx_ = 0.0;
    double mouse_dy_ = 0.0;
    int32_t wheel_up_ = 0;
    int32_t wheel_down_ = 0;
    uint64_t last_port0_read_ns_ = 0;  // 0 is the moment the library loaded
    bool script_loaded_ = false;
    std::vector<ScriptEntry> script_;
};

}  // namespace zr4rt::input
