// Texture-pack costs: the data hash runs on every texture a draw sees change, the disc dump is what a
// player waits for with --dump-textures, and a replacement lookup runs inside draws under the GPU mutex
// (its time holding the pack mutex is time the worker cannot record a result, and the reverse).
// Run by hand: bench_texpack
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "texpack_files.hpp"
#include "xpr_writer.hpp"
#include "zr4rt/config.hpp"
#include "zr4rt/reader.h"
#include "zr4rt/texture_pack.hpp"

using namespace zr4rt::gpu;
using namespace texpack_test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Deterministic bytes from a 32-bit linear congruential generator, keeping the top byte of each
// state; equal seeds give equal bytes.
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    return v;
}

void bench_hash() {
    const std::vector<uint8_t> data = noise(256u << 20, 1);
    // The volatile sink keeps every hash result in use, so the calls cannot be dropped.
    volatile uint64_t sink = 0;
    sink = sink + texture_data_hash(data.data(), data.size());  // warm the pages
    const auto start = Clock::now();
    const int rounds = 8;
    for (int i = 0; i < rounds; ++i) sink = sink + texture_data_hash(data.data(), data.size());
    const double s = seconds_since(start);
    // Eight rounds of 256 MiB are 2147483648 bytes, divided by the seconds and by 1e9.
    std::printf("texture_data_hash: %.2f GB/s (256 MiB x %d)\n", rounds * double(data.size()) / s / 1e9, rounds);
    // A typical texture: 256 x 256 DXT1 with its chain, about 43 KiB.
    const auto small = Clock::now();
    // 43704 bytes is the nine-level DXT1 chain from 256 down to 1 at 8 bytes per 4 x 4 block
    // (32768 + 8192 + 2048 + ...); the start steps by 64 over 1024 offsets, at most 65472 bytes
    // in.
    for (int i = 0; i < 100000; ++i) sink = sink + texture_data_hash(data.data() + (i & 1023) * 64, 43704);
    std::printf("texture_data_hash of 43704 bytes: %.2f us\n", seconds_since(small) / 100000 * 1e6);
}

void bench_disc_dump(const fs::path& root) {
    // 24 bundles of 16 textures: 256 x 256 DXT1 and DXT5 with full chains, 128 x 128 A8R8G8B8 swizzled.
    const fs::path disc = root / "disc";
    fs::create_directories(disc / "XboxTextures");
    write_file((disc / "default.xbe").string(), std::vector<uint8_t>(64, 'x'));  // marks a game disc
    uint64_t bundle_bytes = 0;
    size_t textures = 0;
    // 24 bundles of 16 give the 384 textures reported as the total.
    for (int b = 0; b < 24; ++b) {
        std::vector<XprResource> resources;
        for (int t = 0; t < 16; ++t) {
            const uint32_t seed = uint32_t(b * 16 + t + 1);
            uint32_t word;
            // t % 3 cycles through three format words, and parse_texture_format turns each into
            // the desc that sizes its noise.
            if (t % 3 == 0) word = format_word(0x0C, 8, 8, 9);
            else if (t % 3 == 1) word = format_word(0x0F, 8, 8, 9);
            else word = format_word(0x06, 7, 7, 8);
            TextureDesc desc;
            parse_texture_format(word, desc);
            // Each texture gets its own seed, from 1 to 384.
            resources.push_back({"t" + std::to_string(t), word, noise(texture_byte_size(desc), seed)});
            ++textures;
        }
        const std::vector<uint8_t> file = build_xpr(resources);
        bundle_bytes += file.size();
        write_file((disc / "XboxTextures" / ("b" + std::to_string(b) + ".xpr")).string(), file);
    }
    // data_dir points under root, which main removes when done.
    zr4rt::config().data_dir = (root / "data").string();
    char err[256] = {};
    Zr4Disc* handle = zr4_disc_open(disc.c_str(), err, sizeof err);
    if (handle == nullptr) {
        std::printf("disc dump: cannot open the disc: %s\n", err);
        return;
    }
    auto start = Clock::now();
    // written is printed next to the 384 built, so a short dump shows in the first line.
    const size_t written = dump_disc_textures(handle);
    double s = seconds_since(start);
    std::printf("disc dump, first run: %zu of %zu textures in %.3f s: %.0f textures/s, %.1f MB/s of bundles\n",
                written, textures, s, written / s, bundle_bytes / s / 1e6);
    start = Clock::now();
    // The same handle again: this run times the pass when every texture is already on disk.
    dump_disc_textures(handle);
    s = seconds_since(start);
    std::printf("disc dump, rerun (all present): %.3f s: %.1f MB/s of bundles\n", s, bundle_bytes / s / 1e6);
    zr4_disc_close(handle);
}

void bench_lookup(const fs::path& root) {
    setenv("ZR4_TEXTURE_DUMP", "1", 1);
    setenv("ZR4_TEXTURE_PACKS", "1", 1);
    zr4rt::config().data_dir = (root / "packs").string();
    fs::create_directories(root / "packs/override/textures");
    for (uint64_t id = 1; id <= 64; ++id)
        write_file((root / "packs/override/textures" / (texture_id_text(id) + ".dds")).string(),
                   make_dds("DXT1", 64, 64, uint8_t(id)));
    // One lookup per id, then a 1 ms poll until id 64 comes back non-null, so the timed loop
    // starts with the replacements in.
    for (uint64_t id = 1; id <= 64; ++id) find_replacement_texture(id);
    while (find_replacement_texture(64) == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // The worker dumps 256 x 256 textures while the draw side looks up loaded, pending and absent ids.
    TextureDesc desc;
    clear_texture_desc(desc);
    // A 256 x 256 texture with format 0x06 and 256 * 256 * 4 = 262144 bytes of texels, one level
    // at offset 0.
    desc.format = 0x06;
    desc.width = desc.height = 256;
    const std::vector<uint8_t> texels = noise(256 * 256 * 4, 7);
    const std::vector<uint64_t> offsets{0};
    std::vector<double> times;
    const int calls = 400000;
    times.reserve(calls);
    for (int i = 0; i < calls; ++i) {
        // Every 1000th call queues a dump under a new id from 0x100000 up: 400 dumps over 400000
        // calls.
        if (i % 1000 == 0) queue_texture_dump(0x100000 + i, desc, texels, offsets);
        // Every fourth call (i % 4 == 3) asks for an id with no file, such as 0xDEAD0003; the
        // others cycle through 1..64, so i = 4 asks for 5.
        const uint64_t id = i % 4 == 3 ? 0xDEAD0000 + i : uint64_t(i % 64 + 1);
        const auto start = Clock::now();
        find_replacement_texture(id);
        times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    // Sorted so indexes give percentiles: index 200000 is the median and 400000 * 999 / 1000 =
    // 399600 is p99.9.
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times) sum += t;
    std::printf("find_replacement_texture (lock held inside), %d calls while dumping 400 textures: mean %.0f ns, "
                "median %.0f ns, p99.9 %.0f ns, max %.0f us\n",
                calls, sum / calls, times[calls / 2], times[calls * 999 / 1000], times.back() / 1000);
}

}  // namespace

int main() {
    // The process id keeps two runs from sharing one scratch folder.
    const fs::path root = fs::temp_directory_path() / ("zr4-bench-texpack-" + std::to_string(getpid()));
    fs::create_directories(root);
    bench_hash();
    bench_disc_dump(root);
    bench_lookup(root);
    // The error_code form of remove_all reports a failure instead of throwing, and the result is
    // ignored.
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
