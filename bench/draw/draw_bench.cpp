// Per-frame CPU costs of draws against the console's 16.7 ms frame at 60 fps: converting vertices into the
// vertex ring, hashing the bytes of cached textures once per frame, and the whole draw's recording with
// warm caches on lavapipe (hidden window, private Xvfb, no validation), with the mid-frame flushes per
// frame. Run by hand: bench_draw
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <filesystem>
#include <string>

#include "render/renderer.hpp"
#include "render/texture_binding.hpp"
#include "render/vertex_fetch.hpp"
#include "vsh_programs.hpp"
#include "xvfb.hpp"
#include "zr4rt/display.hpp"
#include "zr4rt/gpu_texture.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/render.hpp"

using namespace zr4rt::gpu;
using namespace zr4rt::gpu::render;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void reset(BufferRecord& r) { r.used = 0; }

double thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A 640 x 480 scene with a depth surface, the pass-through vertex program, the diffuse colour as output,
// and an indexed triangle list over `vertices` array vertices (f32 x 3 position and a packed colour, 16
// bytes apart, at physical 0x200000); stage 0 samples a 64 x 64 texture when `textured`.
void scene_shadow(MethodShadow& s, uint32_t vertices, uint32_t indices, bool textured) {
    std::memset(s.method_data, 0, sizeof s.method_data);
    std::memset(s.program, 0, sizeof s.program);
    std::memset(s.constants, 0, sizeof s.constants);
    auto m = [&](uint32_t method, uint32_t value) { s.method_data[method / 4] = value; };
    m(0x0200, 640u << 16), m(0x0204, 480u << 16), m(0x0208, 0x25), m(0x0210, 0), m(0x0214, 0x400000);
    m(0x02C0, 639u << 16), m(0x02E0, 479u << 16), m(0x1E94, 2), m(0x1EA0, 0), m(0x0358, 0x01010101);
    m(0x030C, 1), m(0x0354, 0x0203), m(0x035C, 1);
    m(0x0288, textured ? 0x08 : 0x04), m(0x028C, textured ? 0x1800 : 0x1400);
    zr4test::vsh::Instruction position;
    position.mac = 1, position.a = {0, 0x1B, 0, 2}, position.out_mask = 0xF;
    zr4test::vsh::Instruction colour = position, texcoord = position;
    colour.input = colour.out_index = 3;
    texcoord.input = texcoord.out_index = 9;
    const std::vector<uint32_t> program = zr4test::vsh::store({colour, texcoord, position});
    std::memcpy(s.program, program.data(), program.size() * 4);
    m(0x1760, 2 | 3 << 4 | 16u << 8), m(0x1720, 0x200000);
    m(0x1760 + 12, 0 | 4 << 4 | 16u << 8), m(0x1720 + 12, 0x200000 + 12);
    m(0x1760 + 36, 2 | 2 << 4 | 16u << 8), m(0x1720 + 36, 0x200000);
    if (textured) {
        m(0x1B00, 0x300000), m(0x1B04, 6u << 24 | 6u << 20 | 1u << 16 | 0x06u << 8 | 2u << 4), m(0x1B08, 0x00010101);
        m(0x1B0C, 1u << 30), m(0x1B14, 2u << 24 | 2u << 16), m(0x1E70, 1);
    }
    uint8_t* phys = zr4_mem + zr4rt::mem::kRamView;
    for (uint32_t v = 0; v < vertices; ++v) {
        const float p[3] = {float(v % 640), float((v * 7) % 480), float(v % 1000) * 1000.0f};
        std::memcpy(phys + 0x200000 + 16 * v, p, 12);
    }
    s.primitive = 5;
    s.indices.clear();
    for (uint32_t i = 0; i < indices; ++i) s.indices.push_back((i * 13) % vertices);
}

// Frames of `per_frame` draws of the shadow: CPU time of the draws alone, per draw.
void draw_frames(const char* name, MethodShadow& s, int per_frame, int frames) {
    using namespace zr4rt::gpu::render;
    Renderer& r = renderer();
    for (int i = 0; i < per_frame; ++i) draw(s);  // warm: shaders, pipeline, samplers, texture
    flip(s.method_data);
    finish_frame();
    const uint64_t flushes = r.mid_frame_flushes, skipped = r.skipped_draws;
    double cpu = 0;
    for (int f = 0; f < frames; ++f) {
        const double c0 = thread_cpu();
        for (int i = 0; i < per_frame; ++i) draw(s);
        cpu += thread_cpu() - c0;
        flip(s.method_data);
        finish_frame();
    }
    std::printf("draw (%s): %.2f us CPU per draw, %.2f ms per frame of %d draws; mid-frame flushes per frame %.2f; "
                "skipped %llu\n",
                name, cpu / (double(frames) * per_frame) * 1e6, cpu / frames * 1e3, per_frame,
                double(r.mid_frame_flushes - flushes) / frames,
                static_cast<unsigned long long>(r.skipped_draws - skipped));
}

void draw_benchmarks(bool small_only = false) {
    zr4test::Xvfb xvfb;
    if (!xvfb.ok()) return void(std::puts("draw: no Xvfb"));
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
    const std::string dir = std::filesystem::temp_directory_path() / ("bench_draw." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    setenv("XDG_CACHE_HOME", dir.c_str(), 1);
    setenv("ZR4_FPS_LIMIT", "0", 1);
    if (!zr4rt::display::init("Vantorr", 640, 480, true) || !zr4rt::gpu::render::init()) {
        std::puts("draw: no renderer");
    } else {
        zr4rt::gpu::render::renderer().scale = 1.0f;
        auto shadow = std::make_unique<MethodShadow>();
        if (small_only) {
            scene_shadow(*shadow, 4, 6, false);
            draw_frames("2 triangles, flat", *shadow, 1000, 200);
            std::filesystem::remove_all(dir);
            xvfb.stop();
            return;
        }
        scene_shadow(*shadow, 100, 300, false);
        draw_frames("100 triangles, flat", *shadow, 1000, 20);
        scene_shadow(*shadow, 100, 300, true);
        draw_frames("100 triangles, one texture", *shadow, 1000, 20);
        scene_shadow(*shadow, 4, 6, false);
        draw_frames("2 triangles, flat", *shadow, 1000, 20);
        scene_shadow(*shadow, 4096, 12000, false);
        draw_frames("4096 vertices, 4000 triangles", *shadow, 200, 5);
    }
    std::filesystem::remove_all(dir);
    xvfb.stop();
}

}  // namespace

int main(int argc, char** argv) {
    constexpr uint32_t kRam = 64u << 20;
    zr4rt::mem::init(kRam);
    // "bench_draw draws": only the small-draw recording case (for a profiler).
    if (argc > 1 && std::string(argv[1]) == "draws") return draw_benchmarks(true), 0;
    uint8_t* phys = zr4_mem + zr4rt::mem::kRamView;
    uint32_t seed = 1;
    for (uint32_t i = 0; i < kRam; i += 4) {
        seed = seed * 1664525u + 1013904223u;
        std::memcpy(phys + i, &seed, 4);
    }

    // A typical mesh: position f32 x 3, normal packed, colour bytes, one f32 x 2 texture coordinate, 24 bytes
    // apart; indexed triangles over a dense 4096-vertex span.
    auto shadow = std::make_unique<MethodShadow>();
    std::memset(shadow->method_data, 0, sizeof shadow->method_data);
    auto attribute = [&](uint32_t a, uint32_t type, uint32_t size, uint32_t offset) {
        shadow->method_data[(0x1760 + 4 * a) / 4] = type | size << 4 | 24u << 8;
        shadow->method_data[(0x1720 + 4 * a) / 4] = 0x100000 + offset;
    };
    attribute(0, 2, 3, 0), attribute(2, 6, 1, 12), attribute(3, 0, 4, 16), attribute(9, 2, 2, 16);
    shadow->primitive = 5;
    for (uint32_t i = 0; i < 3 * 4000; ++i) shadow->indices.push_back((i * 7) % 4096);
    std::vector<uint8_t> ring_bytes(kRendererBufferBytes);
    BufferRecord ring;
    ring.mapped = ring_bytes.data(), ring.size = ring_bytes.size();
    VertexBlocks out;
    for (int warm = 0; warm < 3; ++warm) fetch_vertices(*shadow, ring, reset, out);
    const int draws = 2000;
    uint64_t vertices = 0;
    auto start = Clock::now();
    for (int i = 0; i < draws; ++i) {
        ring.used = 0;
        if (!fetch_vertices(*shadow, ring, reset, out)) return 1;
        vertices += out.vertex_count;
    }
    double s = seconds_since(start);
    std::printf("vertex fetch: %.1f M vertices/s converted (4 attributes), %.1f us per 4096-vertex draw "
                "with 12000 indices\n", vertices / s / 1e6, s / draws * 1e6);

    // Small draws: a quad of inline-free array vertices, the common HUD case.
    shadow->indices.clear();
    shadow->array_ranges = {{0, 4}};
    shadow->primitive = 8;
    start = Clock::now();
    const int small = 200000;
    for (int i = 0; i < small; ++i) {
        ring.used = 0;
        fetch_vertices(*shadow, ring, reset, out);
    }
    s = seconds_since(start);
    std::printf("vertex fetch: %.2f us per 4-vertex quad draw\n", s / small * 1e6);

    // 200 cached 256 KiB textures looked at once per frame with guest RAM write tracking, when none of them
    // was written and when 10 were (the full hash of all of them follows below), and what tracking costs a
    // writer.
    {
        const uint32_t tex = 256u << 10;
        double best = 1e9;
        std::vector<TextureEntry> entries(200);
        uint64_t frame_number = 0;
        auto tracked_frame = [&](uint32_t written_textures) {
            for (uint32_t t = 0; t < written_textures; ++t) phys[t * 20 * tex + 4096 * (frame_number % 64)] ^= 1;
            const auto frame_start = Clock::now();
            collect_texture_writes(++frame_number);
            uint64_t sink = 0;
            for (uint32_t t = 0; t < 200; ++t) sink ^= texture_bytes_hash(entries[t], t * tex, tex);
            if (sink == 42) std::puts("");
            return seconds_since(frame_start);
        };
        tracked_frame(0);
        tracked_frame(0);  // the textures' pages are protected from here on
        if (!zr4rt::mem::write_tracking_on()) std::printf("write tracking: unavailable on this host\n");
        for (uint32_t written : {0u, 10u}) {
            if (!zr4rt::mem::write_tracking_on()) break;
            best = 1e9;
            double total = 0;
            const int frames = 200;
            for (int frame = 0; frame < frames; ++frame) {
                const double t = tracked_frame(written);
                best = std::min(best, t), total += t;
            }
            std::printf("texture hash with write tracking, %u of 200 written per frame: %.3f ms best, %.3f ms mean\n",
                        written, best * 1e3, total / frames * 1e3);
        }

        // What tracking costs a writer: the first store to a watched page (one a cached texture lies in) after
        // each frame's collect clears its protection through a page fault; other pages are never protected.
        auto store_pages = [&](uint32_t at, uint32_t pages) {
            const auto t0 = Clock::now();
            for (uint32_t p = 0; p < pages; ++p) phys[at + p * 4096] ^= 1;
            return seconds_since(t0);
        };
        const uint32_t pages = 2048;  // 8 MiB written a frame
        double watched = 1e9, unwatched = 1e9, untracked = 1e9;
        for (int round = 0; round < 20; ++round) {
            collect_texture_writes(++frame_number);
            watched = std::min(watched, store_pages(0, pages));
            unwatched = std::min(unwatched, store_pages(52u << 20, pages));
        }
        zr4rt::mem::allow_write_tracking(false);
        for (int round = 0; round < 20; ++round) untracked = std::min(untracked, store_pages(0, pages));
        std::printf("guest stores to %u pages a frame (8 MiB): %.3f ms to texture pages, %.3f ms to other pages, "
                    "%.3f ms untracked (%.2f us per texture page written)\n",
                    pages, watched * 1e3, unwatched * 1e3, untracked * 1e3, (watched - untracked) / pages * 1e6);
        zr4rt::mem::allow_write_tracking(true);
    }

    // 200 cached 256 KiB textures hashed once per frame.
    const uint32_t tex = 256u << 10;
    double best = 1e9;
    for (int frame = 0; frame < 20; ++frame) {
        uint64_t sink = 0;
        start = Clock::now();
        for (uint32_t t = 0; t < 200; ++t) sink ^= texture_data_hash(phys + t * tex, tex);
        best = std::min(best, seconds_since(start));
        if (sink == 42) std::puts("");
    }
    std::printf("texture hash: 200 x 256 KiB per frame in %.2f ms (%.1f GB/s) of the 16.7 ms frame\n", best * 1e3,
                200.0 * tex / best / 1e9);
    draw_benchmarks();
    return 0;
}
