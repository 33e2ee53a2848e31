// What the event loop and the game pay for input, with four virtual game controllers attached:
//   refresh        read every pad's buttons and axes (the loop may run it after every 4 ms of events)
//   get_port0      the game's port-0 read: pad state plus keyboard, mouse and wheel merge
//   get_port3      a plain gamepad port
//   pump_motion    one mouse-motion event handed to the input state
// Run by hand: SDL_VIDEODRIVER=dummy bench_input
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>
#include <stdlib.h>

#include <cstdio>

#include "zr4rt/input.hpp"

namespace {

void attach_pads() {
    for (int i = 0; i < 4; ++i) {
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.name = "Bench Pad";
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        SDL_Joystick* j = SDL_JoystickOpen(index);
        // Sticks off centre, so the shaping runs its full path.
        SDL_JoystickSetVirtualAxis(j, SDL_CONTROLLER_AXIS_LEFTX, 20000);
        SDL_JoystickSetVirtualAxis(j, SDL_CONTROLLER_AXIS_RIGHTY, -12000);
        SDL_JoystickSetVirtualButton(j, SDL_CONTROLLER_BUTTON_A, SDL_PRESSED);
    }
    SDL_PumpEvents();
}

void refresh(benchmark::State& state) {
    for (auto _ : state) zr4rt::input::refresh();
}
BENCHMARK(refresh);

void get_port0(benchmark::State& state) {
    zr4rt::input::Pad pad;
    for (auto _ : state) {
        zr4rt::input::get(0, &pad);
        benchmark::DoNotOptimize(pad);
    }
}
BENCHMARK(get_port0);

void get_port3(benchmark::State& state) {
    zr4rt::input::Pad pad;
    for (auto _ : state) {
        zr4rt::input::get(3, &pad);
        benchmark::DoNotOptimize(pad);
    }
}
BENCHMARK(get_port3);

void pump_motion(benchmark::State& state) {
    SDL_Event event{};
    event.type = SDL_MOUSEMOTION;
    event.motion.xrel = 1;
    for (auto _ : state) zr4rt::input::pump(event);
}
BENCHMARK(pump_motion);

}  // namespace

int main(int argc, char** argv) {
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
        std::fprintf(stderr, "SDL: %s\n", SDL_GetError());
        return 1;
    }
    attach_pads();
    zr4rt::input::init();
    if (zr4rt::input::connected() != 0b1111) {
        std::fprintf(stderr, "expected four pads, mask %#x\n", zr4rt::input::connected());
        return 1;
    }
    zr4rt::input::refresh();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
