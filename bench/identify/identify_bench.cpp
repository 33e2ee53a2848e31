// Times `identify` on a full-disc (redump) image the size of a real dual-layer disc: the game partition
// at its furthest offset, default.xbe of the sizes given in MiB (default 4 and 16), and a sparse hole
// everywhere else. Prints the median of several runs in-process (identify_path) and as a child process
// (`tarvex identify --json`, the way the launcher runs it). Target: well under half a second.
// Usage: bench_identify [MIB...]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "load.h"
#include "zr4test/xbe_writer.h"
#include "zr4test/xdvdfs_writer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kDualLayerImageSize = 7825162240ull;  // a full redump image of a dual-layer disc
constexpr int kRuns = 15;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double run_child_ms(const std::vector<std::string>& args) {
    std::vector<char*> argv = {const_cast<char*>(TARVEX_EXE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(stdout);  // or the child's freopen would print our buffered lines again
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout)) _exit(126);
        execv(TARVEX_EXE, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "tarvex %s failed (status %d)\n", args[0].c_str(), status);
        std::exit(1);
    }
    return ms;
}

double time_ms(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void bench_one(const fs::path& dir, size_t xbe_code_bytes) {
    zr4test::XbeSpec spec;
    spec.title = "Bench Game";
    spec.title_id = 0x4D530004;
    spec.entry = 0x11000;
    spec.kernel_imports = {1, 49, 187};
    std::vector<uint8_t> code(xbe_code_bytes);
    for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    spec.sections = {{".text", 0x11000, 0, std::move(code), 0x6}};
    const std::vector<uint8_t> xbe = zr4test::write_xbe(spec);
    const std::string digest = tarvex::sha1_hex(xbe);
    std::ofstream(dir / "profiles" / (digest + ".toml"))
        << "name = \"Bench Game\"\nxbe_sha1 = \"" << digest << "\"\ncode_sections = [\".text\"]\n";

    const std::string disc = (dir / "bench.iso").string();
    zr4test::write_xdvdfs_image(disc, {{"default.xbe", xbe}, {"media/readme.txt", {'h', 'i'}}},
                                zr4test::kRedumpOffsets[0]);
    fs::resize_file(disc, kDualLayerImageSize);  // grows the hole only

    std::vector<double> in_process, child, hash;
    for (int i = 0; i < kRuns; ++i) {
        std::ostringstream warnings;
        tarvex::Identification id;
        in_process.push_back(time_ms([&] { id = tarvex::identify_path(disc, warnings); }));
        if (!id.ok || !id.supported) {
            std::fprintf(stderr, "identify failed: %s\n", id.error.value_or("unsupported").c_str());
            std::exit(1);
        }
        hash.push_back(time_ms([&] { (void)tarvex::sha1_hex(xbe); }));
        child.push_back(run_child_ms({"identify", "--json", disc}));
    }
    std::printf("identify, %.1f GB sparse redump image, default.xbe of %zu MiB, median of %d runs\n",
                kDualLayerImageSize / 1e9, xbe.size() >> 20, kRuns);
    std::printf("  identify_path (in-process):     %8.2f ms  (of which SHA-1 %.2f ms)\n", median(in_process),
                median(hash));
    std::printf("  tarvex identify --json (child): %8.2f ms\n", median(child));
    fs::remove(disc);
}

}  // namespace

int main(int argc, char** argv) {
    // Sizes of default.xbe's code in MiB; a retail game's executable is a few MiB.
    std::vector<size_t> sizes_mib;
    for (int i = 1; i < argc; ++i) sizes_mib.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes_mib.empty()) sizes_mib = {4, 16};

    const fs::path dir = fs::temp_directory_path() / ("zr4-bench-identify-" + std::to_string(getpid()));
    fs::create_directories(dir / "profiles");
    setenv("ZR4_PROFILES", (dir / "profiles").c_str(), 1);

    std::vector<double> start;
    for (int i = 0; i < kRuns; ++i) start.push_back(run_child_ms({"--help"}));
    std::printf("process start and exit (tarvex --help):  %8.2f ms\n", median(start));
    for (size_t mib : sizes_mib) bench_one(dir, mib << 20);
    fs::remove_all(dir);
    return 0;
}
