// Per-frame CPU costs of draws against the console's 16.7 ms frame at 60 fps: converting vertices into the
// vertex ring, and hashing the bytes of cached textures once per frame. Run by hand: bench_draw
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "render/texture_binding.hpp"
#include "render/vertex_fetch.hpp"
#include "zr4rt/mem.hpp"

using namespace zr4rt::gpu;
using namespace zr4rt::gpu::render;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void reset(BufferRecord& r) { r.used = 0; }

}  // namespace

int main() {
    constexpr uint32_t kRam = 64u << 20;
    zr4rt::mem::init(kRam);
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
    return 0;
}
