// zr4-run: starts a recompiled game, reports on a game library and disc (--info), or warms the
// shader cache (--precompile-shaders). Everything runs on the main thread.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "zr4rt/config.hpp"
#include "zr4rt/game.hpp"
#include "zr4rt/log.hpp"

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
            finish(0);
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
    if (options.iso.empty()) finish(0);
    std::string summary;
    if (!zr4rt::describe_disc(options.iso, summary, error)) {
        std::fprintf(stderr, "zr4-run: %s\n", error.c_str());
        finish(1);
    }
    std::printf("%s\n", summary.c_str());
    finish(0);
}

// The renderer that builds the cached pipelines is not part of this runtime yet.
[[noreturn]] void run_precompile_shaders() {
    std::fputs("zr4-run: error: --precompile-shaders needs the renderer, which this runtime does not have yet\n",
               stderr);
    finish(1);
}

// Start-up (guest memory, kernel, threads, display) is not part of this runtime yet.
[[noreturn]] void run_game(const Options& options) {
    if (options.iso.empty() || options.game.empty()) {
        std::fputs("zr4-run: running the game needs --iso PATH and --game PATH\n", stderr);
        std::fputs(kUsage, stderr);
        finish(2);
    }
    std::fputs("zr4-run: error: running a game needs the runtime's start-up, which this runtime does not have yet\n",
               stderr);
    zr4rt::log("boot: start-up is not available in this runtime");
    finish(70);
}

}  // namespace

int main(int argc, char** argv) {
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
