// A headless Vulkan 1.3 device for shader tests: the loader's instance without any window, the CPU
// device (lavapipe), one graphics queue. The validation layer is not named here: the test's
// environment enables it (VK_INSTANCE_LAYERS, VK_LAYER_ENABLES), and every message it reports as an
// error is collected; a render during which one arrives fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

namespace zr4test::shader {

// One draw into float colour attachments, read back after the queue is idle.
struct Draw {
    std::vector<uint32_t> vertex_spirv, fragment_spirv;
    VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    uint32_t vertex_count = 0;
    // Per vertex, attribute_count vec4s of f32 at locations 0 .. attribute_count - 1 (interleaved).
    uint32_t attribute_count = 0;
    std::vector<float> vertices;
    // Uniform blocks as the renderer binds them: binding 0 for the vertex stage, binding 1 for the
    // fragment stage (empty: no such binding).
    std::vector<uint8_t> vertex_uniform, fragment_uniform;
    uint32_t width = 1, height = 1;
    uint32_t attachments = 1;  // VK_FORMAT_R32G32B32A32_SFLOAT each
    float clear[4] = {0, 0, 0, 0};
};

// One read-back attachment, rows top to bottom, four floats per pixel.
struct Image {
    uint32_t width = 0, height = 0;
    std::vector<float> rgba;
    const float* at(uint32_t x, uint32_t y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

class Lavapipe {
public:
    // The process's device, created on first use; null (with the reason in *why) when no Vulkan 1.3
    // CPU device can be opened.
    static Lavapipe* get(std::string* why = nullptr);

    // Renders the draw; false with the reason (including validation messages) in *error. One thread at a
    // time: the device has one queue and one command pool.
    bool render(const Draw& draw, std::vector<Image>& out, std::string* error);

    // Validation: errors counted since the last take_validation_messages, and their texts.
    size_t validation_errors() const;
    std::string take_validation_messages();
    // Makes a call the validation layer must refuse and reports whether an error arrived (the
    // count is left as before the probe). False means validation is not running.
    bool validation_live();

    VkDevice device() const { return device_; }
    VkPhysicalDevice physical_device() const { return physical_; }
    std::string device_name() const;

    Lavapipe(const Lavapipe&) = delete;
    Lavapipe& operator=(const Lavapipe&) = delete;

private:
    Lavapipe() = default;
    bool open(std::string* why);
    uint32_t memory_type(uint32_t bits, VkMemoryPropertyFlags flags) const;

    VkInstance instance_ = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    uint32_t queue_family_ = 0;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory_{};
};

}  // namespace zr4test::shader
