// What the handler units share: careful guest-memory access, the call tracer and the pieces of the
// wide-screen handlers that tests drive with a chosen aspect and clock.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <map>
#include <string>

#include "zr4rt/guest.h"
#include "zr4rt/hw.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/render.hpp"

namespace zr4rt::hle {

// ---- Guest memory ----
// Guest pointers come from the game as they are, but a span that would run past the top of the 4 GiB
// window would reach host memory beyond it; such a span counts as unmapped. Addresses are 64-bit sums of
// a guest pointer and an offset, so that a pointer near the top does not wrap around to page 0.
inline bool in_window(uint64_t address, uint64_t length) {
    return address + length <= (uint64_t{1} << 32);
}
inline bool read32(uint64_t address, uint32_t& value) {
    if (!in_window(address, 4)) return false;
    std::memcpy(&value, zr4_mem + address, 4);
    return true;
}
inline bool write32(uint64_t address, uint32_t value) {
    if (!in_window(address, 4)) return false;
    std::memcpy(zr4_mem + address, &value, 4);
    return true;
}
inline bool readf(uint64_t address, float& value) {
    if (!in_window(address, 4)) return false;
    std::memcpy(&value, zr4_mem + address, 4);
    return true;
}
inline bool writef(uint64_t address, float value) {
    if (!in_window(address, 4)) return false;
    std::memcpy(zr4_mem + address, &value, 4);
    return true;
}
// True when every page of [address, address + length) maps RAM that may be read (a fixed game address in a
// program that is not the game may well map nothing, and the game may take access away from a page).
bool pages_map_ram(uint32_t address, uint32_t length);
// True when [address, address + length) lies in the RAM view 0x80000000 .. 0x80000000 + RAM size.
bool in_ram_view(uint32_t address, uint64_t length);

// ---- Call tracer ----
class Tracer {
public:
    using Clock = uint64_t (*)();     // nanoseconds since the library was loaded
    using Sink = void (*)(const std::string& line);
    // limit: the entry lines logged per function. The start delay (ZR4_TRACE_AFTER) and the hex switch
    // (ZR4_TRACE_HEX) are read on first use.
    Tracer(uint32_t limit, Clock clock, Sink sink) : limit_(limit), clock_(clock), sink_(sink) {}
    void enter(const GuestContext& ctx, uint32_t address);
    void leave(const GuestContext& ctx, uint32_t address);

private:
    bool started();
    uint32_t limit_;
    Clock clock_;
    Sink sink_;
    std::once_flag delay_once_, hex_once_;
    uint64_t delay_ns_ = 0;
    bool hex_ = false;
    std::mutex mutex_;
    std::map<uint32_t, uint32_t> counts_;
};
// "ZR4_TRACE_LIMIT" (strtoul, base 0), 40 when unset.
uint32_t trace_limit_from_env();

// ---- Wide-screen view and HUD ----
inline constexpr double kWideAbove = 1.3433333333333333;
void canvas_update_exit(uint32_t canvas, double aspect);
// caller: the return address at ESP; list: stack argument 1; now_ms: the steady clock in ms.
void canvas_flush(uint32_t caller, uint32_t list, double aspect, int64_t now_ms);
void projection_exit(uint32_t matrix, uint32_t args, double aspect, float fov_horizontal);
// The display's movie flag for a path the game opens: 1 true, 0 false, -1 leave it.
int movie_path_verdict(const char* lower_path);

}  // namespace zr4rt::hle

