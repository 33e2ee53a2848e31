// A renderer that records what the front end asks of it, linked into the GPU tests in place of the least
// forms (the executables export these definitions, which the runtime library then calls).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "zr4rt/gpu_shadow.hpp"

namespace gpurec {

struct Draw {
    uint32_t primitive = 0;
    std::vector<uint32_t> indices;
    std::vector<zr4rt::gpu::ArrayRange> ranges;
    std::vector<uint32_t> inline_words;
};

struct Clear {
    uint32_t mask = 0;
    uint32_t colour = 0;  // the clear-colour method word at the time of the clear
};

struct Recording {
    std::vector<Draw> draws;
    std::vector<Clear> clears;
    std::vector<uint32_t> flip_surfaces;  // colour-surface offset word at each flip
    std::vector<bool> zpass;
    int report_value_clears = 0;
    std::vector<uint32_t> reports;
    int finishes = 0;
    // What get_report answers; when true it writes this provisional result at address + 8.
    bool report_queries = false;
    uint32_t provisional = 0x1234;
};

// The recording (take the lock while the front end may run on other threads).
Recording& rec();
std::mutex& rec_mutex();
void reset();

}  // namespace gpurec
