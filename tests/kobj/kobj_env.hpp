// The world the kernel object tests run in: guest memory, the kernel and thread allocators, the
// OBJECT_TYPE data exports placed, and a function table of guest functions written the way the
// recompiler writes them (f_<address> over the guest context, kernel calls through zr4_kernel_call).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "zr4rt/guest.h"
#include "zr4rt/mem.hpp"

namespace zr4rt {
struct GuestThread;
}

namespace kobjtest {

// Brings the runtime up once per process (idempotent).
void init_runtime();
// Guest RAM for test data, zeroed, from a bump allocator (never freed).
uint32_t galloc(uint32_t size, uint32_t align = 16);
zr4rt::mem::PhysAlloc& phys();

// Adds a guest function to the table that init_runtime installs; use from static initialisers.
struct GuestFunction {
    GuestFunction(uint32_t address, void (*fn)(GuestContext*));
};

// Guest-side helpers for the generated-style functions.
inline void push(GuestContext* ctx, uint32_t value) {
    ctx->r[ESP] -= 4;
    M32(ctx->r[ESP]) = value;
}
// ret n: pops the return address into eip and n bytes of arguments.
inline void guest_ret(GuestContext* ctx, uint32_t pop_bytes) {
    ctx->eip = M32(ctx->r[ESP]);
    ctx->r[ESP] += 4 + pop_bytes;
}
// Stack argument i of a stdcall function at its entry.
inline uint32_t stack_arg(GuestContext* ctx, uint32_t i) { return M32(ctx->r[ESP] + 4 + 4 * i); }

// A call of a kernel export by name as generated code makes it: arguments pushed last to first, the
// return address pushed, then zr4_kernel_call. Returns EAX; stops the process if the call came back
// anywhere but the return address.
uint32_t kcall(GuestContext* ctx, const char* name, std::initializer_list<uint32_t> args);

// A guest context for a host thread (no KPCR) with its own guest stack, to call exports from test code.
struct HostCaller {
    HostCaller();
    uint32_t call(const char* name, std::initializer_list<uint32_t> args) { return kcall(&ctx, name, args); }
    GuestContext ctx{};
};

// Starts a guest thread at a start routine from the table with the start context; null on failure.
zr4rt::GuestThread* start_guest(uint32_t start_routine, uint32_t start_context, uint32_t stack = 0x10000);
// Waits for the thread's end, at most the given milliseconds; false if it did not end.
bool join_guest(zr4rt::GuestThread* t, int64_t timeout_ms = 20000);
uint32_t kthread_of(zr4rt::GuestThread* t);

// Writes an OBJECT_ATTRIBUTES with a name (ANSI_STRING) into guest memory; returns its address.
uint32_t object_attributes(const std::string& name);

// Status codes the tests compare against.
inline constexpr uint32_t kTimeout = 0x102;
inline constexpr uint32_t kUserApc = 0xC0;
inline constexpr uint32_t kInvalidHandle = 0xC0000008u;
inline constexpr uint32_t kTypeMismatch = 0xC0000024u;

}  // namespace kobjtest
