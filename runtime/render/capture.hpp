// Frame capture as PPM files, switched on by ZR4_DUMP_FRAMES, ZR4_DUMP_TIMES and ZR4_DUMP_RUN (files go
// into ZR4_DUMP_DIR, "." when unset). The flip runs the copy step before it presents and the write step
// after; both on the parsing thread under the GPU mutex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render/renderer.hpp"

namespace zr4rt::gpu::render {

inline constexpr int64_t kMostRunFrames = 600;

struct CaptureRun {
    double start = -1;  // seconds after the first flip that looked; -1 when unset
    int64_t count = 0;  // 0..600
    std::vector<BufferRecord> buffers;
    std::vector<uint64_t> frames;  // the frame number held by each filled buffer, in capture order
    uint32_t width = 0;
    uint32_t height = 0;
    bool finished = false;
};

// The texts' parsers, and the lists read once from the environment (owned by the capture state).
std::vector<uint64_t> parse_frame_list(const char* text);
std::vector<double> parse_time_list(const char* text);
CaptureRun parse_run(const char* text);
std::vector<uint64_t>& dump_frame_list();
std::vector<double>& dump_time_list();
CaptureRun& dump_run();

// Writes width x height B8G8R8A8 pixels (rows top to bottom, tightly packed) as a binary PPM. False when
// the file cannot be written.
bool write_ppm(const std::string& path, const uint8_t* bgra, uint32_t width, uint32_t height);
// "<ZR4_DUMP_DIR or .>/frame-<frame>.ppm".
std::string capture_path(uint64_t frame);

// Before the present: records the copies of the shown surface (already in the transfer-source layout)
// that this flip's captures want, on draw_commands.
void capture_copy(ImageRecord& image, uint32_t scaled_width, uint32_t scaled_height, uint64_t frame);
// After the present: writes what the copy step captured.
void capture_complete(uint64_t frame);

}  // namespace zr4rt::gpu::render
