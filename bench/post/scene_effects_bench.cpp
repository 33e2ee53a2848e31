// Ambient occlusion and bloom per frame through real draws: push-buffer frames of a 640 x 448 scene at
// internal scale 2 (1280 x 896 rendered) go through the parser and the draw on lavapipe (private Xvfb, no
// validation layer), timed from the first word to the frame's fence. A frame of 16 scene draws lets the
// overlay trigger the effects; the same frame with 15 does not: the difference is their cost per frame.
// On lavapipe a regression figure only. Run by hand:  bench_scene_effects [frames]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "../../tests/draw/draw_world.hpp"
#include "zr4rt/projection.hpp"

using namespace drawtest;
using namespace zr4rt::gpu::render;

namespace {

constexpr uint32_t kScene = 0x00400000, kDepth = 0x00600000, kOverlay = 0x00800000, kFormat = 0x25;

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One frame: the scene cleared and drawn with `scene_draws` depth-tested quads (a far wall and a floor),
// then an overlay quad, then the flip; returns milliseconds until the frame's fence.
double frame(int scene_draws) {
    const double start = now_ms();
    PushBuffer pb = next();
    surface(pb, kOverlay, 640, 448, kFormat, kDepth);
    flat_state(pb);
    clear(pb, 0xFF000000, 640, 448, 0xF0);
    surface(pb, kScene, 640, 448, kFormat, kDepth);
    pb.m(0x1D8C, {0xFFFFFF00});
    clear(pb, 0xFF808080, 640, 448, 0xF1);
    pb.m(0x030C, {1}).m(0x0354, {0x0203}).m(0x035C, {1});
    const float wall = 0.95f * 16777215.0f, near = 0.8f * 16777215.0f;
    for (int i = 0; i < scene_draws; ++i) {
        if (i % 2) {
            quad(pb, 0, 0, 640, 224, 0xFF808080, wall);
        } else {
            inline_draw(pb, 8,
                        {{0, 224, wall, 1, 0xFF808080}, {640, 224, wall, 1, 0xFF808080},
                         {640, 448, near, 1, 0xFFC0C0C0}, {0, 448, near, 1, 0xFFC0C0C0}});
        }
    }
    surface(pb, kOverlay, 640, 448, kFormat, kDepth);
    pb.m(0x030C, {0}).m(0x035C, {0});
    quad(pb, 0, 0, 64, 64, 0xFFFFFFFF, 0);
    run(flip(pb));
    Renderer& r = renderer();
    vkWaitForFences(r.context->device, 1, &r.frame_fence, VK_TRUE, ~0ull);
    return now_ms() - start;
}

double median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
    // The tests' world asks for the validation layer, which would dominate the figure: the loader is given
    // an empty layer folder instead. No captures either.
    static zr4test::ScratchDir no_layers;
    setenv("VK_LAYER_PATH", no_layers.path().c_str(), 1);
    setenv("ZR4_DUMP_FRAMES", "1000000", 1);
    if (!World::get().ok) {
        std::fprintf(stderr, "no display: %s\n", World::get().log_text().c_str());
        return 1;
    }
    renderer().scale = 2.0f;
    set_game_projection(1, 0.75f, 10, 20000);
    const uint64_t runs = renderer().ao_runs, blooms = renderer().bloom_runs;
    frame(16), frame(15);  // pipelines, effect set-up, surfaces
    std::vector<double> with, without;
    for (int i = 0; i < frames; ++i) {
        with.push_back(frame(16));
        without.push_back(frame(15));
    }
    const double a = median(with), b = median(without);
    std::printf("%-52s median %8.2f ms (%d frames, %llu occlusion and %llu bloom runs)\n",
                "frame with the scene effects (1280x896)", a, frames,
                (unsigned long long)(renderer().ao_runs - runs), (unsigned long long)(renderer().bloom_runs - blooms));
    std::printf("%-52s median %8.2f ms\n", "the same frame without them", b);
    std::printf("%-52s %8.2f ms per frame\n", "ambient occlusion + bloom", a - b);
    return 0;
}
