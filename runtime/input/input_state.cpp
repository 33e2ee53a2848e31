// The live input state: gamepads in four slots, the keyboard, mouse and wheel, and the port reads that
// merge them. Every member is guarded by the state's one mutex: the main thread writes it (init, pump,
// refresh) while guest threads read ports and drive the motors.
#include "input/input_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/settings.hpp"
#include "zr4rt/log.hpp"

namespace zr4rt::input {
namespace {

constexpr double kAxisScale = 32767.0;
// W+D: both movement axes at 1/sqrt(2), so walking diagonally is not faster than straight.
constexpr double kDiagonal = 0.7071067811865476;
// A port-0 read closer than this to the previous one still divides the mouse motion by this much, so a
// burst of reads cannot turn a few counts into full deflection.
constexpr double kShortestMouseInterval = 0.004;
// Mouse counts per second times sensitivity / (100 * 180) is stick deflection.
constexpr double kMouseScale = 100.0 * 180.0;
constexpr int32_t kWheelReads = 3;
constexpr uint32_t kRumbleMs = 1000;

// A value in stick units (-1..1) as a pad axis. NaN (from a broken setting) is the stick at rest.
int16_t to_axis(double value) {
    if (std::isnan(value)) return 0;
    if (value < -1.0) return -32767;
    return static_cast<int16_t>(std::min(value, 1.0) * kAxisScale);
}

// Diagnostic switches count only a value that is not empty and does not begin with '0'.
bool switch_on(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

void apply_script_name(const std::string& name, Pad& pad) {
    struct Digital { const char* name; uint16_t bit; };
    static constexpr Digital kDigital[] = {
        {"up", kDpadUp}, {"down", kDpadDown}, {"left", kDpadLeft}, {"right", kDpadRight},
        {"start", kStart}, {"back", kBack}, {"lthumb", kLeftStickClick}, {"rthumb", kRightStickClick},
    };
    static constexpr const char* kAnalog[] = {"a", "b", "x", "y", "black", "white", "lt", "rt"};
    for (const Digital& d : kDigital) {
        if (name == d.name) {
            pad.buttons |= d.bit;
            return;
        }
    }
    for (int i = 0; i < 8; ++i) {
        if (name == kAnalog[i]) {
            pad.analog[i] = 255;
            return;
        }
    }
    struct Axis { const char* name; int16_t Pad::*axis; int16_t value; };
    static constexpr Axis kAxes[] = {
        {"lx+", &Pad::lx, 32767}, {"ly+", &Pad::ly, 32767}, {"rx+", &Pad::rx, 32767}, {"ry+", &Pad::ry, 32767},
        {"lx-", &Pad::lx, -32768}, {"ly-", &Pad::ly, -32768}, {"rx-", &Pad::rx, -32768}, {"ry-", &Pad::ry, -32768},
    };
    for (const Axis& a : kAxes) {
        if (name == a.name) {
            pad.*a.axis = a.value;
            return;
        }
    }
}

}  // namespace

void shape_stick(int16_t axis_x, int16_t axis_y, double deadzone, double exponent, int16_t& out_x, int16_t& out_y) {
    const double x = axis_x / kAxisScale;
    const double y = axis_y / -kAxisScale;
    const double r = std::sqrt(x * x + y * y);
    out_x = out_y = 0;
    // A negative dead zone (a hand-edited file) is no dead zone: taken as it is, it would stretch the
    // resting stick's jitter to a third of full deflection or more and walk the player on its own.
    const double zone = deadzone < 0.0 ? 0.0 : deadzone;
    if (r == 0.0 || r <= zone) return;
    // Kept within 0..1 (NaN counts as 0) so that a dead zone outside 0..1 in the settings file cannot
    // flip the stick or produce NaN.
    double s = (r - zone) / (1.0 - zone);
    s = s > 0.0 ? std::min(s, 1.0) : 0.0;
    if (exponent != 1.0) s = std::pow(s, exponent);
    out_x = to_axis(x * s / r);
    out_y = to_axis(y * s / r);
}

std::vector<ScriptEntry> parse_script(const char* text) {
    std::vector<ScriptEntry> entries;
    if (text == nullptr) return entries;
    std::string_view rest = text;
    while (true) {
        const size_t comma = rest.find(',');
        const std::string entry(rest.substr(0, comma));
        const size_t colon = entry.find(':');
        if (colon != std::string::npos) {
            ScriptEntry e;
            e.start = std::strtod(entry.c_str(), nullptr);
            const size_t slash = entry.find('/', colon + 1);
            e.name = entry.substr(colon + 1, slash == std::string::npos ? std::string::npos : slash - colon - 1);
            if (slash != std::string::npos) e.duration = std::strtod(entry.c_str() + slash + 1, nullptr);
            entries.push_back(std::move(e));
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return entries;
}

InputState::InputState(Clock now_ns) : now_ns_(now_ns) {}

InputState::~InputState() {
    std::lock_guard lock(mutex_);
    for (Slot& slot : slots_) {
        if (slot.gamepad != nullptr) SDL_GameControllerClose(slot.gamepad);
        slot = Slot{};
    }
}

void InputState::init() {
    std::lock_guard lock(mutex_);
    controls_ = read_controls(read_whole_file(settings_file_path(process_environment())));
    gamepads_off_ = switch_on("ZR4_INPUT_NO_GAMEPADS");

    // Face buttons by position (south, east, west, north), whatever the pad prints on them.
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        log("input: no gamepad support: %s", SDL_GetError());
    } else {
        const int count = SDL_NumJoysticks();
        for (int i = 0; i < count; ++i) {
            if (SDL_IsGameController(i)) open_gamepad(i);
        }
    }
    initialised_ = true;
    log("input: player 1 uses %s", controls_.keyboard_mouse_player1 ? "the keyboard and mouse" : "controller 1");
}

// Called with the mutex held.
bool InputState::open_gamepad(int device_index) {
    if (gamepads_off_) return false;
    const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(device_index);
    if (id < 0) return false;
    newest_seen_ = std::max(newest_seen_, id);
    for (const Slot& slot : slots_) {
        if (slot.gamepad != nullptr && slot.id == id) return true;
    }
    const int k = port_offset();
    const int usable = kSlots - k;
    int free_slot = -1;
    for (int i = 0; i < usable; ++i) {
        if (slots_[i].gamepad == nullptr) {
            free_slot = i;
            break;
        }
    }
    if (free_slot < 0) return false;
    SDL_GameController* gamepad = SDL_GameControllerOpen(device_index);
    if (gamepad == nullptr) return false;
    Slot& slot = slots_[free_slot];
    slot.gamepad = gamepad;
    slot.id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(gamepad));
    slot.state = Pad{};
    const char* name = SDL_GameControllerName(gamepad);
    log("input: controller \"%s\" on port %d", name != nullptr ? name : "", free_slot + k + 1);
    return true;
}

// Called with the mutex held. SDL 2.26 throws away the queued arrival of a pad when a pad listed before
// it is unplugged before that arrival is handled, so the removal is all that reaches us. SDL's pad ids
// only grow: a pad newer than every one offered so far is such a lost arrival and is handled as one.
// A pad that finds every slot taken here counts as not yet offered: its arrival may in truth have come after
// the removal being handled, so the next pass over the list (or its own arrival) offers it again.
void InputState::open_unannounced_gamepads() {
    const SDL_JoystickID seen = newest_seen_;
    SDL_JoystickID placed = seen;
    // A pad whose arrival is still queued was not lost: it came after this removal and takes its turn then,
    // when the removed pad's slot is free again.
    std::vector<SDL_JoystickID> queued;
    if (const int pending = SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_CONTROLLERDEVICEADDED,
                                           SDL_CONTROLLERDEVICEADDED);
        pending > 0) {
        std::vector<SDL_Event> events(static_cast<size_t>(pending));
        const int got = SDL_PeepEvents(events.data(), pending, SDL_PEEKEVENT, SDL_CONTROLLERDEVICEADDED,
                                       SDL_CONTROLLERDEVICEADDED);
        for (int i = 0; i < got; ++i) queued.push_back(SDL_JoystickGetDeviceInstanceID(events[size_t(i)].cdevice.which));
    }
    const int count = SDL_NumJoysticks();
    for (int i = 0; i < count; ++i) {
        const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
        if (!SDL_IsGameController(i) || id <= seen) continue;
        if (std::find(queued.begin(), queued.end(), id) != queued.end()) continue;
        if (open_gamepad(i)) placed = std::max(placed, id);
    }
    newest_seen_ = placed;
}

void InputState::pump(const SDL_Event& event) {
    std::lock_guard lock(mutex_);
    switch (event.type) {
    case SDL_WINDOWEVENT:
        // Keys released while another window has focus never reach us: forget them all.
        if (event.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
            keys_.fill(false);
            mouse_buttons_.fill(false);
        }
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        const auto scancode = static_cast<unsigned>(event.key.keysym.scancode);
        if (scancode < kKeys) keys_[scancode] = event.type == SDL_KEYDOWN;
        break;
    }
    case SDL_MOUSEMOTION:
        mouse_dx_ += event.motion.xrel;
        mouse_dy_ += event.motion.yrel;
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        if (event.button.button < kMouseButtons) mouse_buttons_[event.button.button] = event.type == SDL_MOUSEBUTTONDOWN;
        break;
    case SDL_MOUSEWHEEL:
        if (event.wheel.y > 0) wheel_up_ = kWheelReads;
        if (event.wheel.y < 0) wheel_down_ = kWheelReads;
        break;
    case SDL_CONTROLLERDEVICEADDED:  // carries a device index
        if (initialised_) open_gamepad(event.cdevice.which);
        break;
    case SDL_CONTROLLERDEVICEREMOVED:  // carries an instance id
        // Before the slot is freed: the lost arrival came first and would have been given a slot by now.
        if (initialised_) open_unannounced_gamepads();
        for (Slot& slot : slots_) {
            if (slot.gamepad != nullptr && slot.id == event.cdevice.which) {
                SDL_GameControllerClose(slot.gamepad);
                slot = Slot{};
                log("input: a controller was removed");
            }
        }
        break;
    default:
        break;
    }
}

void InputState::refresh() {
    static constexpr SDL_GameControllerButton kDigital[8] = {
        SDL_CONTROLLER_BUTTON_DPAD_UP, SDL_CONTROLLER_BUTTON_DPAD_DOWN,  SDL_CONTROLLER_BUTTON_DPAD_LEFT,
        SDL_CONTROLLER_BUTTON_DPAD_RIGHT, SDL_CONTROLLER_BUTTON_START, SDL_CONTROLLER_BUTTON_BACK,
        SDL_CONTROLLER_BUTTON_LEFTSTICK, SDL_CONTROLLER_BUTTON_RIGHTSTICK,
    };
    static constexpr SDL_GameControllerButton kAnalog[6] = {
        SDL_CONTROLLER_BUTTON_A, SDL_CONTROLLER_BUTTON_B, SDL_CONTROLLER_BUTTON_X,
        SDL_CONTROLLER_BUTTON_Y, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, SDL_CONTROLLER_BUTTON_LEFTSHOULDER,
    };
    auto trigger = [](int16_t value) {
        return static_cast<uint8_t>(std::clamp(value / kAxisScale, 0.0, 1.0) * 255.0);
    };

    std::lock_guard lock(mutex_);
    for (Slot& slot : slots_) {
        Pad pad{};
        if (SDL_GameController* g = slot.gamepad) {
            for (int bit = 0; bit < 8; ++bit) {
                if (SDL_GameControllerGetButton(g, kDigital[bit])) pad.buttons |= uint16_t(1u << bit);
            }
            for (int i = 0; i < 6; ++i) pad.analog[i] = SDL_GameControllerGetButton(g, kAnalog[i]) ? 255 : 0;
            pad.analog[kLeftTrigger] = trigger(SDL_GameControllerGetAxis(g, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
            pad.analog[kRightTrigger] = trigger(SDL_GameControllerGetAxis(g, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
            shape_stick(SDL_GameControllerGetAxis(g, SDL_CONTROLLER_AXIS_LEFTX),
                        SDL_GameControllerGetAxis(g, SDL_CONTROLLER_AXIS_LEFTY), controls_.deadzone_left,
                        controls_.response_exponent, pad.lx, pad.ly);
            shape_stick(SDL_GameControllerGetAxis(g, SDL_CONTROLLER_AXIS_RIGHTX),
                        SDL_GameControllerGetAxis(g, SDL_CONTROLLER_AXIS_RIGHTY), controls_.deadzone_right,
                        controls_.response_exponent, pad.rx, pad.ry);
        }
        slot.state = pad;
    }
}

uint32_t InputState::connected() {
    std::lock_guard lock(mutex_);
    if (!initialised_) return 0;
    uint32_t mask = 1;  // port 0 always has the keyboard and mouse
    for (int i = 0; i < kSlots; ++i) {
        const int port = i + port_offset();
        if (slots_[i].gamepad != nullptr && port < kSlots) mask |= 1u << port;
    }
    return mask;
}

bool InputState::get(uint32_t port, Pad* pad) {
    std::lock_guard lock(mutex_);
    if (port > 3 || !initialised_) return false;
    Pad result{};
    bool present = false;
    const int slot = static_cast<int>(port) - port_offset();
    if (slot >= 0 && slots_[slot].gamepad != nullptr) {
        result = slots_[slot].state;
        present = true;
    }
    if (port == 0) {
        merge_keyboard_mouse(result);
        present = true;
    }
    *pad = result;
    return present;
}

// Called with the mutex held.
bool InputState::active(Binding binding) const {
    const uint32_t code = binding_code(binding);
    switch (binding_kind(binding)) {
    case kKey: return code >= 1 && code < kKeys && keys_[code];
    case kMouseButton: return code < kMouseButtons && mouse_buttons_[code];
    case kWheelUp: return wheel_up_ > 0;
    case kWheelDown: return wheel_down_ > 0;
    default: return false;
    }
}

// Port 0: the keyboard, mouse, wheel and script on top of the gamepad serving it. Mutex held.
void InputState::merge_keyboard_mouse(Pad& pad) {
    const uint64_t now = now_ns_();
    if (!script_loaded_) {
        script_ = parse_script(std::getenv("ZR4_INPUT_SCRIPT"));
        script_loaded_ = true;
    }
    const auto& b = controls_.bindings;
    auto is = [&](Action action) { return active(b[action]); };

    static constexpr struct { Action action; uint16_t bit; } kDigital[] = {
        {kStickLeftClick, kLeftStickClick}, {kStickRightClick, kRightStickClick},
        {kActionDpadUp, kDpadUp}, {kActionDpadDown, kDpadDown}, {kActionDpadLeft, kDpadLeft},
        {kActionDpadRight, kDpadRight}, {kActionStart, kStart}, {kActionBack, kBack},
    };
    static constexpr struct { Action action; int index; } kAnalog[] = {
        {kTriggerRight, kRightTrigger}, {kTriggerLeft, kLeftTrigger}, {kButtonA, kA}, {kButtonB, kB},
        {kButtonX, kX}, {kButtonY, kY}, {kButtonBlack, kBlack}, {kButtonWhite, kWhite},
        {kWeaponNext, kY}, {kWeaponPrev, kY},
    };
    for (const auto& d : kDigital) {
        if (is(d.action)) pad.buttons |= d.bit;
    }
    for (const auto& a : kAnalog) {
        if (is(a.action)) pad.analog[a.index] = 255;
    }

    // Opposite keys cancel; with no net movement the gamepad's own stick is kept.
    const int x = int(is(kMoveRight)) - int(is(kMoveLeft));
    const int y = int(is(kMoveForward)) - int(is(kMoveBack));
    if (x != 0 || y != 0) {
        const double scale = (x != 0 && y != 0) ? kDiagonal : 1.0;
        pad.lx = to_axis(x * scale);
        pad.ly = to_axis(y * scale);
    }

    // Mouse motion becomes right-stick speed: counts per second since the previous read.
    const double t = std::max(static_cast<double>(static_cast<int64_t>(now - last_port0_read_ns_)) / 1e9,
                              kShortestMouseInterval);
    last_port0_read_ns_ = now;
    const double vx = mouse_dx_ / t;
    const double vy = mouse_dy_ / t;
    mouse_dx_ = mouse_dy_ = 0.0;
    if (vx != 0.0 || vy != 0.0) {
        const double rx = pad.rx / kAxisScale + vx * controls_.sensitivity_x / kMouseScale;
        double mouse_y = vy * controls_.sensitivity_y / kMouseScale;
        if (controls_.invert_y) mouse_y = -mouse_y;
        const double ry = pad.ry / kAxisScale - mouse_y;
        pad.rx = to_axis(std::clamp(rx, -1.0, 1.0));
        pad.ry = to_axis(std::clamp(ry, -1.0, 1.0));
    }

    if (wheel_up_ > 0) --wheel_up_;
    if (wheel_down_ > 0) --wheel_down_;

    const double seconds = static_cast<double>(now) / 1e9;
    for (const ScriptEntry& e : script_) {
        if (e.start <= seconds && seconds <= e.start + e.duration) apply_script_name(e.name, pad);
    }
}

void InputState::rumble(uint32_t port, uint16_t left, uint16_t right) {
    std::lock_guard lock(mutex_);
    if (!controls_.vibration || port > 3) return;
    for (int i = 0; i < kSlots; ++i) {
        if (slots_[i].gamepad != nullptr && static_cast<uint32_t>(i + port_offset()) == port) {
            SDL_GameControllerRumble(slots_[i].gamepad, left, right, kRumbleMs);
        }
    }
}

}  // namespace zr4rt::input
