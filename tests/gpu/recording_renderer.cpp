/*
 * Test definitions of the renderer entry points the GPU front end calls. Each one takes the shared
 * mutex and appends its arguments to the one Recording that gpurec::rec returns. Tests clear that
 * Recording with reset and read it under the same lock. get_report also answers with a configured
 * result and can write it into guest memory.
 */
#include "recording_renderer.hpp"

#include "zr4rt/guest.h"
#include "zr4rt/render.hpp"

namespace gpurec {

// Function-local statics create the recording and its lock on first use, whatever order the
// executables initialise statics in.
Recording& rec() {
    static Recording r;
    return r;
}
std::mutex& rec_mutex() {
    static std::mutex m;
    return m;
}
void reset() {
    std::lock_guard<std::mutex> lock(rec_mutex());
    rec() = Recording{};
}

}  // namespace gpurec

namespace zr4rt::gpu::render {

using gpurec::rec;

void draw(const MethodShadow& s) {
    std::lock_guard<std::mutex> lock(gpurec::rec_mutex());
    rec().draws.push_back({s.primitive, s.indices, s.array_ranges, s.inline_words});
}
void clear(const uint32_t* method_data, uint32_t mask) {
    std::lock_guard<std::mutex> lock(gpurec::rec_mutex());
    rec().clears.push_back({mask, method_data[0x1D90 / 4]});
}
void flip(const uint32_t* method_data) {
    std::lock_guard<std::mutex> lock(gpurec::rec_mutex());
    rec().flip_surfaces.push_back(method_data[0x0210 / 4]);
}
void set_zpass_counting(bool on) {
    std::lock_guard<std::mutex> lock(gpurec::rec_mutex());
    rec().zpass.push_back(on);
}
void clear_report_value() {
    std::lock_guard<std::mutex> lock(gpurec::rec_mutex());
    ++rec().report_value_clears;
}
bool get_report(uint32_t address) {
    std::lock_guard<std::mutex> lock(gpurec::rec_mutex());
    rec().reports.push_back(address);
    if (rec().report_queries) M32(address + 8) = rec().provisional;
    return rec().report_queries;
}
void finish_frame() {
    std::lock_guard<std::mutex> lock(gpurec::rec_mutex());
    ++rec().finishes;
}

}  // namespace zr4rt::gpu::render
