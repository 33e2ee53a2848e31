// The renderer's own cost of a frame that clears a 640 x 480 surface and flips, with and without a PPM
// capture of every frame. The parsing thread's CPU time is what the game loses; wall time also includes
// lavapipe's GPU work and the capture's fence wait. Lavapipe without the validation layer, hidden window,
// private Xvfb. Run by hand: bench_frames
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "render/renderer.hpp"
#include "xvfb.hpp"
#include "zr4rt/display.hpp"
#include "zr4rt/render.hpp"

using namespace zr4rt::gpu::render;

namespace {

constexpr int kFrames = 200;

double thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
double wall() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void frames(const char* name, uint32_t* m) {
    const double c0 = thread_cpu(), w0 = wall();
    for (int i = 0; i < kFrames; ++i) {
        m[0x1D90 / 4] = 0xFF000000u | uint32_t(i * 0x010203);
        clear(m, 0xF3);
        flip(m);
    }
    std::printf("%-26s %7.3f ms CPU, %7.3f ms wall per frame\n", name, (thread_cpu() - c0) * 1e3 / kFrames,
                (wall() - w0) * 1e3 / kFrames);
}

}  // namespace

int main() {
    zr4test::Xvfb xvfb;
    if (!xvfb.ok()) return std::puts("no Xvfb"), 1;
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
    const std::string dir = std::filesystem::temp_directory_path() / ("bench_frames." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("ZR4_DUMP_DIR", dir.c_str(), 1);
    // The second half of the frames is captured (the list is read at the first flip).
    std::string list;
    for (int i = kFrames; i < 2 * kFrames; ++i) list += (list.empty() ? "" : ",") + std::to_string(i);
    setenv("ZR4_DUMP_FRAMES", list.c_str(), 1);
    if (!zr4rt::display::init("Vantorr", 640, 480, true) || !init()) return std::puts("no renderer"), 1;
    renderer().scale = 1.0f;
    static uint32_t m[2048] = {};
    m[0x0200 / 4] = 640u << 16;
    m[0x0204 / 4] = 480u << 16;
    m[0x0208 / 4] = 0x25;  // A8R8G8B8 colour, 24-bit depth
    m[0x0214 / 4] = 0x400000;
    m[0x1D98 / 4] = 639u << 16;
    m[0x1D9C / 4] = 479u << 16;
    frames("clear and flip", m);
    frames("clear, flip and capture", m);
    std::printf("mid-frame flushes: %llu\n", static_cast<unsigned long long>(renderer().mid_frame_flushes));
    std::filesystem::remove_all(dir);
    xvfb.stop();
    return 0;
}
