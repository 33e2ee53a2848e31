// zr4-run --precompile-shaders as the launcher starts it, under a private Xvfb on lavapipe with the
// validation layer on: a cache seeded with 40 recorded pipelines is built cold, then warm; with the cache
// switched off, without room for the renderer, without its command pool, and without a display, it says so
// and fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "../display/xvfb.hpp"
#include "shader_seed.hpp"
#include "test_files.hpp"

namespace fs = std::filesystem;

namespace {

struct RunnerResult {
    std::string out;
    int status = -1;
};

RunnerResult precompile(const zr4test::ScratchDir& dir, const std::string& env) {
    const std::string command = "env " + env + " XDG_CACHE_HOME='" + dir.path().string() + "' XDG_CONFIG_HOME='" +
                                dir.path().string() + "' '" ZR4_RUN "' --precompile-shaders --data-dir '" +
                                (dir / "data") + "' --log '" + (dir / "precompile.log") + "' 2>&1; echo \"exit=$?\"";
    RunnerResult run;
    run.out = zr4test::command_output(command);
    std::smatch m;
    if (std::regex_search(run.out, m, std::regex("exit=(\\d+)\\n?$"))) run.status = std::stoi(m[1]);
    return run;
}

}  // namespace

TEST(PrecompileRun, ColdWarmOffAndNoDevice) {
    zr4test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    zr4test::use_lavapipe_with_validation();
    unsetenv("ZR4_SHADER_CACHE");
    zr4test::ScratchDir dir;
    fs::create_directories(dir / "data");
    const zr4test::SeededCache seed = zr4test::seed_shader_cache(dir / "zr4-native", 40);

    const std::string steps = "shaders 0/40\nshaders 16/40\nshaders 32/40\nshaders 39/40\nshaders 40/40\n";
    const std::regex ready("shaders ready: 40 pipelines, 4 vertex and 10 pixel shaders in [0-9]+\\.[0-9] s\\n");
    for (const char* pass : {"cold", "warm"}) {
        const RunnerResult run = precompile(dir, "");
        EXPECT_EQ(run.status, 0) << pass << "\n" << run.out;
        EXPECT_NE(run.out.find(steps), std::string::npos) << pass << "\n" << run.out;
        EXPECT_TRUE(std::regex_search(run.out, ready)) << pass << "\n" << run.out;
        EXPECT_EQ(run.out.find("Validation"), std::string::npos) << run.out;
        EXPECT_EQ(zr4test::file_size(seed.source_dir + "/pipelines.list"), 40u * 96) << pass;
    }
    size_t compiled = 0, vkcache = 0;
    for (const auto& e : fs::directory_iterator(dir / "zr4-native"))
        if (e.path().filename().string().rfind("shaders-", 0) == 0)
            for (const auto& f : fs::directory_iterator(e.path())) {
                compiled += f.path().extension() == ".spv";
                vkcache += f.path().filename() == "pipelines.vkcache";
            }
    EXPECT_EQ(compiled, 14u);
    EXPECT_EQ(vkcache, 1u);

    // Cache off: its line, exit 1, and nothing created under a fresh cache home.
    zr4test::ScratchDir off;
    fs::create_directories(off / "data");
    const RunnerResult run_off = precompile(off, "ZR4_SHADER_CACHE=0");
    EXPECT_EQ(run_off.status, 1) << run_off.out;
    EXPECT_NE(run_off.out.find("shaders: the shader cache is off (Graphics: Save compiled shaders)\n"),
              std::string::npos)
        << run_off.out;
    EXPECT_EQ(run_off.out.find("shaders 0/"), std::string::npos) << run_off.out;
    EXPECT_FALSE(fs::exists(off / "zr4-native"));

    // A device without room for the renderer's buffers: the renderer cannot start although the cache is on,
    // and the run says so instead of blaming the setting.
    const RunnerResult no_room = precompile(dir, std::string("LD_PRELOAD='") + ZR4_NO_BIG_MEMORY + "'");
    EXPECT_EQ(no_room.status, 1) << no_room.out;
    EXPECT_EQ(no_room.out.find("shader cache is off"), std::string::npos) << no_room.out;
    EXPECT_EQ(no_room.out.find("no Vulkan device"), std::string::npos) << no_room.out;  // the device is there
    EXPECT_NE(no_room.out.find("shaders: "), std::string::npos) << no_room.out;
    EXPECT_EQ(no_room.out.find("shaders ready"), std::string::npos) << no_room.out;

    // The device is made but the display cannot make its command pool on it: the log names that step, not
    // the device creation that worked, and the run still fails as having no usable device.
    const RunnerResult no_pool = precompile(dir, std::string("LD_PRELOAD='") + ZR4_NO_COMMAND_POOL + "'");
    EXPECT_EQ(no_pool.status, 1) << no_pool.out;
    EXPECT_NE(no_pool.out.find("shaders: no Vulkan device\n"), std::string::npos) << no_pool.out;
    const std::string log = zr4test::read_text(dir / "precompile.log");
    EXPECT_NE(log.find("display: Vulkan device "), std::string::npos) << log;
    EXPECT_EQ(log.find("vkCreateDevice failed"), std::string::npos) << log;
    EXPECT_NE(log.find("display: cannot create the display's command pool and sync objects; running headless\n"),
              std::string::npos)
        << log;

    const RunnerResult headless = precompile(dir, "-u DISPLAY -u WAYLAND_DISPLAY");
    EXPECT_EQ(headless.status, 1) << headless.out;
    EXPECT_NE(headless.out.find("shaders: no Vulkan device\n"), std::string::npos) << headless.out;
}
