// Game-function handlers: one call through zr4_hle (registry lookup, floating-point frame, the handler,
// the stdcall return), and canvas flushes on a 16:9 view.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "hle/hle_internal.hpp"
#include "zr4rt/guest.h"
#include "zr4rt/hle.hpp"
#include "zr4test/kernel_world.hpp"

namespace {

void put32(uint32_t a, uint32_t v) { std::memcpy(zr4_mem + a, &v, 4); }
void putf(uint32_t a, float v) { std::memcpy(zr4_mem + a, &v, 4); }

// A replacement that pops nothing: the call costs what the framework costs.
void BM_HandlerCall(benchmark::State& state) {
    kworld::init_runtime();
    const uint32_t stack = kworld::galloc(64) + 32;
    GuestContext ctx{};
    for (auto _ : state) {
        ctx.r[4] = stack;
        put32(stack, 0x1000);
        zr4_hle(&ctx, 0x11000, "XInputClose");
        benchmark::DoNotOptimize(ctx.r[0]);
    }
}
BENCHMARK(BM_HandlerCall);

// A flush list of `quads` HUD quads in batches of 64 quads, on a canvas widened to 16:9.
struct Flush {
    uint32_t list = 0, vertices = 0;
    std::vector<float> original;
    explicit Flush(int quads) {
        const double aspect = 16.0 / 9.0;
        const int batches = (quads + 63) / 64;
        list = kworld::galloc(128);
        const uint32_t array = kworld::galloc(64 * batches);
        vertices = kworld::galloc(24 * 4 * quads);
        put32(list + 12, array);
        put32(list + 16, batches);
        putf(list + 96, float(2.0 / float(aspect * 480.0)));
        for (int b = 0; b < batches; ++b) {
            const int n = std::min(64, quads - 64 * b);
            put32(array + 64 * b + 12, vertices + 24 * 4 * 64 * b);
            put32(array + 64 * b + 16, 4 * n);
        }
        // Small icons and text on a grid over the whole 640 x 480 canvas.
        for (int q = 0; q < quads; ++q) {
            const float x0 = float((q * 37) % 620), y0 = float((q * 23) % 460);
            const float xy[4][2] = {{x0, y0}, {x0 + 12, y0}, {x0 + 12, y0 + 14}, {x0, y0 + 14}};
            for (int v = 0; v < 4; ++v) {
                putf(vertices + 24 * (4 * q + v), xy[v][0]);
                putf(vertices + 24 * (4 * q + v) + 4, xy[v][1]);
            }
        }
        original.resize(size_t(quads) * 4 * 6);
        std::memcpy(original.data(), zr4_mem + vertices, original.size() * 4);
    }
    void restore() { std::memcpy(zr4_mem + vertices, original.data(), original.size() * 4); }
};

void BM_CanvasFlush(benchmark::State& state) {
    kworld::init_runtime();
    Flush flush(int(state.range(0)));
    int64_t now = 100000;
    for (auto _ : state) {
        state.PauseTiming();
        flush.restore();
        state.ResumeTiming();
        // The menus' call site: every quad is collected and grouped.
        zr4rt::hle::canvas_flush(0x0009A173, flush.list, 16.0 / 9.0, now += 1000);
    }
    state.counters["quads"] = double(state.range(0));
}
BENCHMARK(BM_CanvasFlush)->Arg(300)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
