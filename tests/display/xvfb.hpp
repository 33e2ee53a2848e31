// A private X server for one test: Xvfb on a display number it picks itself, DISPLAY pointed at it,
// and the server ended (by its own pid) with the object. Also a root-window screenshot reader.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zr4test {

class Xvfb {
public:
    explicit Xvfb(const char* screen = "1920x1080x24") {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buf[32] = {};
        size_t got = 0;
        while (got < sizeof buf - 1) {
            const ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
            if (n <= 0) break;
            got += size_t(n);
            if (buf[got - 1] == '\n') break;
        }
        close(fds[0]);
        if (got == 0) return;
        display_ = ":" + std::string(buf, buf + got - (buf[got - 1] == '\n' ? 1 : 0));
        setenv("DISPLAY", display_.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
    }
    ~Xvfb() { stop(); }
    // Ends the server; for callers that leave with _exit, which runs no destructors.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Vulkan on lavapipe with the validation layer and synchronisation validation on; the layer writes its
// messages to standard output, where the test's failure pattern looks for them.
inline void use_lavapipe_with_validation() {
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
    setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
    unsetenv("ZR4_HEADLESS");
}

// Output of a shell command (standard output only).
inline std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// One row of the root window as RGB triples.
inline std::vector<uint8_t> root_row(int y, int width) {
    const std::string out = command_output("import -window root -crop " + std::to_string(width) + "x1+0+" +
                                           std::to_string(y) + " -depth 8 rgb:- 2>/dev/null");
    return std::vector<uint8_t>(out.begin(), out.end());
}

// One column of the root window as RGB triples.
inline std::vector<uint8_t> root_column(int x, int height) {
    const std::string out = command_output("import -window root -crop 1x" + std::to_string(height) + "+" +
                                           std::to_string(x) + "+0 -depth 8 rgb:- 2>/dev/null");
    return std::vector<uint8_t>(out.begin(), out.end());
}

}  // namespace zr4test
