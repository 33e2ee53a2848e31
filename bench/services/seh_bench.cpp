// Guest exception dispatch per round trip, next to a plain kernel call: a raise that the first handler
// continues, and a raise caught by a guarded function's handler through RtlUnwind and an exception
// landing. Games throw rarely; these only guard against a pathological cost.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <initializer_list>
#include <iterator>

#include "guest/landing.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4test/kernel_world.hpp"

using namespace kworld;

namespace {

uint64_t add_two(GuestContext&, const zr4rt::KArgs& a) { return uint64_t{a.arg(0)} + a.arg(1); }

uint32_t g_record = 0;
uint32_t g_raise = 0, g_unwind = 0, g_plain = 0;

// A kernel call as generated code makes it, by ordinal (no name lookup in the measured path).
uint32_t call(GuestContext* ctx, uint32_t ordinal, std::initializer_list<uint32_t> args) {
    for (auto it = std::rbegin(args); it != std::rend(args); ++it) push(ctx, *it);
    push(ctx, 0x00011000);
    zr4_kernel_call(ctx, ordinal);
    return ctx->r[EAX];
}

uint32_t link_frame(GuestContext* ctx, uint32_t handler) {
    push(ctx, handler);
    push(ctx, M32(ctx->fs_base));
    M32(ctx->fs_base) = ctx->r[ESP];
    return ctx->r[ESP];
}

// Handler that continues execution: cdecl, returns 0.
void f_00050000(GuestContext* ctx) {
    ctx->r[EAX] = 0;
    guest_ret(ctx, 0);
}

// Guarded function with the continuation 0x50140; its handler at 0x50180 unwinds and jumps there.
void f_00050200(GuestContext* ctx);
void f_00050100(GuestContext* ctx) {
    ZR4Landing landing;
    zr4_land_push(ctx, &landing);
    if (setjmp(landing.jb) != 0) {
        zr4_land_resume(ctx, &landing);
        return;
    }
    push(ctx, ctx->r[EBP]);
    ctx->r[EBP] = ctx->r[ESP];
    link_frame(ctx, 0x50180);
    push(ctx, 0x00051000);
    f_00050200(ctx);
}
void f_00050140(GuestContext* ctx) {
    M32(ctx->fs_base) = M32(ctx->r[EBP] - 8);
    ctx->r[ESP] = ctx->r[EBP];
    ctx->r[EBP] = M32(ctx->r[ESP]);
    ctx->r[ESP] += 4;
    guest_ret(ctx, 0);
}
void f_00050180(GuestContext* ctx) {
    const uint32_t record = stack_arg(ctx, 0), frame = stack_arg(ctx, 1);
    if ((M32(record + 4) & 6) != 0) {
        ctx->r[EAX] = 1;
        guest_ret(ctx, 0);
        return;
    }
    call(ctx, g_unwind, {frame, 0, record, 0});
    ctx->r[EBP] = frame + 8;
    ctx->r[ESP] = frame;
    zr4_jump_indirect(ctx, 0x50140);
}
void f_00050200(GuestContext* ctx) {
    M32(g_record) = 0xE06D7363;
    M32(g_record + 4) = 1;
    call(ctx, g_raise, {g_record});
}

const GuestFunction r0(0x50000, f_00050000), r1(0x50100, f_00050100), r2(0x50140, f_00050140),
    r3(0x50180, f_00050180), r4(0x50200, f_00050200);

// A runtime caller with a guest stack and a chain head of its own.
struct Caller {
    Caller() {
        init_runtime();
        const uint32_t stack = galloc(0x10000);
        top = stack + 0x10000 - 64;
        ctx.fs_base = galloc(16);
        M32(ctx.fs_base) = 0xFFFFFFFF;
        if (g_record == 0) g_record = galloc(80);
        g_raise = zr4rt::kernel::find_export("RtlRaiseException")->ordinal;
        g_unwind = zr4rt::kernel::find_export("RtlUnwind")->ordinal;
        g_plain = zr4rt::kernel::find_export("RtlZeroMemory")->ordinal;
    }
    alignas(16) GuestContext ctx{};
    uint32_t top = 0;
};

void BM_PlainKernelCall(benchmark::State& state) {
    Caller c;
    zr4rt::kernel::register_handler("RtlZeroMemory", &add_two, true);
    for (auto _ : state) {
        c.ctx.r[ESP] = c.top;
        benchmark::DoNotOptimize(call(&c.ctx, g_plain, {5, 6}));
    }
}
BENCHMARK(BM_PlainKernelCall);

void BM_RaiseContinuedByTheFirstHandler(benchmark::State& state) {
    Caller c;
    c.ctx.r[ESP] = c.top;
    link_frame(&c.ctx, 0x50000);
    const uint32_t esp = c.ctx.r[ESP];
    for (auto _ : state) {
        c.ctx.r[ESP] = esp;
        M32(g_record) = 0xE0001234;
        M32(g_record + 4) = 0;
        benchmark::DoNotOptimize(call(&c.ctx, g_raise, {g_record}));
    }
}
BENCHMARK(BM_RaiseContinuedByTheFirstHandler);

void BM_RaiseCaughtThroughUnwindAndALanding(benchmark::State& state) {
    static const uint32_t continuations[] = {0x50140};
    zr4rt::eh::set_continuations(continuations, 1);
    Caller c;
    for (auto _ : state) {
        c.ctx.r[ESP] = c.top;
        push(&c.ctx, 0x00052000);
        f_00050100(&c.ctx);
        if (c.ctx.eip != 0x00052000 || M32(c.ctx.fs_base) != 0xFFFFFFFF) state.SkipWithError("not caught");
    }
    zr4rt::eh::set_continuations(nullptr, 0);
}
BENCHMARK(BM_RaiseCaughtThroughUnwindAndALanding);

}  // namespace
