// Time and pool exports through the kernel dispatcher, next to a plain kernel call whose handler does
// nothing but add its two arguments. Every call goes in as generated code makes it: arguments and the
// return address on the guest stack, then the dispatcher with the export's ordinal.
#include <benchmark/benchmark.h>

#include <cstring>
#include <initializer_list>

#include "zr4rt/kernel.hpp"
#include "zr4test/kernel_world.hpp"

namespace {

uint64_t add_two(GuestContext&, const zr4rt::KArgs& a) { return uint64_t{a.arg(0)} + a.arg(1); }

struct Caller {
    Caller() {
        kworld::init_runtime();
        stack = kworld::galloc(0x1000) + 0x800;
    }
    uint32_t ordinal(const char* name) { return zr4rt::kernel::find_export(name)->ordinal; }
    uint64_t call(uint32_t ordinal, std::initializer_list<uint32_t> args) {
        ctx.r[ESP] = stack;
        M32(stack) = 0x00011000;
        uint32_t at = stack + 4;
        for (uint32_t a : args) {
            M32(at) = a;
            at += 4;
        }
        zr4rt::kernel::dispatch(ctx, ordinal);
        return uint64_t(ctx.r[EDX]) << 32 | ctx.r[EAX];
    }
    alignas(16) GuestContext ctx{};
    uint32_t stack = 0;
};

void BM_PlainKernelCall(benchmark::State& state) {
    Caller c;
    zr4rt::kernel::register_handler("RtlZeroMemory", &add_two, true);
    const uint32_t ordinal = c.ordinal("RtlZeroMemory");
    for (auto _ : state) benchmark::DoNotOptimize(c.call(ordinal, {5, 6}));
}
BENCHMARK(BM_PlainKernelCall);

void BM_KeQueryPerformanceCounter(benchmark::State& state) {
    Caller c;
    const uint32_t ordinal = c.ordinal("KeQueryPerformanceCounter");
    for (auto _ : state) benchmark::DoNotOptimize(c.call(ordinal, {}));
}
BENCHMARK(BM_KeQueryPerformanceCounter);

void BM_PoolAllocateFreePair(benchmark::State& state) {
    Caller c;
    const uint32_t allocate = c.ordinal("ExAllocatePoolWithTag"), free = c.ordinal("ExFreePool");
    const uint32_t size = uint32_t(state.range(0));
    for (auto _ : state) {
        const uint32_t block = uint32_t(c.call(allocate, {size, 0x6E6F4E}));
        c.call(free, {block});
    }
}
BENCHMARK(BM_PoolAllocateFreePair)->Arg(64)->Arg(2048);

}  // namespace
