// Reads the process-wide settings record the way the runtime does (first use from several threads at
// once) and prints it, one "field=value" per line, so a test can run it with a chosen environment.
// Usage: zr4_settings_probe LOG_PATH
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "zr4rt/log.hpp"
#include "zr4rt/settings.hpp"

// Exits 2 on a wrong argument count or when the log cannot be opened, 3 when two calls return
// different records, and 0 after printing. The process test treats anything but 0 as a failure.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LOG_PATH\n", argv[0]);
        return 2;
    }
    std::string error;
    // The log is opened before the first settings() call, so anything logged during that first
    // call goes to LOG_PATH. The process test counts the lines there.
    if (!zr4rt::log_open(argv[1], error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }

    constexpr int kThreads = 8;
    // Each thread writes only its own slot, and every thread is joined before any slot is read, so
    // no lock is needed.
    std::vector<const zr4rt::RuntimeSettings*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // All eight threads are started before any is joined, so several can reach the first
        // settings() call at the same moment. i is captured by value so each thread keeps its own
        // slot.
        threads.emplace_back([&seen, i] { seen[i] = &zr4rt::settings(); });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 1; i < kThreads; ++i) {
        if (seen[i] != seen[0]) {
            std::fprintf(stderr, "threads saw different records\n");
            return 3;
        }
    }
    // A call made after every thread has finished must still return the same object, which shows
    // the record is built only once per process.
    if (&zr4rt::settings() != seen[0]) {
        std::fprintf(stderr, "a later call returned another record\n");
        return 3;
    }

    const zr4rt::RuntimeSettings& s = *seen[0];
    // Floats go through double for %g, which prints 2.0 as "2" and 0.3f as "0.3". The tests
    // compare these exact texts. Bools print through %d as 0 or 1.
    std::printf("internal_scale=%g\nupscaler_mode=%d\nsharpening=%g\naa_mode=%d\naa=%s\nupscaler=%s\n",
                double(s.internal_scale), s.upscaler_mode, double(s.sharpening), s.aa_mode, s.aa.c_str(),
                s.upscaler.c_str());
    std::printf("texture_filter_mode=%d\nanisotropy=%g\nlod_bias=%g\nshader_cache=%d\nssao=%d\n",
                s.texture_filter_mode, double(s.anisotropy), double(s.lod_bias), s.shader_cache, s.ssao);
    std::printf("ssao_radius=%g\nssao_strength=%g\nbloom=%d\nbloom_strength=%g\nbloom_threshold=%g\n",
                double(s.ssao_radius), double(s.ssao_strength), s.bloom, double(s.bloom_strength),
                double(s.bloom_threshold));
    std::printf("texture_packs=%d\ntexture_dump=%d\naspect=%s\nmodel_detail=%s\nblood=%s\n", s.texture_packs,
                s.texture_dump, s.aspect.c_str(), s.model_detail.c_str(), s.blood.c_str());
    std::printf("skip_boot_waits=%d\nlanguage=%s\nfov_horizontal=%g\nfps_limit=%d\nvsync=%s\nwindow_mode=%s\n",
                s.skip_boot_waits, s.language.c_str(), double(s.fov_horizontal), s.fps_limit, s.vsync.c_str(),
                s.window_mode.c_str());
    std::printf("cache_dir=%s\n", zr4rt::cache_dir().c_str());
    return 0;
}
