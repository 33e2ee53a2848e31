// Post-processing and bloom costs on the display's device (private Xvfb, lavapipe, no validation layer:
// it would dominate). Per frame, submission to fence: the chain for 1280x960 into 1920x1440 with
// smaa + fsr1 + sharpening 0.3 (and lighter choices), bloom on a 1280x896 scene; and the device-idle
// waits when the window size changes every frame. On lavapipe these are regression figures only.
// Run by hand:  bench_post [frames]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gpu.hpp"
#include "render/bloom.hpp"
#include "render/post_chain.hpp"

namespace {

using namespace zr4rt::gpu::render;
using posttest::Gpu;
using posttest::Picture;
using posttest::Source;

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Picture picture(uint32_t w, uint32_t h) {
    Picture p(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* c = p.at(x, y);
            c[0] = (x / 24 + y / 24) % 2 ? 230 : 30;
            c[1] = uint8_t((x * 7 + y * 3) & 255);
            c[2] = uint8_t(y * 255 / h);
            c[3] = 255;
        }
    return p;
}

void report(const char* what, std::vector<double> t) {
    std::sort(t.begin(), t.end());
    std::printf("%-52s median %8.2f ms  p90 %8.2f ms  (%zu frames)\n", what, t[t.size() / 2], t[t.size() * 9 / 10],
                t.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
    std::string why;
    Gpu* gpu = Gpu::get(&why);
    if (!gpu) {
        std::fprintf(stderr, "no device: %s\n", why.c_str());
        return 1;
    }
    Source frame = gpu->upload(picture(1280, 960), 1280, 960, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    struct Case {
        const char* name;
        PostChoices c;
        uint32_t tw, th;
    } cases[] = {
        {"chain smaa+easu+rcas 1280x960 -> 1920x1440", {2, 5, 0.3f}, 1920, 1440},
        {"chain fxaa+lanczos 1280x960 -> 1920x1440", {1, 4, 0.0f}, 1920, 1440},
        {"chain easu alone 1280x960 -> 1920x1440", {0, 5, 0.0f}, 1920, 1440},
        {"chain bilinear 1280x960 -> 1920x1440", {0, 0, 0.0f}, 1920, 1440},
        {"chain rcas alone 1280x960", {0, 0, 0.3f}, 1280, 960},
    };
    for (const Case& k : cases) {
        gpu->chain(k.c, frame, 1280, 960, k.tw, k.th, nullptr);  // compiles the passes, makes the images
        std::vector<double> t;
        for (int i = 0; i < frames; ++i) {
            const double start = now_ms();
            gpu->chain(k.c, frame, 1280, 960, k.tw, k.th, nullptr);
            t.push_back(now_ms() - start);
        }
        report(k.name, t);
    }

    const uint64_t waits_before = post_idle_waits();
    for (int i = 0; i < 10; ++i) gpu->chain({0, 5, 0.0f}, frame, 1280, 960, i % 2 ? 1920 : 1600, 1200, nullptr);
    std::printf("%-52s %llu idle waits over 10 frames\n", "window size changing every frame",
                (unsigned long long)(post_idle_waits() - waits_before));
    gpu->destroy(frame);

    Source scene = gpu->upload(picture(1280, 896), 1280, 896, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, nullptr,
                               VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    std::vector<double> t;
    for (int i = 0; i <= frames; ++i) {
        const double start = now_ms();
        VkCommandBuffer cmd = gpu->begin();
        run_bloom(gpu->context(), cmd, scene.image, scene.view, 1280, 896);
        gpu->submit_and_wait();
        if (i) t.push_back(now_ms() - start);  // the first run builds the pipelines and the chain
    }
    report("bloom 1280x896 scene", t);
    gpu->destroy(scene);
    return 0;
}
