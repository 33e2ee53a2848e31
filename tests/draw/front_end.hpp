// The runtime brought up inside a test process for push-buffer scenes: its log in the test's folder,
// guest memory with a push buffer in it, the display's window on lavapipe (validation on) in the private
// X server the caller has started, and the front end reset to parse from that buffer. One per process.
#pragma once

#include <cstdint>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../display/xvfb.hpp"
#include "gpu/frontend.hpp"
#include "test_files.hpp"
#include "zr4rt/display.hpp"
#include "zr4rt/guest.h"
#include "zr4rt/hw.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "render/renderer.hpp"
#include "zr4test/kernel_world.hpp"
#include "zr4test/pushbuf.h"

namespace zr4test {

// Settings and the shader cache live in `dir`. On success *buffer is the physical offset of a push buffer
// of `bytes`, and PUT and the parse origin are at its start; false when the log, the display or the
// renderer could not be started (the log says which).
inline bool start_front_end(const ScratchDir& dir, uint32_t bytes, uint32_t width, uint32_t height, uint32_t* buffer) {
    use_lavapipe_with_validation();
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    std::string error;
    if (!zr4rt::log_open(dir / "run.log", error)) return false;
    kworld::init_runtime();
    *buffer = kworld::galloc(bytes, 4096) - zr4rt::mem::kRamView;
    if (!zr4rt::display::init("Vantorr", width, height, false) || !zr4rt::gpu::render::init()) return false;
    namespace gpu = zr4rt::gpu;
    gpu::detail::reset_front_end();
    for (uint32_t r : {gpu::kPgraphEnableReg, gpu::kPgraphStatus, zr4rt::hw::kPmcEnable, gpu::kUserDmaGet,
                       gpu::kCache1DmaGet, gpu::kCache1DmaPut, gpu::kPgraphSemaphore, gpu::kUserRef})
        M32(r) = 0;
    zr4_store32(zr4rt::hw::kDmaPut, *buffer);  // the first kick-off only sets the parse origin
    return true;
}

// What the one world of a test process keeps: a private X server, a folder, and the push buffer (physical
// offsets of its start and of the end of what has been written). `ok` once all of it has started.
class FrontEndWorld {
public:
    bool ok = false;
    Xvfb xvfb;
    ScratchDir dir;
    uint32_t buffer = 0;
    uint32_t end = 0;

    std::string log_text() const { return read_text(dir / "run.log"); }

protected:
    explicit FrontEndWorld(const char* screen = "1920x1080x24") : xvfb(screen) {}
    // A push buffer of `bytes` and a width x height window.
    void start(uint32_t bytes, uint32_t width, uint32_t height) {
        // The world is never destroyed (the renderer works in it to the end of the process), so what it holds
        // outside the process ends at exit: the server holds the test's output pipe open, and the folder would
        // stay behind in the temporary directory after every test.
        static FrontEndWorld* world = this;
        std::atexit([] {
            world->xvfb.stop();
            std::error_code ec;
            std::filesystem::remove_all(world->dir.path(), ec);
        });
        if (!xvfb.ok() || !start_front_end(dir, bytes, width, height, &buffer)) return;
        end = buffer;
        ok = true;
    }
};

// A test in the world W: its frame captures go to a folder of its own, drawn at the guest's resolution.
template <class W>
class FrontEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(W::get().ok) << "no display: " << W::get().log_text();
        setenv("ZR4_DUMP_DIR", out_.path().c_str(), 1);
        zr4rt::gpu::render::renderer().scale = 1.0f;
    }
    static std::string log_text() { return W::get().log_text(); }
    std::string capture_path(uint64_t frame) const { return out_ / ("frame-" + std::to_string(frame) + ".ppm"); }

    ScratchDir out_;
};

// Writes the words into guest RAM where they begin and moves PUT past them: the parser runs them at once.
// Returns the new end of the buffer.
inline uint32_t run_words(const PushBuffer& pb) {
    uint32_t a = zr4rt::mem::kRamView + pb.start();
    for (uint32_t word : pb.words()) M32(a) = word, a += 4;
    zr4_store32(zr4rt::hw::kDmaPut, pb.here());
    return pb.here();
}

}  // namespace zr4test
