// A guest thread's view for kernel-call tests: a real guest memory window, a stack in guest RAM and the
// call sequence that generated code performs before it enters the dispatcher.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "zr4rt/guest.h"
#include "zr4rt/kernel.hpp"
#include "zr4rt/mem.hpp"

namespace kerneltest {

inline constexpr uint32_t kRamBytes = 64u << 20;
// Top of the test stack: high in RAM, far from anything an allocator hands out first.
inline constexpr uint32_t kStackTop = zr4rt::mem::kRamView + kRamBytes - 0x1000;

inline void ensure_guest_memory() { zr4rt::mem::init(kRamBytes); }

inline uint32_t guest_u32(uint32_t address) {
    uint32_t v;
    std::memcpy(&v, zr4_mem + address, 4);
    return v;
}
inline void set_guest_u32(uint32_t address, uint32_t v) { std::memcpy(zr4_mem + address, &v, 4); }

inline void push(GuestContext& ctx, uint32_t value) {
    ctx.r[ESP] -= 4;
    set_guest_u32(ctx.r[ESP], value);
}

// What a guest caller does before `call [thunk]`: stack arguments pushed right to left, register
// arguments in ECX and EDX for fastcall, then the return address. Returns ESP as it was before the pushes.
inline uint32_t guest_call(GuestContext& ctx, const zr4rt::kernel::ExportRow& row, const std::vector<uint32_t>& args,
                           uint32_t return_address) {
    const uint32_t before = ctx.r[ESP];
    size_t first_on_stack = 0;
    if (row.convention == zr4rt::kernel::kFastcall) {
        if (args.size() > 0) ctx.r[ECX] = args[0];
        if (args.size() > 1) ctx.r[EDX] = args[1];
        first_on_stack = 2;
    }
    for (size_t i = args.size(); i > first_on_stack; --i) push(ctx, args[i - 1]);
    push(ctx, return_address);
    return before;
}

// Arguments that differ from each other and from anything else on the stack.
inline std::vector<uint32_t> distinct_args(uint32_t ordinal, uint32_t count) {
    std::vector<uint32_t> args;
    for (uint32_t i = 0; i < count; ++i) args.push_back(0xA0000000u | (ordinal << 8) | i);
    return args;
}

}  // namespace kerneltest
