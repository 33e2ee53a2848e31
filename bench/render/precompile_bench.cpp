// Shader precompile time as the launcher sees it: zr4-run --precompile-shaders on a cache of 256 recorded
// pipelines over 16 vertex and 16 pixel shaders, cold (sources only: every shader compiled) and warm
// (the compiled folder and "pipelines.vkcache" present), under a private Xvfb on lavapipe. Prints the
// runner's own "shaders ready ... in %.1f s" figure and the wall time of the whole process, median of 3.
// Run by hand: bench_precompile
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "shader_seed.hpp"
#include "test_files.hpp"
#include "xvfb.hpp"

namespace fs = std::filesystem;

int main() {
    zr4test::Xvfb xvfb;
    if (!xvfb.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
    unsetenv("VK_INSTANCE_LAYERS");
    unsetenv("ZR4_SHADER_CACHE");
    zr4test::ScratchDir dir;
    fs::create_directories(dir / "data");
    const std::string home = dir / "zr4-native";
    zr4test::seed_shader_cache(home, 256, 16, 16);
    const std::string command = "env XDG_CACHE_HOME='" + dir.path().string() + "' XDG_CONFIG_HOME='" +
                                dir.path().string() + "' '" ZR4_RUN "' --precompile-shaders --data-dir '" +
                                (dir / "data") + "' --log '" + (dir / "log") + "' 2>&1";
    const std::regex ready("shaders ready: ([0-9]+) pipelines, .* in ([0-9.]+) s");
    for (const char* mode : {"cold", "warm"}) {
        std::vector<double> reported, wall;
        for (int i = 0; i < 3; ++i) {
            if (mode[0] == 'c')
                for (const auto& e : fs::directory_iterator(home))
                    if (e.path().filename().string().rfind("shaders-", 0) == 0) fs::remove_all(e.path());
            const auto t0 = std::chrono::steady_clock::now();
            const std::string out = zr4test::command_output(command);
            wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            std::smatch m;
            if (!std::regex_search(out, m, ready) || m[1] != "256") {
                std::fprintf(stderr, "%s run failed:\n%s\n", mode, out.c_str());
                return 1;
            }
            reported.push_back(std::stod(m[2]));
        }
        std::sort(reported.begin(), reported.end());
        std::sort(wall.begin(), wall.end());
        std::printf("precompile %s: 256 pipelines, 16 + 16 shaders: reported %.1f s, process %.2f s\n", mode,
                    reported[1], wall[1]);
    }
    return 0;
}
