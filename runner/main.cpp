// zr4-run: starts a recompiled game, reports on a game library and disc (--info), or warms the
// shader cache (--precompile-shaders). Everything runs on the main thread.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <time.h>
#include <unistd.h>

#include "zr4rt/boot.hpp"
#include "zr4rt/config.hpp"
#include "zr4rt/display.hpp"
#include "zr4rt/game.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/precompile.hpp"
#include "zr4rt/settings.hpp"
#include "zr4rt/std_descriptors.hpp"

namespace {

const char kUsage[] =
    "usage: zr4-run --iso PATH --game PATH [--data-dir DIR] [--stop-at display-mode] [--info] [--log FILE] "
    "[--dump-textures]\n"
    "  --info   print the game library's function count and ABI version, then exit\n"
    "  --dump-textures   write every texture on the disc to <data>/dump/textures, then exit\n"
    "  --precompile-shaders   build every shader and pipeline earlier sessions used (again after an\n"
    "                         update), printing 'shaders DONE/TOTAL' lines, then exit\n";

struct Options {
    std::string iso, game, data_dir, stop_at, log;
    bool info = false;
    bool precompile_shaders = false;
};

// Ends the process without running static destructors: the runtime's threads and the loaded game
// library may still be using what they would release.
[[noreturn]] void finish(int code) {
    zr4rt::log_close();
    std::fflush(nullptr);
    _exit(code);
}

// Ends a mode whose result is what it printed: output that could not be written (a full disk, a
// broken pipe) is a failure, not a success that left nothing behind.
[[noreturn]] void finish_printed(int code) {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "zr4-run: cannot write standard output: %s\n",
                     errno != 0 ? std::strerror(errno) : "write error");
        finish(2);
    }
    finish(code);
}

[[noreturn]] void usage_error(const std::string& line) {
    std::fprintf(stderr, "zr4-run: %s\n", line.c_str());
    std::fputs(kUsage, stderr);
    finish(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string* value = arg == "--iso"        ? &options.iso
                             : arg == "--game"     ? &options.game
                             : arg == "--data-dir" ? &options.data_dir
                             : arg == "--stop-at"  ? &options.stop_at
                             : arg == "--log"      ? &options.log
                                                   : nullptr;
        if (value) {
            if (i + 1 >= argc) usage_error(arg + " needs a value");
            *value = argv[++i];
        } else if (arg == "--info") {
            options.info = true;
        } else if (arg == "--precompile-shaders") {
            options.precompile_shaders = true;
        } else if (arg == "--dump-textures") {
            zr4rt::config().dump_textures = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            finish_printed(0);
        } else {
            usage_error("unknown argument '" + arg + "'");
        }
    }
    if (!options.data_dir.empty()) zr4rt::config().data_dir = options.data_dir;
    return options;
}

[[noreturn]] void run_info(const Options& options) {
    if (options.game.empty()) {
        std::fputs("zr4-run: --info needs --game PATH\n", stderr);
        finish(2);
    }
    zr4rt::GameLib lib;
    std::string error;
    if (!zr4rt::game_open(options.game, lib, error)) {
        std::fprintf(stderr, "zr4-run: %s\n", error.c_str());
        finish(2);
    }
    std::printf("functions=%u abi=%u\n", lib.func_count, lib.abi_version);
    zr4rt::log("info: functions=%u abi=%u game=%s", lib.func_count, lib.abi_version, options.game.c_str());
    if (options.iso.empty()) finish_printed(0);
    std::string summary;
    if (!zr4rt::describe_disc(options.iso, summary, error)) {
        std::fprintf(stderr, "zr4-run: %s\n", error.c_str());
        finish(1);
    }
    std::printf("%s\n", summary.c_str());
    finish_printed(0);
}

void print_progress(size_t done, size_t total) {
    std::printf("shaders %zu/%zu\n", done, total);
    std::fflush(stdout);
}

double monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

[[noreturn]] void run_precompile_shaders() {
    if (!zr4rt::display::init("Vantorr", 640, 480, true)) {
        std::puts("shaders: no Vulkan device");
        finish(1);
    }
    size_t pipelines = 0, vertex_shaders = 0, pixel_shaders = 0;
    const double start = monotonic_seconds();
    const bool built = zr4rt::gpu::render::precompile(&print_progress, &pipelines, &vertex_shaders, &pixel_shaders);
    const double seconds = monotonic_seconds() - start;
    if (!built) {
        // The entry also fails when the renderer cannot start on the device (no room for its buffers):
        // that is no reason to send the player to a setting that is on.
        std::puts(zr4rt::settings().shader_cache ? "shaders: the renderer cannot start on this GPU (see the log)"
                                                 : "shaders: the shader cache is off (Graphics: Save compiled shaders)");
        finish(1);
    }
    std::printf("shaders ready: %zu pipelines, %zu vertex and %zu pixel shaders in %.1f s\n", pipelines,
                vertex_shaders, pixel_shaders, seconds);
    zr4rt::log("precompile: %zu pipelines, %zu vertex and %zu pixel shaders in %.1f s", pipelines, vertex_shaders,
               pixel_shaders, seconds);
    finish_printed(0);
}

// Hands the disc and the game library to the runtime's start-up; its result is the exit status.
[[noreturn]] void run_game(const Options& options) {
    if (options.iso.empty() || options.game.empty()) {
        std::fputs("zr4-run: running the game needs --iso PATH and --game PATH\n", stderr);
        std::fputs(kUsage, stderr);
        finish(2);
    }
    zr4rt::boot::install_crash_handler();
    zr4rt::boot::Options boot_options;
    boot_options.iso = options.iso;
    boot_options.game = options.game;
    finish(zr4rt::boot::run(boot_options));
}

}  // namespace

int main(int argc, char** argv) {
    zr4rt::hold_standard_descriptors();
    // A standard stream whose reader is gone must not end the process with SIGPIPE: every end of a run (the
    // game quitting, a fatal stop, a crash report) writes its line to standard error before it exits, and
    // the exit status is what the launcher reads; the write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    // A write past the file-size limit (`ulimit -f`) must fail with EFBIG, as every writer expects of a host
    // error, not end the process: sizing the raw disk image, a guest's save, the log.
    std::signal(SIGXFSZ, SIG_IGN);
    const Options options = parse(argc, argv);
    if (!options.log.empty()) {
        std::string error;
        if (!zr4rt::log_open(options.log, error)) {
            std::fprintf(stderr, "zr4-run: %s\n", error.c_str());
            finish(2);
        }
    }
    if (!options.stop_at.empty()) {
        if (options.stop_at != "display-mode") {
            std::fprintf(stderr, "zr4-run: unknown --stop-at '%s' (expected display-mode)\n", options.stop_at.c_str());
            finish(2);
        }
        zr4rt::config().stop_at_display_mode = true;
    }
    if (options.precompile_shaders) run_precompile_shaders();
    if (options.info) run_info(options);
    run_game(options);
}
