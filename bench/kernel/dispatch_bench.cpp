// One kernel call with statistics and trace off: the table check, the floating-point frame around the
// handler, the stack pop and the return. Compared with a direct call of the same handler.
#include <benchmark/benchmark.h>

#include <cstring>

#include "zr4rt/kernel.hpp"
#include "zr4rt/mem.hpp"

namespace {

constexpr uint32_t kStack = zr4rt::mem::kRamView + 0x00800000;

uint64_t add_two(GuestContext&, const zr4rt::KArgs& a) { return uint64_t{a.arg(0)} + a.arg(1); }

void prepare(GuestContext& ctx) {
    zr4rt::mem::init(64u << 20);
    ctx.r[ESP] = kStack;
    ctx.fcw = 0x27F;
    const uint32_t frame[3] = {0x00011000, 5, 6};  // return address, two stdcall arguments
    std::memcpy(zr4_mem + kStack, frame, sizeof frame);
}

void BM_KernelCall(benchmark::State& state) {
    zr4rt::kernel::register_handler("RtlZeroMemory", &add_two, true);
    const uint32_t ordinal = zr4rt::kernel::find_export("RtlZeroMemory")->ordinal;
    alignas(16) GuestContext ctx{};
    prepare(ctx);
    for (auto _ : state) {
        ctx.r[ESP] = kStack;
        zr4rt::kernel::dispatch(ctx, ordinal);
        benchmark::DoNotOptimize(ctx.r[EAX]);
    }
}
BENCHMARK(BM_KernelCall);

void BM_DirectHandlerCall(benchmark::State& state) {
    alignas(16) GuestContext ctx{};
    prepare(ctx);
    zr4rt::KArgs args{0, 0, kStack + 4, zr4rt::kernel::kStdcall};
    for (auto _ : state) benchmark::DoNotOptimize(add_two(ctx, args));
}
BENCHMARK(BM_DirectHandlerCall);

}  // namespace
