// Vertex programs of 8, 32 and 136 seeded random instructions: GLSL translation (microseconds per
// program) and compilation to SPIR-V with the runtime's options (milliseconds per shader).
#include <benchmark/benchmark.h>

#include <random>

#include "vsh_programs.hpp"
#include "zr4rt/gpu_vsh.hpp"
#include "zr4test/shader/compile.hpp"

namespace {

// The seed is length times 7919, so each length gets its own fixed program on every run; for
// example, 136 gives seed 1076984.
std::vector<uint32_t> program(size_t length) {
    std::mt19937 rng(uint32_t(length) * 7919u);
    return zr4test::vsh::store(zr4test::vsh::random_instructions(rng, length));
}

// Passing &hash makes the hash part of the timed work. The text buffer is reused across
// iterations, and the counter reports its size after the last one.
void BM_TranslateVertexProgram(benchmark::State& state) {
    const auto words = program(size_t(state.range(0)));
    std::string text;
    uint64_t hash = 0;
    for (auto _ : state) {
        zr4rt::gpu::translate_vertex_program(text, words.data(), 0, &hash);
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["text_bytes"] = double(text.size());
}
BENCHMARK(BM_TranslateVertexProgram)->Arg(8)->Arg(32)->Arg(136)->Unit(benchmark::kMicrosecond);

// The program is translated once with no hash output, so the loop times only the compilation to
// SPIR-V.
void BM_CompileVertexShader(benchmark::State& state) {
    const auto words = program(size_t(state.range(0)));
    std::string text;
    zr4rt::gpu::translate_vertex_program(text, words.data(), 0, nullptr);
    for (auto _ : state) {
        auto compiled = zr4test::shader::compile(text, zr4test::shader::Stage::vertex);
        if (!compiled.ok) state.SkipWithError(compiled.error.c_str());
        benchmark::DoNotOptimize(compiled.spirv.data());
    }
}
BENCHMARK(BM_CompileVertexShader)->Arg(8)->Arg(32)->Arg(136)->Unit(benchmark::kMillisecond);

}  // namespace
