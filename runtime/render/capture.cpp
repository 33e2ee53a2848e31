// Frame capture: the switches' lists, the GPU copies of the shown surface and the PPM files.
#include "render/capture.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "zr4rt/log.hpp"

namespace zr4rt::gpu::render {

namespace {

using Clock = std::chrono::steady_clock;

// Per-flip capture state shared by capture_copy and capture_complete. A nonzero width tells
// capture_complete that the single capture buffer holds a picture to write. The two origins are
// taken lazily, at the first flip that needs them.
struct CaptureState {
    BufferRecord buffer;      // the single capture's, kept between captures
    uint32_t width = 0;       // what this flip's single capture holds (0: none)
    uint32_t height = 0;
    bool run_completed = false;  // set by this flip's copy step
    bool time_origin_set = false;
    Clock::time_point time_origin;
    bool run_origin_set = false;
    Clock::time_point run_origin;
};

CaptureState& state() {
    // The object is never deleted, so the buffer it holds is not destroyed by this code at exit.
    static CaptureState* s = new CaptureState;  // lives until the process ends
    return *s;
}

double seconds_since(Clock::time_point origin) {
    return std::chrono::duration<double>(Clock::now() - origin).count();
}

// Without a renderer context the handles are only forgotten. The reset sets size to 0, so the next
// capture allocates again.
void destroy_buffer(BufferRecord& b) {
    Renderer& r = renderer();
    if (r.context) {
        if (b.buffer) vkDestroyBuffer(r.context->device, b.buffer, nullptr);
        if (b.memory) vkFreeMemory(r.context->device, b.memory, nullptr);  // unmaps too
    }
    b = BufferRecord{};
}

// Copies the picture's rectangle into `buffer` and makes it visible to the host once the fence signals.
void record_copy(ImageRecord& image, uint32_t w, uint32_t h, BufferRecord& buffer) {
    VkCommandBuffer cmd = renderer().draw_commands;
    VkBufferImageCopy copy{};
    // Mip level 0, layer 0, offset 0. A zero bufferRowLength and bufferImageHeight pack the rows
    // tightly, w * 4 bytes each, which is the layout write_ppm reads.
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {w, h, 1};
    // The image must already be in the transfer-source layout; this call records no layout change.
    vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.buffer, 1, &copy);
    VkBufferMemoryBarrier to_host{};
    to_host.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    to_host.srcQueueFamilyIndex = to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_host.buffer = buffer.buffer;
    to_host.size = VK_WHOLE_SIZE;
    // Orders the transfer writes before host reads, so the mapped bytes are valid once
    // capture_complete has waited on the frame fence.
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &to_host,
                         0, nullptr);
}

}  // namespace

// Decimal unsigned numbers separated by commas; parsing stops at the first separator that is not a
// comma. For "10,20," it pushes 10, skips the comma, pushes 20, skips the comma and stops at the
// end, giving [10,20]. Null or empty text gives an empty list.
std::vector<uint64_t> parse_frame_list(const char* text) {
    std::vector<uint64_t> out;
    if (!text || !*text) return out;
    const char* p = text;
    for (;;) {
        char* end = nullptr;
        out.push_back(std::strtoull(p, &end, 10));
        p = end;
        if (*p != ',') break;
        ++p;
        if (!*p) break;
    }
    return out;
}

// Seconds separated by commas. For "1.5,3" it gives [1.5,3], and a trailing comma ends the loop.
// capture_copy overwrites entries with -1 once they fire, so negative entries never capture.
std::vector<double> parse_time_list(const char* text) {
    std::vector<double> out;
    if (!text) return out;
    const char* p = text;
    while (*p) {
        char* end = nullptr;
        out.push_back(std::strtod(p, &end));
        p = end;
        if (*p != ',') break;
        ++p;
    }
    return out;
}

// Reads "start,count". For "2.5,120" it gives start 2.5 and count 120. A count of 1000 is clamped
// to 600, and a count of zero or less, or text without a comma, leaves count 0, which turns the
// run off.
CaptureRun parse_run(const char* text) {
    CaptureRun run;
    if (!text) return run;
    char* end = nullptr;
    run.start = std::strtod(text, &end);
    if (*end == ',') {
        const long n = std::strtol(end + 1, nullptr, 10);
        run.count = n <= 0 ? 0 : n > kMostRunFrames ? kMostRunFrames : n;
    }
    return run;
}

std::vector<uint64_t>& dump_frame_list() {
    // Parsed on the first call only; later changes to the environment are not seen.
    static std::vector<uint64_t>* list = new std::vector<uint64_t>(parse_frame_list(std::getenv("ZR4_DUMP_FRAMES")));
    return *list;
}

std::vector<double>& dump_time_list() {
    static std::vector<double>* list = new std::vector<double>(parse_time_list(std::getenv("ZR4_DUMP_TIMES")));
    return *list;
}

CaptureRun& dump_run() {
    static CaptureRun* run = new CaptureRun(parse_run(std::getenv("ZR4_DUMP_RUN")));
    return *run;
}

std::string capture_path(uint64_t frame) {
    const char* dir = std::getenv("ZR4_DUMP_DIR");
    // The name is built from the frame number only, so a capture always lands inside the folder.
    return std::string(dir && *dir ? dir : ".") + "/frame-" + std::to_string(frame) + ".ppm";
}

bool write_ppm(const std::string& path, const uint8_t* bgra, uint32_t width, uint32_t height) {
    // Written under a temporary name and moved into place whole: a failed write (a full disk) leaves no cut
    // picture behind and an earlier capture of the same name as it was.
    const std::string tmp = path + ".zr4tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    // Binary PPM header: magic, size, then the largest channel value.
    bool whole = std::fprintf(f, "P6\n%u %u\n255\n", width, height) > 0;
    // One RGB row is reused for every line, so memory stays at width * 3 bytes.
    std::vector<uint8_t> row(size_t(width) * 3);
    for (uint32_t y = 0; whole && y < height; ++y) {
        const uint8_t* in = bgra + size_t(y) * width * 4;
        for (uint32_t x = 0; x < width; ++x) {
            // Reorders BGRA to RGB and drops alpha. For example, the bytes 10 20 30 FF become 30
            // 20 10.
            row[x * 3] = in[x * 4 + 2];
            row[x * 3 + 1] = in[x * 4 + 1];
            row[x * 3 + 2] = in[x * 4];
        }
        whole = std::fwrite(row.data(), 1, row.size(), f) == row.size();
    }
    // The close runs even after a failed write, so the handle is always released. A close error
    // also marks the file as incomplete.
    whole = std::fclose(f) == 0 && whole;
    if (whole && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
    // Reached on any failure, including a failed rename, so no temporary file is left behind.
    std::remove(tmp.c_str());
    return false;
}

void capture_copy(ImageRecord& image, uint32_t w, uint32_t h, uint64_t frame) {
    CaptureState& s = state();
    // Clears what an earlier flip set, so capture_complete writes only what this flip recorded.
    s.width = s.height = 0;
    s.run_completed = false;

    bool single = false;
    for (uint64_t f : dump_frame_list())
        if (f == frame) single = true;
    std::vector<double>& times = dump_time_list();
    // The time list is consulted only when the frame list has not already picked this flip, so no
    // time entry is spent on a flip that captures anyway.
    if (!single && !times.empty()) {
        if (!s.time_origin_set) s.time_origin = Clock::now(), s.time_origin_set = true;
        const double now = seconds_since(s.time_origin);
        // At most one due entry fires per flip. With times [1,2], the first flip after 2.5 s takes
        // 1 and the next flip takes 2.
        for (double& t : times)
            if (t >= 0 && t <= now) {
                t = -1;
                single = true;
                break;
            }
    }
    if (single) {
        // Computed in 64 bits so that large sizes cannot wrap.
        const uint64_t bytes = uint64_t(w) * h * 4;
        // The buffer only grows; smaller captures reuse it.
        if (s.buffer.size < bytes) {
            destroy_buffer(s.buffer);
            // After a failed creation the record is reset, so the check below skips the capture
            // for this flip.
            if (!create_buffer(s.buffer, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT)) destroy_buffer(s.buffer);
        }
        if (s.buffer.buffer) {
            record_copy(image, w, h, s.buffer);
            s.width = w;
            s.height = h;
        }
    }

    CaptureRun& run = dump_run();
    if (run.finished || run.count == 0) return;
    // The run's clock starts at the first flip that reaches this point with a run still pending.
    if (!s.run_origin_set) s.run_origin = Clock::now(), s.run_origin_set = true;
    if (seconds_since(s.run_origin) < run.start) return;
    // All buffers are made at once, at the size of the first due flip. If any one fails, all are
    // freed and the run ends for good.
    if (run.buffers.empty()) {
        run.width = w;
        run.height = h;
        run.buffers.resize(size_t(run.count));
        for (BufferRecord& b : run.buffers)
            if (!create_buffer(b, uint64_t(w) * h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT)) {
                zr4rt::log("gpu: frame run capture: out of memory");
                for (BufferRecord& other : run.buffers) destroy_buffer(other);
                run.buffers.clear();
                run.finished = true;
                return;
            }
    }
    if (w != run.width || h != run.height) return;  // another size: the run waits for its own
    // The number of frames taken so far indexes the next empty buffer.
    record_copy(image, w, h, run.buffers[run.frames.size()]);
    run.frames.push_back(frame);
    // Only the flip that fills the last buffer hands the run to capture_complete.
    s.run_completed = run.frames.size() == run.buffers.size();
}

void capture_complete(uint64_t frame) {
    CaptureState& s = state();
    Renderer& r = renderer();
    if (s.width != 0) {
        // The copy sits in this flip's draw_commands, so its fence must signal before the mapped
        // bytes are read.
        vkWaitForFences(r.context->device, 1, &r.frame_fence, VK_TRUE, UINT64_MAX);
        const std::string path = capture_path(frame);
        if (write_ppm(path, s.buffer.mapped, s.width, s.height))
            zr4rt::log("gpu: frame %llu written to %s", static_cast<unsigned long long>(frame), path.c_str());
        s.width = s.height = 0;
    }
    if (s.run_completed) {
        s.run_completed = false;
        CaptureRun& run = dump_run();
        // The run's copies were recorded over many flips, so the whole device is waited on rather
        // than one fence.
        vkDeviceWaitIdle(r.context->device);
        for (size_t i = 0; i < run.buffers.size(); ++i)
            write_ppm(capture_path(run.frames[i]), run.buffers[i].mapped, run.width, run.height);
        zr4rt::log("gpu: frame run of %zu frames (%llu-%llu) written", run.buffers.size(),
                   static_cast<unsigned long long>(run.frames.front()),
                   static_cast<unsigned long long>(run.frames.back()));
        for (BufferRecord& b : run.buffers) destroy_buffer(b);
        run.buffers.clear();
        // Marks the run done, so capture_copy never starts it again in this process.
        run.finished = true;
    }
}

}  // namespace zr4rt::gpu::render
