// SDL's virtual game controllers standing in for real pads, for the tests of the input state and of the
// controller handlers: a pad with every button and axis whose rumble lands in a record of its motors.
#pragma once

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace zr4test {

struct PadMotors {
    int calls = 0;
    uint16_t low = 0, high = 0;
};

// Attaches a virtual controller (its rumble recorded in `motors` when given) and opens it.
inline SDL_Joystick* attach_virtual_pad(const char* name, PadMotors* motors = nullptr) {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.name = name;
    desc.userdata = motors;
    desc.Rumble = [](void* userdata, Uint16 low, Uint16 high) -> int {
        if (auto* m = static_cast<PadMotors*>(userdata)) {
            ++m->calls;
            m->low = low;
            m->high = high;
        }
        return 0;
    };
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    EXPECT_GE(index, 0) << SDL_GetError();
    SDL_Joystick* joystick = SDL_JoystickOpen(index);
    EXPECT_NE(joystick, nullptr) << SDL_GetError();
    return joystick;
}

// Closes the pad and unplugs its virtual device.
inline void detach_virtual_pad(SDL_Joystick* joystick) {
    const SDL_JoystickID id = SDL_JoystickInstanceID(joystick);
    SDL_JoystickClose(joystick);
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
        if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
}

}  // namespace zr4test
