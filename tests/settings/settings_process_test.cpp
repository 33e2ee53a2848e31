// zr4rt::settings() itself: the record is filled once per process, so each case runs the probe program
// in a child process with a clean environment and its own configuration folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// exit_status stays -1 when the pipe cannot be made or the probe did not exit normally, so each
// test's assertion on 0 then fails. fields maps each printed name to its text.
struct ProbeRun {
    int exit_status = -1;
    std::map<std::string, std::string> fields;
    std::vector<std::string> log_lines;
};

// mkdtemp makes a fresh, uniquely named folder, so each test gets its own configuration, cache and
// log. The destructor removes the whole tree and ignores errors, so it cannot throw.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the string's own writable buffer is
        // passed, and afterwards it holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "zr4-settings-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Runs the probe with exactly the given environment and collects its output and log lines.
ProbeRun run_probe(const fs::path& log_path, const std::vector<std::string>& environment) {
    ProbeRun run;
    int out[2];
    if (pipe(out) != 0) return run;
    const pid_t child = fork();
    // In the child, stdout is pointed at the pipe and both original ends are closed. Once the
    // probe exits no write end remains open, and the parent's read loop sees end of file.
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char*> envp;
        // Only these strings form the child's environment and nothing is inherited from the test
        // process, so a variable such as XDG_CONFIG_HOME is absent unless a test lists it. The
        // pointers stay valid because the child's copy of memory is unchanged until execve.
        for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        const std::string log_arg = log_path.string();
        char* argv[] = {const_cast<char*>(ZR4_SETTINGS_PROBE), const_cast<char*>(log_arg.c_str()), nullptr};
        execve(ZR4_SETTINGS_PROBE, argv, envp.data());
        // Reached only when execve fails. _exit skips the copied process's exit handlers and
        // buffered output, and status 127 makes the exit-status assertion fail.
        _exit(127);
    }
    // The parent must close its own copy of the write end, or read would never return 0 and the
    // loop below would hang.
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        // Splitting at the first '=' keeps any later '=' inside the value. Lines without '=' are
        // dropped, and a repeated name keeps its last value.
        if (eq != std::string::npos) run.fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // The log is read only after the child has exited, so it is complete. A missing log file
    // leaves log_lines empty.
    std::ifstream log(log_path);
    for (std::string line; std::getline(log, line);) run.log_lines.push_back(line);
    return run;
}

// The log line without its "[   0.001] " stamp.
std::string unstamped(const std::string& line) {
    // Example: "[   0.001] gpu: x" yields "gpu: x". A line without "] " is returned unchanged.
    const auto close = line.find("] ");
    return close == std::string::npos ? line : line.substr(close + 2);
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // probe reads it. An existing file is replaced.
    std::ofstream(path) << text;
}

TEST(SettingsProcess, NoSettingsFileGivesTheDefaultsAndOneSummaryLine) {
    TempFolder temp;
    const fs::path config = temp.path() / "config";
    const fs::path cache = temp.path() / "cache";
    // Neither the config folder nor the cache folder exists yet, so this run sees no settings file
    // at all.
    const auto run = run_probe(temp.path() / "run.log", {"XDG_CONFIG_HOME=" + config.string(),
                                                        "XDG_CACHE_HOME=" + cache.string(),
                                                        "HOME=" + temp.path().string()});
    ASSERT_EQ(run.exit_status, 0);
    // Eight threads asked at once: still exactly one summary line.
    ASSERT_EQ(run.log_lines.size(), 1u);
    EXPECT_EQ(unstamped(run.log_lines[0]),
              "gpu: graphics: internal resolution 2x, upscaler fsr1, sharpening 30%, anti-aliasing smaa, "
              "ambient occlusion on, 100%, bloom on, 100%, anisotropy 16x, LOD bias 0, texture filter default, "
              "shader cache on, aspect auto; frame rate limit 60, vsync on, window windowed; boot waits skipped, "
              "blood more");
    // The probe prints floats with %g, so the defaults 0 and 2 appear as "0" and "2".
    EXPECT_EQ(run.fields.at("fov_horizontal"), "0");
    EXPECT_EQ(run.fields.at("fps_limit"), "60");
    EXPECT_EQ(run.fields.at("internal_scale"), "2");
    // The reader never writes the configuration folder.
    EXPECT_FALSE(fs::exists(config));
    // The cache folder is created with its missing ancestors.
    EXPECT_EQ(run.fields.at("cache_dir"), (cache / "zr4-native").string());
    EXPECT_TRUE(fs::is_directory(cache / "zr4-native"));
}

TEST(SettingsProcess, ReadsTheFileUnderXdgConfigHomeAndAppliesTheEnvironment) {
    TempFolder temp;
    const fs::path config = temp.path() / "config";
    write_file(config / "zr4-native" / "settings.toml",
               "[graphics]\ninternal_scale = 12\nupscaler = \"lanczos\"\naa = \"fxaa\"\ntexture_filter = \"trilinear\"\n"
               "[fov]\nhorizontal = 45\n[game]\nlanguage = \"fr\"\n[display]\nfps_limit = 30\nmode = \"fullscreen\"\n");
    // A settings file in the home folder must not be read while XDG_CONFIG_HOME is set.
    write_file(temp.path() / ".config" / "zr4-native" / "settings.toml", "[display]\nfps_limit = 7\n");
    // The log goes into a "logs" folder that does not exist yet, so exit status 0 also requires
    // that opening the log there succeeds.
    const auto run = run_probe(temp.path() / "logs" / "run.log",
                               {"XDG_CONFIG_HOME=" + config.string(), "HOME=" + temp.path().string(),
                                "XDG_CACHE_HOME=" + (temp.path() / "cache").string(), "ZR4_FPS_LIMIT=5000",
                                "ZR4_SHADER_CACHE=off"});
    ASSERT_EQ(run.exit_status, 0);
    // The file's 12 is cut to 8. Lanczos maps to code 4, fxaa to 1 and trilinear to 2, and a field
    // of view of 45 is raised to 60.
    EXPECT_EQ(run.fields.at("internal_scale"), "8");
    EXPECT_EQ(run.fields.at("upscaler_mode"), "4");
    EXPECT_EQ(run.fields.at("aa_mode"), "1");
    EXPECT_EQ(run.fields.at("texture_filter_mode"), "2");
    EXPECT_EQ(run.fields.at("fov_horizontal"), "60");
    EXPECT_EQ(run.fields.at("language"), "fr");
    // ZR4_FPS_LIMIT=5000 replaces the file's 30 and is then cut to 1000.
    EXPECT_EQ(run.fields.at("fps_limit"), "1000");
    EXPECT_EQ(run.fields.at("shader_cache"), "0");
    EXPECT_EQ(run.fields.at("window_mode"), "fullscreen");
    ASSERT_EQ(run.log_lines.size(), 1u);
    EXPECT_EQ(unstamped(run.log_lines[0]),
              "gpu: graphics: internal resolution 8x, upscaler lanczos, sharpening 30%, anti-aliasing fxaa, "
              "ambient occlusion on, 100%, bloom on, 100%, anisotropy 16x, LOD bias 0, texture filter trilinear, "
              "shader cache off, aspect auto; frame rate limit 1000, vsync on, window fullscreen; boot waits skipped, "
              "blood more");
}

TEST(SettingsProcess, FallsBackToTheHomeFolderAndSurvivesABrokenFile) {
    TempFolder temp;
    write_file(temp.path() / ".config" / "zr4-native" / "settings.toml", "[display]\nfps_limit = 30\n");
    // An empty XDG_CONFIG_HOME counts as unset, so the file under HOME/.config is read.
    auto run = run_probe(temp.path() / "run.log", {"XDG_CONFIG_HOME=", "HOME=" + temp.path().string(),
                                                   "XDG_CACHE_HOME=" + (temp.path() / "cache").string()});
    ASSERT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.fields.at("fps_limit"), "30");

    // The unclosed "[display" header makes the whole file a parse error. The valid fps_limit = 30
    // before it is discarded too, and the default 60 comes back.
    write_file(temp.path() / ".config" / "zr4-native" / "settings.toml", "[display]\nfps_limit = 30\n[display\n");
    // This time XDG_CONFIG_HOME is not set at all, which also leads to the home folder.
    run = run_probe(temp.path() / "run.log", {"HOME=" + temp.path().string(),
                                              "XDG_CACHE_HOME=" + (temp.path() / "cache").string()});
    ASSERT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.fields.at("fps_limit"), "60");
    ASSERT_EQ(run.log_lines.size(), 1u);
    EXPECT_NE(run.log_lines[0].find("frame rate limit 60,"), std::string::npos);

    // A folder where the file should be is as good as no file.
    fs::remove(temp.path() / ".config" / "zr4-native" / "settings.toml");
    fs::create_directories(temp.path() / ".config" / "zr4-native" / "settings.toml");
    run = run_probe(temp.path() / "run.log", {"HOME=" + temp.path().string(),
                                              "XDG_CACHE_HOME=" + (temp.path() / "cache").string()});
    ASSERT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.fields.at("fps_limit"), "60");
}

// A named pipe where the file should be is as good as no file: the run does not wait for a writer.
TEST(SettingsProcess, NamedPipeInPlaceOfTheFileGivesTheDefaults) {
    TempFolder temp;
    const fs::path pipe = temp.path() / ".config" / "zr4-native" / "settings.toml";
    fs::create_directories(pipe.parent_path());
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // A probe stuck in its open is let go after a while by a writer that opens the pipe and sends a
    // setting; the writer's open succeeds only while some reader is waiting.
    std::atomic<bool> stuck{false};
    // After 1.5 s the writer opens the pipe without blocking. On a FIFO such an open fails while
    // no reader has it open, so it succeeds only if the probe is still waiting in its own open. If
    // the probe has already finished, the open fails and stuck stays false.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            stuck = true;
            const char text[] = "[display]\nfps_limit = 30\n";
            (void)!write(fd, text, sizeof text - 1);
            close(fd);
        }
    });
    // run_probe blocks this thread until the probe exits, while the writer thread runs beside it.
    const auto run = run_probe(temp.path() / "run.log", {"HOME=" + temp.path().string(),
                                                         "XDG_CACHE_HOME=" + (temp.path() / "cache").string()});
    writer.join();
    EXPECT_FALSE(stuck) << "the runtime waited for a writer on the named pipe";
    ASSERT_EQ(run.exit_status, 0);
    // 60 shows that the probe used no text from the pipe.
    EXPECT_EQ(run.fields.at("fps_limit"), "60");
}

}  // namespace
