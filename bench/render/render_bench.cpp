// Texture decode and upload costs. Decoding runs inside a draw on a cache miss, so a 512 x 512 texture's
// decode and upload must stay well under a 16.7 ms frame. Upload runs on lavapipe (CPU Vulkan) without the
// validation layer, in a hidden window on a private Xvfb. Run by hand: bench_render
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "render/renderer.hpp"
#include "xvfb.hpp"
#include "zr4rt/display.hpp"
#include "zr4rt/gpu_texture.hpp"

using namespace zr4rt::gpu;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Fills n bytes from a linear congruential generator with a fixed seed, keeping the top byte of
// each 32-bit state, so every call with the same n returns the same bytes.
std::vector<uint8_t> noise(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t s = 12345;
    for (auto& b : v) b = uint8_t((s = s * 1664525u + 1013904223u) >> 24);
    return v;
}

// Builds a square descriptor from a cleared one. Swizzling comes from the format table, and
// bc_kind is 1, 2 or 3 for the DXT1, DXT3 and DXT5 texel kinds and 0 for any other format.
TextureDesc square(uint32_t format, uint32_t size, uint32_t levels) {
    TextureDesc d;
    clear_texture_desc(d);
    d.format = format, d.width = d.height = size, d.levels = levels;
    d.swizzled = texture_format_info(format).swizzled;
    const uint32_t kind = texture_format_info(format).kind;
    d.bc_kind = kind == kTexelDXT1 ? 1 : kind == kTexelDXT3 ? 2 : kind == kTexelDXT5 ? 3 : 0;
    return d;
}

// Decodes a 1024 x 1024 texture with its mip chain repeatedly; MB/s of guest bytes read.
void bench_decode(const char* name, uint32_t format) {
    // Eleven levels is the full chain for 1024: 1024, 512 and so on down to 1.
    const TextureDesc d = square(format, 1024, 11);
    const std::vector<uint8_t> source = noise(texture_byte_size(d));
    std::vector<uint8_t> texels;
    std::vector<uint64_t> offsets;
    int rounds = 0;
    const auto start = Clock::now();
    // Repeats until at least one second has passed and at least three rounds have run.
    while (seconds_since(start) < 1.0 || rounds < 3) {
        decode_texture(d, source.data(), nullptr, texels, offsets);
        ++rounds;
    }
    // Mean seconds per decode; throughput counts guest source bytes, so 4 000 000 bytes in 0.008 s
    // reads as 500 MB/s.
    const double s = seconds_since(start) / rounds;
    std::printf("decode %-24s %8.1f MB/s guest bytes, %7.2f ms per 1024x1024 texture with mips\n", name,
                source.size() / s / 1e6, s * 1e3);
}

void bench_dxt_pixels() {
    // 256 x 256 blocks of 16 bytes cover 1024 x 1024 pixels at 4 x 4 pixels per block; the output
    // holds 4 bytes per pixel, and kind 3 is the value square gives DXT5 as bc_kind.
    const std::vector<uint8_t> blocks = noise(256 * 256 * 16);
    std::vector<uint8_t> pixels(1024 * 1024 * 4);
    int rounds = 0;
    const auto start = Clock::now();
    while (seconds_since(start) < 1.0 || rounds < 3) {
        decode_dxt(3, blocks.data(), 1024, 1024, pixels.data());
        ++rounds;
    }
    const double s = seconds_since(start) / rounds;
    std::printf("decode_dxt DXT5 to pixels          %8.1f MB/s of pixels, %7.2f ms per 1024x1024\n",
                pixels.size() / s / 1e6, s * 1e3);
}

}  // namespace

int main() {
    bench_decode("swizzled A8R8G8B8", 0x06);
    bench_decode("swizzled R5G6B5", 0x05);
    bench_decode("DXT1 (blocks copied)", 0x0C);
    bench_dxt_pixels();

    zr4test::Xvfb xvfb;
    // The comma expression prints the note and returns 0, so a missing Xvfb or device ends the run
    // without a failure status.
    if (!xvfb.ok()) return std::puts("no Xvfb: upload not measured"), 0;
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
    unsetenv("ZR4_HEADLESS");
    if (!zr4rt::display::init("bench", 640, 480, true) || !render::init())
        return std::puts("no Vulkan device: upload not measured"), 0;
    render::Renderer& r = render::renderer();

    // Throughput: 1024 x 1024 B8G8R8A8 with mips, submitted and waited for every 16 uploads.
    const TextureDesc big = square(0x06, 1024, 11);
    std::vector<uint8_t> texels;
    std::vector<uint64_t> offsets;
    // Decoded once, outside the timing: every upload sends the same texels and offsets.
    decode_texture(big, noise(texture_byte_size(big)).data(), nullptr, texels, offsets);
    std::vector<render::ImageRecord> images;
    int uploads = 0;
    render::begin_frame();
    auto start = Clock::now();
    // Runs until at least 2 s have passed and at least 16 uploads are done.
    while (seconds_since(start) < 2.0 || uploads < 16) {
        images.emplace_back();
        render::upload_texture(images.back(), 0, 1024, 1024, 11, texels, offsets, false, 1);
        // Every 16th upload flushes, frees the images only after that flush and empties the list,
        // so at most 16 images are live at once.
        if (++uploads % 16 == 0) {
            render::flush_mid_frame();
            for (auto& image : images) render::free_image(image);
            images.clear();
        }
    }
    // Flushes the uploads left since the last multiple of 16, still inside the timed span.
    render::flush_mid_frame();
    double s = seconds_since(start);
    // Throughput is decoded bytes times uploads divided by elapsed seconds; mid_frame_flushes is
    // the renderer's own counter.
    std::printf("upload B8G8R8A8 1024x1024+mips      %8.1f MB/s (%d uploads, %llu mid-frame flushes)\n",
                double(texels.size()) * uploads / s / 1e6, uploads, (unsigned long long)r.mid_frame_flushes);
    for (auto& image : images) render::free_image(image);
    images.clear();

    // One cache miss of a 512 x 512 swizzled A8R8G8B8 texture: decode, upload and the GPU copy finished.
    const TextureDesc miss = square(0x06, 512, 10);
    const std::vector<uint8_t> guest = noise(texture_byte_size(miss));
    double worst = 0, total = 0;
    const int misses = 50;
    for (int i = 0; i < misses; ++i) {
        render::ImageRecord image;
        start = Clock::now();
        // Each timed miss covers the decode, the upload and the flush; free_image runs after the
        // timestamp and is not counted.
        decode_texture(miss, guest.data(), nullptr, texels, offsets);
        render::upload_texture(image, 0, 512, 512, 10, texels, offsets, false, 1);
        render::flush_mid_frame();
        const double t = seconds_since(start);
        worst = std::max(worst, t);
        total += t;
        render::free_image(image);
    }
    std::printf("512x512 A8R8G8B8 miss (decode+upload+GPU copy) mean %.2f ms, worst %.2f ms\n", total / misses * 1e3,
                worst * 1e3);
    xvfb.stop();
    std::fflush(stdout);
    // _exit skips static destructors and atexit handlers and does not flush stdio, which is why
    // fflush runs just before it.
    _exit(0);
}
