// The runtime's one input state behind the zr4rt::input entry points. It is created on first use and
// never destroyed: guest threads may still read the ports while the process ends. Its port-0 read clock
// starts at 0, the moment the library loaded, whenever the object itself is built.
#include "input/input_state.hpp"
#include "sched/clock.hpp"

namespace zr4rt::input {
namespace {

InputState& state() {
    static InputState* const instance = new InputState(&clock::mono_ns);
    return *instance;
}

}  // namespace

void init() { state().init(); }
void pump(const SDL_Event& event) { state().pump(event); }
void refresh() { state().refresh(); }
uint32_t connected() { return state().connected(); }
bool get(uint32_t port, Pad* pad) { return state().get(port, pad); }
void rumble(uint32_t port, uint16_t left, uint16_t right) { state().rumble(port, left, right); }

}  // namespace zr4rt::input
