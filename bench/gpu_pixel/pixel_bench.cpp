// The pixel shader key and the PS block run on every draw; translation and compile run once per new key.
// Keys: a plain textured draw (one stage, one combiner stage), and a busy one (four stages with
// dependent reads, eight combiner stages, fog and the alpha test).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "zr4rt/gpu_pixel.hpp"
#include "zr4test/shader/compile.hpp"

using namespace zr4rt::gpu;

namespace {

// Fills every method_data word from an mt19937 seeded 2 for busy and 1 for plain, so each run
// starts from the same state; only the offsets written below are fixed.
std::unique_ptr<MethodShadow> shadow(bool busy) {
    auto s = std::make_unique<MethodShadow>();
    std::mt19937 rng(busy ? 2 : 1);
    for (auto& w : s->method_data) w = rng();
    // Offsets are byte offsets, so set(0x1E70, v) writes method_data[0x79C].
    auto set = [&](uint32_t offset, uint32_t value) { s->method_data[offset / 4] = value; };
    if (busy) {
        set(0x1E60, 0x1108);
        set(0x1E70, 1 | 6 << 5 | 11 << 10 | 12 << 15);
        set(0x0300, 1);
        set(0x033C, 0x204);
        set(0x02A4, 1);
        set(0x029C, 0x804);
    } else {
        set(0x1E60, 1);
        set(0x1E70, 1);
        set(0x0300, 0);
        set(0x02A4, 0);
        // Writes the same value at four offsets 64 bytes apart: 0x1B14, 0x1B54, 0x1B94 and 0x1BD4.
        for (uint32_t s2 = 0; s2 < 4; ++s2) set(0x1B14 + 64 * s2, 0x01012000);
    }
    return s;
}

// These per-stage tables go to the key and constant builders beside the shadow; kPlain and kBusy
// are picked to match the shadow's busy flag.
const uint8_t kPlain[4] = {1, 0, 0, 0};
const uint8_t kBusy[4] = {1, 2, 3, 3};
const uint32_t kWidths[4] = {256, 640, 64, 64};
const uint32_t kHeights[4] = {256, 480, 64, 64};

// The key and block live outside the loop and are rebuilt in place each iteration. DoNotOptimize
// on the hash and the block's address keeps the compiler from dropping the work.
void BM_KeyAndBlockPerDraw(benchmark::State& state) {
    const bool busy = state.range(0) != 0;
    const auto s = shadow(busy);
    PixelShaderKey key;
    PixelShaderConstants block;
    for (auto _ : state) {
        build_pixel_shader_key(key, *s, busy ? kBusy : kPlain);
        const uint64_t hash = hash_pixel_shader_key(key);
        fill_pixel_shader_constants(*s, busy ? kBusy : kPlain, kWidths, kHeights, block);
        benchmark::DoNotOptimize(hash);
        benchmark::DoNotOptimize(&block);
    }
}
// Argument 0 runs the plain shadow and argument 1 the busy one.
BENCHMARK(BM_KeyAndBlockPerDraw)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

// The key is built once, so each iteration times only the translation and compilation of the same
// key. A failed compile skips the run with the compiler's error instead of reporting a time.
void BM_TranslateAndCompileNewKey(benchmark::State& state) {
    const bool busy = state.range(0) != 0;
    const auto s = shadow(busy);
    PixelShaderKey key;
    build_pixel_shader_key(key, *s, busy ? kBusy : kPlain);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = translate_pixel_shader(key);
        auto compiled = zr4test::shader::compile(text, zr4test::shader::Stage::fragment);
        if (!compiled.ok) state.SkipWithError(compiled.error.c_str());
        bytes = text.size();
        benchmark::DoNotOptimize(compiled.spirv.data());
    }
    // This is the size of the last translated text, and it is the same for every iteration because
    // the key is fixed.
    state.counters["text_bytes"] = double(bytes);
}
BENCHMARK(BM_TranslateAndCompileNewKey)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Times the busy key's translation alone. Taking this from the busy result of
// BM_TranslateAndCompileNewKey leaves the compile cost.
void BM_TranslateOnly(benchmark::State& state) {
    const auto s = shadow(true);
    PixelShaderKey key;
    build_pixel_shader_key(key, *s, kBusy);
    for (auto _ : state) {
        std::string text = translate_pixel_shader(key);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_TranslateOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
