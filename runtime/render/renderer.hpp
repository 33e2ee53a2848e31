// The renderer's one process-wide record and the resources every renderer unit builds on: image and
// buffer records, the layout barrier, image and buffer creation, texture upload through the per-frame
// staging buffer, and the mid-frame flush. Everything here runs on the thread that parses the push buffer
// with the GPU mutex held (or on the runner's thread before any game thread exists); the record has no
// lock of its own. Nothing here is ever destroyed except images retired by their owners.
#pragma once

#include <shaderc/shaderc.h>
#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "render/scene_tracking.hpp"
#include "zr4rt/display.hpp"

namespace zr4rt::gpu::render {

// One renderer-owned image (surface, texture or placeholder).
struct ImageRecord {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    // Depth surfaces: a view of depth and stencil for rendering (`view` shows depth alone, for sampling).
    VkImageView attachment_view = VK_NULL_HANDLE;
    uint32_t layout = VK_IMAGE_LAYOUT_UNDEFINED;  // as recorded so far in the command buffers
    uint32_t format = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t levels = 1;
    uint32_t layers = 1;  // 6 for a cube image
    uint8_t depth = 0;    // holds depth and stencil
};

// One host-visible buffer, mapped for its lifetime.
struct BufferRecord {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint8_t* mapped = nullptr;
    uint64_t size = 0;
    uint64_t used = 0;  // bytes handed out since the last reset (vertex ring and staging only)
};

// One game surface (colour or depth), named by its offset in the graphics processor's memory. The image
// only grows; the picture of the latest request occupies (0, 0)-(scaled width, scaled height) of it.
// `image` comes first so that a bound image record leads back to its surface.
struct SurfaceRecord {
    ImageRecord image;
    uint32_t offset = 0;
    uint32_t logical_width = 0;  // the largest guest size ever asked for at this offset
    uint32_t logical_height = 0;
    uint32_t scaled_width = 0;  // the size asked for last, times the internal scale
    uint32_t scaled_height = 0;
};
// Node-based, so a record (and the image record bound for drawing) keeps its address while others are added.
using SurfaceMap = std::unordered_map<uint32_t, SurfaceRecord>;

inline constexpr uint64_t kRendererBufferBytes = 134217728;  // vertex ring and staging, 128 MiB each
inline constexpr uint32_t kQueryCount = 8192;
inline constexpr uint32_t kDepthD32S8 = VK_FORMAT_D32_SFLOAT_S8_UINT;  // 130
inline constexpr uint32_t kDepthD24S8 = VK_FORMAT_D24_UNORM_S8_UINT;   // 129

struct Renderer {
    const display::VulkanContext* context = nullptr;  // null before initialisation and after a failed one
    VkPhysicalDeviceMemoryProperties memory_properties{};
    uint64_t uniform_alignment = 256;
    uint32_t depth_format = kDepthD32S8;
    bool depth_sampleable = false;
    PFN_vkCmdPushDescriptorSetKHR push_descriptor = nullptr;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer draw_commands = VK_NULL_HANDLE;
    VkCommandBuffer upload_commands = VK_NULL_HANDLE;  // submitted ahead of draw_commands
    VkFence frame_fence = VK_NULL_HANDLE;
    bool frame_open = false;
    BufferRecord vertex_ring;
    BufferRecord staging;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    shaderc_compiler_t compiler = nullptr;
    shaderc_compile_options_t compile_options = nullptr;
    std::unordered_map<uint64_t, VkShaderModule> vertex_modules;  // null module: a remembered failure
    std::unordered_map<uint64_t, VkShaderModule> pixel_modules;
    std::unordered_map<uint64_t, VkPipeline> pipelines;
    std::string shader_dir;
    std::string source_dir;
    void (*progress)(size_t done, size_t total) = nullptr;
    VkPipelineCache pipeline_cache = VK_NULL_HANDLE;
    bool cache_dirty = false;
    bool replaying = false;
    std::unordered_map<uint32_t, VkSampler> samplers;
    ImageRecord dummy_texture;
    std::unordered_map<uint32_t, ImageRecord> feedback_copies;
    std::vector<ImageRecord> retired[2];  // by the frame counter's low bit; freed two frames later
    bool rendering_open = false;
    bool restart_rendering = false;
    ImageRecord* bound_colour = nullptr;
    ImageRecord* bound_depth = nullptr;
    uint64_t frame = 0;
    uint32_t last_shown = 0;
    float scale = 1.0f;
    bool unavailable = false;
    uint64_t draws = 0;
    uint64_t skipped_draws = 0;
    uint64_t mid_frame_flushes = 0;
    float max_anisotropy = 1.0f;
    VkQueryPool query_pool = VK_NULL_HANDLE;
    uint32_t next_query = 0;
    bool zpass_counting = false;
    std::vector<uint32_t> window_queries;
    // The device's limits, read at initialisation: images beyond them are refused before Vulkan sees them.
    VkPhysicalDeviceLimits limits{};
    // The game's surfaces by offset (method 0x0210 for colour, 0x0214 for depth).
    SurfaceMap colour_surfaces;
    SurfaceMap depth_surfaces;
    // The scene candidate and its count this frame (the draw's scene tracking); the effects' successful
    // runs since start.
    SceneTracker scene;
    uint64_t ao_runs = 0;
    uint64_t bloom_runs = 0;
};

// The record (built empty when the library loads).
Renderer& renderer();
// Resets the record to its empty state; run by a static initialiser.
void init_record();

// Sets up the Vulkan part on first use; true when the renderer can render.
bool init();
// Opens the frame if it is not open.
void begin_frame();
float internal_scale();
bool is_drawlog_frame();
// "gpu: <text>" the first time a text is passed.
void log_once(const char* text);
// Counts a skipped draw; logs at the counts 1, 2, 4, ..., 4096 of each reason.
void skip_draw(const char* reason);
// The scale that matches a window of that height: height / 480 rounded half away from zero, in 1..8.
float scale_for_window_height(uint32_t height);

// Fills the record and creates image, memory and view; false on any failure, and without calling Vulkan
// for a size, level or layer count beyond the device's limits.
bool create_image(ImageRecord& record, uint32_t format, uint32_t width, uint32_t height, uint32_t levels, bool cube,
                  uint32_t usage, bool depth, uint32_t extent_depth);
// Creates, backs and maps a host-visible coherent buffer.
bool create_buffer(BufferRecord& record, uint64_t size, uint32_t usage);
// Records the layout barrier into cmd (nothing when already there); returns the layout before the call.
uint32_t transition_image(VkCommandBuffer cmd, ImageRecord& record, uint32_t layout);
// Creates the record's image and fills it from `bytes` (bc_kind 0: B8G8R8A8 texels; 1..3: BC1..BC3).
bool upload_texture(ImageRecord& record, uint32_t bc_kind, uint32_t width, uint32_t height, uint32_t levels,
                    const std::vector<uint8_t>& bytes, const std::vector<uint64_t>& level_offsets, bool cube,
                    uint32_t extent_depth);
// Submits command buffers of the frame on the queue, signalling `fence` when it is not null. True when they
// were submitted; on false their work is lost, but a fence given is still signalled.
bool submit_frame_work(const VkCommandBuffer* buffers, uint32_t count, VkFence fence);
// Submits the frame so far, waits for it, empties the staging buffer and the vertex ring and goes on.
void flush_mid_frame();
// Destroys view, image and memory and resets the record.
void free_image(ImageRecord& record);

// Writes the results of the previous frame's visibility reports into guest memory (visibility unit).
void resolve_visibility();

}  // namespace zr4rt::gpu::render
