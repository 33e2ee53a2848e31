// Controller handlers in place of the console's controller driver: open, close, state and feedback on
// the runtime's pads, and the hot-plug poll that keeps the game's port words current.
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "hle/hle_internal.hpp"
#include "zr4rt/dispatcher.hpp"
#include "zr4rt/hle.hpp"
#include "zr4rt/input.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/objects.hpp"

namespace zr4rt::hle {
namespace {

constexpr uint32_t kHandleBase = 0x7E5A0000u;
constexpr uint32_t kNotConnected = 1167;
constexpr uint32_t kIoPending = 997;
// The game's gamepad device-type record, and the word after it that collects changed ports.
constexpr uint32_t kDeviceTypeRecord = 0x003947DCu;
constexpr uint32_t kChangedPorts = 0x003947E0u;

bool valid_handle(uint32_t handle) { return (handle & 0xFFFFFFFCu) == kHandleBase; }

uint32_t stack_arg(const GuestContext& ctx, uint32_t k) {
    uint32_t v = 0;
    read32(uint64_t{ctx.r[4]} + 4u * k, v);
    return v;
}

void xinput_open(GuestContext& ctx, unsigned) {
    const uint32_t type = stack_arg(ctx, 1), port = stack_arg(ctx, 2);
    uint32_t handle = 0;
    if (type == kDeviceTypeRecord && port <= 3 && ((input::connected() >> port) & 1)) handle = kHandleBase + port;
    log("input: XInputOpen(type 0x%08x, port %u) -> 0x%08x", type, port, handle);
    hle_return(ctx, handle, 16);
}

void xinput_close(GuestContext& ctx, unsigned) { hle_return(ctx, 0, 4); }

// Touched only by guest threads under the execution token.
uint32_t g_polls = 0;
uint32_t g_packets[4] = {};
input::Pad g_last[4] = {};

bool input_log_on() {
    static const bool on = std::getenv("ZR4_INPUT_LOG") != nullptr;
    return on;
}

void xinput_get_state(GuestContext& ctx, unsigned) {
    const uint32_t handle = stack_arg(ctx, 1), state = stack_arg(ctx, 2);
    if (!valid_handle(handle)) return hle_return(ctx, kNotConnected, 8);
    const uint32_t port = handle & 3;
    input::Pad pad{};
    if (!input::get(port, &pad)) return hle_return(ctx, kNotConnected, 8);
    ++g_polls;
    if (std::memcmp(&pad, &g_last[port], sizeof pad) != 0) {
        g_last[port] = pad;
        ++g_packets[port];
        if (input_log_on())
            log("input: port %u packet %u (poll %u): buttons %04x A %u X %u LT %u RT %u lx %d ly %d rx %d ry %d", port,
                g_packets[port], g_polls, pad.buttons, pad.analog[input::kA], pad.analog[input::kX],
                pad.analog[input::kLeftTrigger], pad.analog[input::kRightTrigger], pad.lx, pad.ly, pad.rx, pad.ry);
    }
    if (in_window(state, 4 + sizeof pad)) {
        std::memcpy(zr4_mem + state, &g_packets[port], 4);
        std::memcpy(zr4_mem + state + 4, &pad, sizeof pad);
    }
    hle_return(ctx, 0, 8);
}

void xinput_set_state(GuestContext& ctx, unsigned) {
    const uint32_t handle = stack_arg(ctx, 1), feedback = stack_arg(ctx, 2);
    if (!valid_handle(handle)) return hle_return(ctx, kNotConnected, 8);
    if (in_window(feedback, 70)) {
        uint16_t left, right;
        std::memcpy(&left, zr4_mem + feedback + 66, 2);
        std::memcpy(&right, zr4_mem + feedback + 68, 2);
        input::rumble(handle & 3, left, right);
        write32(feedback, 0);
        uint32_t event = 0;
        read32(feedback + 4, event);
        if (event != 0) {
            uint32_t object = 0;
            uint8_t type_index = 0xFF;
            if (kernel::reference_by_handle(event, 0, &object, &type_index) == 0) {
                if (type_index == 0) kernel::signal_object(object);
                kernel::ob_dereference(object);
            }
        }
    }
    hle_return(ctx, kIoPending, 8);
}

[[maybe_unused]] const bool g_registered = [] {
    register_handler("XInputOpen", &xinput_open);
    register_handler("XInputClose", &xinput_close);
    register_handler("XInputGetState", &xinput_get_state);
    register_handler("XInputSetState", &xinput_set_state);
    return true;
}();

int64_t g_next_poll_ns = 0;

}  // namespace

void poll_gamepad_ports() {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
    if (now < g_next_poll_ns) return;
    g_next_poll_ns = now + 16000000;
    // Programs other than the game need not map its port words at all. They are reached through the mirror
    // of their physical bytes, as the game may have made its own mapping of the page read-only or no-access.
    const uint32_t phys = mem::translate(kDeviceTypeRecord);
    if (phys == mem::kNoPage || mem::translate(kChangedPorts + 3) != phys + 7 || uint64_t(phys) + 8 > mem::ram_size())
        return;
    const uint32_t record = mem::kRamMirror + phys, changed_ports = record + (kChangedPorts - kDeviceTypeRecord);
    const uint32_t m = input::connected();
    uint32_t old = 0, changed = 0;
    read32(record, old);
    if (m == old) return;
    read32(changed_ports, changed);
    write32(changed_ports, changed | (m ^ old));
    write32(record, m);
    log("input: gamepad ports now 0x%x", m);
}

}  // namespace zr4rt::hle
