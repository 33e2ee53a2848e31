// The display's own Vulkan device (hidden window on a private Xvfb, lavapipe, validation layer on from
// the test's environment) with what the post-processing tests need around it: pictures uploaded into
// sampled images, passes and chains recorded and submitted, and target images read back as bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>
#include <vulkan/vulkan_core.h>

#include "render/post_chain.hpp"
#include "test_files.hpp"
#include "zr4rt/display.hpp"
#include "zr4rt/log.hpp"

namespace posttest {

// RGBA8 pixels, rows top to bottom.
struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
    Picture() = default;
    Picture(uint32_t w, uint32_t h) : width(w), height(h), rgba(size_t(w) * h * 4, 0) {}
    uint8_t* at(uint32_t x, uint32_t y) { return &rgba[(size_t(y) * width + x) * 4]; }
    const uint8_t* at(uint32_t x, uint32_t y) const { return &rgba[(size_t(y) * width + x) * 4]; }
    float f(uint32_t x, uint32_t y, int c) const { return at(x, y)[c] / 255.0f; }
};

// A source image in the transfer-source layout (the presenter's frame) or, for single passes, in the
// shader-read-only layout.
struct Source {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    uint32_t width = 0, height = 0;
};

class Gpu {
public:
    static Gpu* get(std::string* why);
    const zr4rt::display::VulkanContext& context() const { return *context_; }

    // The picture in the top-left corner of a width x height image (the rest keeps `fill`).
    Source upload(const Picture& picture, uint32_t width, uint32_t height, VkImageLayout layout,
                  const uint8_t fill[4] = nullptr, VkFormat format = VK_FORMAT_R8G8B8A8_UNORM,
                  VkImageUsageFlags extra_usage = 0);
    // A D32 depth image with the given depths (rows top to bottom), in the read-only depth layout.
    Source upload_depth(const std::vector<float>& depth, uint32_t width, uint32_t height);
    void destroy(Source& source);

    // One pass from the source (shader-read-only) into a fresh target of target size; read back.
    Picture pass(const std::string& name, const Source& source, uint32_t picture_width, uint32_t picture_height,
                 uint32_t target_width, uint32_t target_height, const zr4rt::gpu::render::PostConstants& constants,
                 const Source* extra = nullptr);

    // The whole chain on a frame image in the transfer-source layout; the result (when any) read back.
    bool chain(const zr4rt::gpu::render::PostChoices& choices, const Source& frame, uint32_t source_width,
               uint32_t source_height, uint32_t target_width, uint32_t target_height, Picture* out);

    VkCommandBuffer begin();
    VkFence fence() const { return fence_; }
    void submit_and_wait();
    // A colour-attachment image is copied through the transfer-source layout and put back.
    Picture read(VkImage image, VkImageLayout layout, uint32_t width, uint32_t height);

private:
    const zr4rt::display::VulkanContext* context_ = nullptr;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer cmd_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    uint32_t memory_type(uint32_t bits, VkMemoryPropertyFlags flags) const;
    void make_image(Source& s, VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect);
    void buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer* buffer, VkDeviceMemory* memory);
};

// A test on that device with the runtime's log in a file of its own (the runs' messages are checked
// there); skipped, with the reason, where there is no device.
class GpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        gpu_ = Gpu::get(&why);
        if (!gpu_) GTEST_SKIP() << why;
        std::string error;
        ASSERT_TRUE(zr4rt::log_open(dir_ / "run.log", error)) << error;
    }
    std::string log_text() const { return zr4test::read_text(dir_ / "run.log"); }

    Gpu* gpu_ = nullptr;
    zr4test::ScratchDir dir_;
};

}  // namespace posttest
