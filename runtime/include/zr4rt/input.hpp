// Controllers: host gamepads, the keyboard and the mouse turned into console pad states for ports 0-3.
// The display's event loop starts it (init), feeds it every window-system event (pump) and has it read
// the gamepads (refresh); the game's controller handlers read the ports (get, connected) and drive the
// motors (rumble) from guest threads. Without a window init never runs and every port reads as empty.
#pragma once

#include <cstddef>
#include <cstdint>

union SDL_Event;

namespace zr4rt::input {

// One console pad as the game sees it (copied byte for byte into guest memory, little-endian).
struct Pad {
    uint16_t buttons;   // bit 0 d-pad up, 1 down, 2 left, 3 right, 4 start, 5 back, 6 left stick, 7 right stick
    uint8_t analog[8];  // A, B, X, Y, black, white, left trigger, right trigger: 0 released .. 255 pressed
    int16_t lx, ly;     // left stick, +y is up
    int16_t rx, ry;     // right stick, +y is up
};
static_assert(sizeof(Pad) == 18);
static_assert(offsetof(Pad, analog) == 2 && offsetof(Pad, lx) == 10 && offsetof(Pad, rx) == 14);

// Pad.buttons bits and Pad.analog indices.
enum PadButton : uint16_t {
    kDpadUp = 1u << 0,
    kDpadDown = 1u << 1,
    kDpadLeft = 1u << 2,
    kDpadRight = 1u << 3,
    kStart = 1u << 4,
    kBack = 1u << 5,
    kLeftStickClick = 1u << 6,
    kRightStickClick = 1u << 7,
};
enum PadAnalog : int { kA, kB, kX, kY, kBlack, kWhite, kLeftTrigger, kRightTrigger };

// A key binding: the kind in the low 32 bits, its code in the high 32 bits.
using Binding = uint64_t;
enum BindingKind : uint32_t {
    kUnbound = 0,
    kKey = 1,        // code: SDL scancode
    kMouseButton = 2,  // code: 1 left, 2 middle, 3 right, 4 X1, 5 X2
    kWheelUp = 3,
    kWheelDown = 4,
};
constexpr Binding make_binding(uint32_t kind, uint32_t code) { return (uint64_t{code} << 32) | kind; }
constexpr uint32_t binding_kind(Binding binding) { return static_cast<uint32_t>(binding); }
constexpr uint32_t binding_code(Binding binding) { return static_cast<uint32_t>(binding >> 32); }

// Reads the controls settings and opens the gamepads already connected. Once, on the main thread, after
// the window exists.
void init();
// Updates the input state from one event of the main thread's event loop (any event; most are ignored).
void pump(const SDL_Event& event);
// Reads the open gamepads' buttons and axes. Main thread; cheap enough to run after every event.
void refresh();

// Bit p set when port p has a pad: 0 before init, afterwards bit 0 always (keyboard and mouse).
uint32_t connected();
// Fills *pad with the state of `port` and says whether a pad is there; false (pad untouched) for a port
// above 3 or before init. Reading port 0 consumes the mouse motion and wheel notches gathered so far.
bool get(uint32_t port, Pad* pad);
// Runs the motors of the gamepad on `port` for one second (the game renews it to keep them running).
void rumble(uint32_t port, uint16_t left, uint16_t right);
// "W", "Left Ctrl", "Mouse Left", "Wheel Up" and so on; null, empty or unknown texts are kUnbound.
Binding parse_binding(const char* text);

}  // namespace zr4rt::input
