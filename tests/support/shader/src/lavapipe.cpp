/*
 * Opens one headless Vulkan instance and CPU device for the process, then renders one Draw per
 * call with dynamic rendering and reads every colour attachment back into host memory. When the
 * debug-utils extension is offered, a messenger sends error-severity messages into a counter and
 * text buffer that share one mutex. render compares that counter before and after its work and
 * fails when it rose, and take_validation_messages drains it. Each render builds its own buffers,
 * images, pipeline, descriptor set, fence and command buffer inside a Resources object, which
 * frees them on every return path. Only the instance, device, queue and command pool live from one
 * call to the next.
 */
#include "zr4test/shader/lavapipe.hpp"

#include <cstring>
#include <mutex>
#include <utility>

namespace zr4test::shader {
namespace {

// A Vulkan structure with its type set and everything else zero.
template <class T>
T make(VkStructureType type) {
    // Value-initialisation zeroes every member, pNext included, so a chain exists only where the
    // caller sets one.
    T value{};
    value.sType = type;
    return value;
}

// These are written by the callback on whatever thread makes the Vulkan call and read by the
// accessors, always under g_messages_lock. g_errors counts only error-severity messages.
std::mutex g_messages_lock;
size_t g_errors = 0;
std::string g_messages;

VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT, const VkDebugUtilsMessengerCallbackDataEXT* data,
                                          void*) {
    // Warnings are delivered, because messenger_info asks for them, but they are neither counted
    // nor kept.
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        std::lock_guard lock(g_messages_lock);
        ++g_errors;
        g_messages += data && data->pMessage ? data->pMessage : "(validation error without text)";
        g_messages += '\n';
    }
    // Returning VK_FALSE lets the Vulkan call that raised the message go on; a message never
    // aborts a call.
    return VK_FALSE;
}

VkDebugUtilsMessengerCreateInfoEXT messenger_info() {
    auto info = make<VkDebugUtilsMessengerCreateInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
    info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    info.pfnUserCallback = on_message;
    return info;
}

bool has_instance_extension(const char* name) {
    uint32_t count = 0;
    // The first call asks only for the count and the second fills the list. A null layer name asks
    // for the implementation's extensions and those of implicitly enabled layers.
    vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> list(count);
    vkEnumerateInstanceExtensionProperties(nullptr, &count, list.data());
    for (const auto& e : list)
        if (std::strcmp(e.extensionName, name) == 0) return true;
    return false;
}

// Everything one render creates, destroyed in one place whatever path the render leaves by.
struct Resources {
    // device and pool belong to the Lavapipe. They are only used here to destroy and free, never
    // destroyed themselves.
    VkDevice device = VK_NULL_HANDLE;
    std::vector<VkShaderModule> modules;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
    std::vector<VkBuffer> buffers;
    std::vector<VkImage> images;
    std::vector<VkImageView> views;
    std::vector<VkDeviceMemory> memories;
    VkFence fence = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer commands = VK_NULL_HANDLE;

    // Destruction follows dependencies: the command buffer and fence go first, the pipeline before
    // its layout, views before images, and buffers and images before the memory bound to them. The
    // descriptor set goes with its pool. Null handles and empty vectors are skipped, so a render
    // that left early frees only what it made.
    ~Resources() {
        if (commands) vkFreeCommandBuffers(device, pool, 1, &commands);
        if (fence) vkDestroyFence(device, fence, nullptr);
        if (pipeline) vkDestroyPipeline(device, pipeline, nullptr);
        if (pipeline_layout) vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
        if (descriptor_pool) vkDestroyDescriptorPool(device, descriptor_pool, nullptr);
        if (set_layout) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
        for (auto m : modules) vkDestroyShaderModule(device, m, nullptr);
        for (auto v : views) vkDestroyImageView(device, v, nullptr);
        for (auto i : images) vkDestroyImage(device, i, nullptr);
        for (auto b : buffers) vkDestroyBuffer(device, b, nullptr);
        for (auto m : memories) vkFreeMemory(device, m, nullptr);
    }
};

}  // namespace

// The first call tries to open the device and later calls return the same result. A recorded
// failure is never retried, and every later call reports the same reason.
Lavapipe* Lavapipe::get(std::string* why) {
    static std::mutex lock;
    static Lavapipe* instance = nullptr;
    static std::string failure;
    std::lock_guard guard(lock);
    if (!instance && failure.empty()) {
        auto* candidate = new Lavapipe();
        // open writes its reason into failure. The default text covers an open that fails without
        // giving one.
        if (candidate->open(&failure))
            instance = candidate;
        else if (failure.empty())
            failure = "cannot open a Vulkan device";
    }
    // On success why is left untouched.
    if (!instance && why) *why = failure;
    return instance;
}

bool Lavapipe::open(std::string* why) {
    auto app = make<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "zr4 shader tests";
    app.apiVersion = VK_API_VERSION_1_3;
    auto info = make<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    info.pApplicationInfo = &app;
    const char* debug_utils = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    VkDebugUtilsMessengerCreateInfoEXT messenger = messenger_info();
    // Without the extension no messenger exists, so no errors are ever collected, render cannot
    // detect validation failures, and validation_live returns false.
    const bool with_messages = has_instance_extension(debug_utils);
    if (with_messages) {
        info.enabledExtensionCount = 1;
        info.ppEnabledExtensionNames = &debug_utils;
        // Chaining the messenger info into instance creation also reports messages raised by
        // vkCreateInstance itself.
        info.pNext = &messenger;
    }
    if (vkCreateInstance(&info, nullptr, &instance_) != VK_SUCCESS) {
        *why = "vkCreateInstance failed";
        return false;
    }
    if (with_messages) {
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance_, "vkCreateDebugUtilsMessengerEXT"));
        // If the entry point is missing, messenger_ stays null and no messages arrive after
        // instance creation.
        if (create) create(instance_, &messenger, nullptr, &messenger_);
    }
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance_, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance_, &count, devices.data());
    for (auto d : devices) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(d, &p);
        // The first CPU-type device reporting at least 1.3 is taken, and other device types are
        // skipped even when present. Packed versions compare numerically, so 1.3.x of any patch
        // level passes and 1.2 does not.
        if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU && p.apiVersion >= VK_API_VERSION_1_3) {
            physical_ = d;
            break;
        }
    }
    if (!physical_) {
        *why = "no Vulkan 1.3 CPU device (lavapipe) among " + std::to_string(count) + " devices";
        return false;
    }
    vkGetPhysicalDeviceMemoryProperties(physical_, &memory_);
    // count is reused here for the number of queue families.
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &count, families.data());
    // UINT32_MAX marks that no family was found; a real index is always smaller.
    queue_family_ = UINT32_MAX;
    for (uint32_t i = 0; i < count; ++i)
        if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
            queue_family_ = i;
            break;
        }
    if (queue_family_ == UINT32_MAX) {
        *why = "the CPU device has no graphics queue";
        return false;
    }
    const float priority = 1.0f;
    auto queue = make<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    queue.queueFamilyIndex = queue_family_;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    // Dynamic rendering lets render draw with vkCmdBeginRendering and no render pass.
    // Synchronization2 is needed for the vkCmdPipelineBarrier2 calls in render.
    auto v13 = make<VkPhysicalDeviceVulkan13Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    v13.dynamicRendering = VK_TRUE;
    v13.synchronization2 = VK_TRUE;
    auto dinfo = make<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    dinfo.pNext = &v13;
    dinfo.queueCreateInfoCount = 1;
    dinfo.pQueueCreateInfos = &queue;
    if (vkCreateDevice(physical_, &dinfo, nullptr, &device_) != VK_SUCCESS) {
        *why = "vkCreateDevice failed";
        return false;
    }
    vkGetDeviceQueue(device_, queue_family_, 0, &queue_);
    auto pool = make<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // Each render allocates one command buffer from this pool and frees it in Resources. The pool
    // is shared, which is why renders must not run concurrently.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = queue_family_;
    vkCreateCommandPool(device_, &pool, nullptr, &pool_);
    return true;
}

std::string Lavapipe::device_name() const {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(physical_, &p);
    // deviceName is a null-terminated char array, so it converts directly to std::string.
    return p.deviceName;
}

size_t Lavapipe::validation_errors() const {
    std::lock_guard lock(g_messages_lock);
    return g_errors;
}

// Resetting the count and emptying the text under one lock keeps them paired. A count of zero
// always comes with an empty text, apart from text cleared by an earlier take.
std::string Lavapipe::take_validation_messages() {
    std::lock_guard lock(g_messages_lock);
    g_errors = 0;
    return std::exchange(g_messages, {});
}

bool Lavapipe::validation_live() {
    size_t before;
    std::string kept;
    {
        // The snapshot lets the probe be undone afterwards.
        std::lock_guard lock(g_messages_lock);
        before = g_errors;
        kept = g_messages;
    }
    // A buffer of size 0 is invalid; the layer refuses it before the driver sees it.
    auto info = make<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = 0;
    info.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    // The handle is destroyed in case the driver accepts the call anyway; only the arrival of a
    // message decides the result.
    if (vkCreateBuffer(device_, &info, nullptr, &buffer) == VK_SUCCESS && buffer) vkDestroyBuffer(device_, buffer, nullptr);
    std::lock_guard lock(g_messages_lock);
    const bool seen = g_errors > before;
    // Restoring both values erases the probe's message. It also discards any error another thread
    // raised between the snapshot and this point.
    g_errors = before;
    g_messages = kept;
    return seen;
}

// Returns the first type that is allowed by the bits mask and has every requested flag; flags of 0
// match any allowed type. For example, with bits 0b0110 the result is 1 if type 1 has the flags,
// else 2 if it has them, else UINT32_MAX.
uint32_t Lavapipe::memory_type(uint32_t bits, VkMemoryPropertyFlags flags) const {
    for (uint32_t i = 0; i < memory_.memoryTypeCount; ++i)
        if ((bits & (1u << i)) && (memory_.memoryTypes[i].propertyFlags & flags) == flags) return i;
    return UINT32_MAX;
}

bool Lavapipe::render(const Draw& draw, std::vector<Image>& out, std::string* error) {
    const auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    // out is cleared first, so every early failure returns with out empty.
    out.clear();
    if (draw.attachments == 0 || draw.width == 0 || draw.height == 0) return fail("empty target");
    // Each vertex needs attribute_count vec4s; for example, 3 vertices with 2 attributes need
    // exactly 24 floats.
    if (draw.vertices.size() != size_t(draw.vertex_count) * draw.attribute_count * 4)
        return fail("vertex data does not match vertex_count x attribute_count");
    // The baseline means errors left over from earlier calls do not fail this render. A failure
    // message still includes their text, because take_validation_messages drains everything.
    const size_t errors_before = validation_errors();
    // r is declared after the argument checks, so every later return frees what has been made up
    // to that point.
    Resources r;
    r.device = device_;
    r.pool = pool_;
    const VkFormat format = VK_FORMAT_R32G32B32A32_SFLOAT;

    // Host-visible buffers hold the vertices, the uniform blocks and the read-back.
    const auto make_buffer = [&](VkDeviceSize size, VkBufferUsageFlags usage, void** mapped) -> VkBuffer {
        auto info = make<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
        // A zero-size buffer is invalid, so a zero request gets 16 bytes.
        info.size = size ? size : 16;
        info.usage = usage;
        VkBuffer buffer;
        if (vkCreateBuffer(device_, &info, nullptr, &buffer) != VK_SUCCESS) return VK_NULL_HANDLE;
        // Each handle is recorded as soon as it exists, so a failure in the following steps still
        // frees it.
        r.buffers.push_back(buffer);
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(device_, buffer, &req);
        auto alloc = make<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex =
            memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        VkDeviceMemory memory;
        if (alloc.memoryTypeIndex == UINT32_MAX || vkAllocateMemory(device_, &alloc, nullptr, &memory) != VK_SUCCESS)
            return VK_NULL_HANDLE;
        r.memories.push_back(memory);
        vkBindBufferMemory(device_, buffer, memory, 0);
        // Memory stays mapped until it is freed. Because it is host-coherent, the memcpy calls
        // need no flush and the read-back needs no invalidate.
        vkMapMemory(device_, memory, 0, VK_WHOLE_SIZE, 0, mapped);
        return buffer;
    };

    // mapped is shared by the vertex and uniform buffers, and each copy uses it right after its
    // own make_buffer call.
    void* mapped = nullptr;
    VkBuffer vertex_buffer = VK_NULL_HANDLE;
    // A draw with no vertices or no attributes binds no vertex buffer.
    if (draw.vertex_count && draw.attribute_count) {
        vertex_buffer = make_buffer(draw.vertices.size() * sizeof(float), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &mapped);
        if (!vertex_buffer) return fail("cannot create the vertex buffer");
        std::memcpy(mapped, draw.vertices.data(), draw.vertices.size() * sizeof(float));
    }
    VkBuffer uniforms[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    const std::vector<uint8_t>* blocks[2] = {&draw.vertex_uniform, &draw.fragment_uniform};
    // The index is the binding number: 0 for the vertex block and 1 for the fragment block.
    for (int i = 0; i < 2; ++i) {
        if (blocks[i]->empty()) continue;
        uniforms[i] = make_buffer(blocks[i]->size(), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, &mapped);
        if (!uniforms[i]) return fail("cannot create a uniform buffer");
        std::memcpy(mapped, blocks[i]->data(), blocks[i]->size());
    }
    // Each pixel takes four 32-bit floats, or 16 bytes; for example, a 4x2 target needs 128 bytes
    // per attachment.
    const VkDeviceSize image_bytes = VkDeviceSize(draw.width) * draw.height * 16;
    void* readback_memory = nullptr;
    VkBuffer readback =
        make_buffer(image_bytes * draw.attachments, VK_BUFFER_USAGE_TRANSFER_DST_BIT, &readback_memory);
    if (!readback) return fail("cannot create the read-back buffer");

    for (uint32_t i = 0; i < draw.attachments; ++i) {
        auto info = make<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {draw.width, draw.height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        VkImage image;
        if (vkCreateImage(device_, &info, nullptr, &image) != VK_SUCCESS) return fail("cannot create an attachment");
        r.images.push_back(image);
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(device_, image, &req);
        auto alloc = make<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
        alloc.allocationSize = req.size;
        // Device-local memory is preferred, with any allowed type as the fallback.
        alloc.memoryTypeIndex = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        if (alloc.memoryTypeIndex == UINT32_MAX) alloc.memoryTypeIndex = memory_type(req.memoryTypeBits, 0);
        VkDeviceMemory memory;
        if (vkAllocateMemory(device_, &alloc, nullptr, &memory) != VK_SUCCESS) return fail("cannot allocate an attachment");
        r.memories.push_back(memory);
        vkBindImageMemory(device_, image, memory, 0);
        auto view = make<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        view.image = image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView v;
        vkCreateImageView(device_, &view, nullptr, &v);
        r.views.push_back(v);
    }

    // Shaders, layouts, the pipeline.
    const std::vector<uint32_t>* code[2] = {&draw.vertex_spirv, &draw.fragment_spirv};
    for (auto* words : code) {
        auto info = make<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
        info.codeSize = words->size() * 4;
        info.pCode = words->data();
        VkShaderModule module;
        // Empty SPIR-V is refused before the driver is called; both stages are required.
        if (words->empty() || vkCreateShaderModule(device_, &info, nullptr, &module) != VK_SUCCESS)
            return fail("cannot create a shader module");
        r.modules.push_back(module);
    }
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    // A binding is declared only for a block that has data. With neither, the set layout is empty
    // but still forms set 0 of the pipeline layout.
    for (uint32_t i = 0; i < 2; ++i)
        if (uniforms[i])
            bindings.push_back({i, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1,
                                i == 0 ? VkShaderStageFlags(VK_SHADER_STAGE_VERTEX_BIT)
                                       : VkShaderStageFlags(VK_SHADER_STAGE_FRAGMENT_BIT),
                                nullptr});
    auto set_info = make<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    set_info.bindingCount = uint32_t(bindings.size());
    set_info.pBindings = bindings.data();
    vkCreateDescriptorSetLayout(device_, &set_info, nullptr, &r.set_layout);
    auto layout_info = make<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &r.set_layout;
    vkCreatePipelineLayout(device_, &layout_info, nullptr, &r.pipeline_layout);

    VkPipelineShaderStageCreateInfo stages[2]{};
    for (int i = 0; i < 2; ++i) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
        // The modules were created in the order vertex then fragment, which matches the stage
        // order here.
        stages[i].module = r.modules[i];
        stages[i].pName = "main";
    }
    // The stride is attribute_count * 16 bytes, and attribute i sits at offset i * 16. For
    // example, 2 attributes give a stride of 32 with location 1 at offset 16.
    VkVertexInputBindingDescription binding{0, draw.attribute_count * 16u, VK_VERTEX_INPUT_RATE_VERTEX};
    std::vector<VkVertexInputAttributeDescription> attributes;
    for (uint32_t i = 0; i < draw.attribute_count; ++i) attributes.push_back({i, 0, format, i * 16u});
    auto input = make<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    // With no attributes the pipeline declares no vertex input at all.
    if (draw.attribute_count) {
        input.vertexBindingDescriptionCount = 1;
        input.pVertexBindingDescriptions = &binding;
        input.vertexAttributeDescriptionCount = uint32_t(attributes.size());
        input.pVertexAttributeDescriptions = attributes.data();
    }
    auto assembly = make<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    assembly.topology = draw.topology;
    // The viewport and scissor are fixed in the pipeline and cover the whole target, with depth
    // from 0 to 1.
    VkViewport viewport{0, 0, float(draw.width), float(draw.height), 0, 1};
    VkRect2D scissor{{0, 0}, {draw.width, draw.height}};
    auto viewport_state = make<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    viewport_state.viewportCount = 1;
    viewport_state.pViewports = &viewport;
    viewport_state.scissorCount = 1;
    viewport_state.pScissors = &scissor;
    auto raster = make<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1.0f;
    auto multisample = make<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // Value-initialised states leave blending off, so fragment outputs are written as they are,
    // all four channels.
    std::vector<VkPipelineColorBlendAttachmentState> blend(draw.attachments);
    for (auto& b : blend)
        b.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                           VK_COLOR_COMPONENT_A_BIT;
    auto blend_state = make<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    blend_state.attachmentCount = draw.attachments;
    blend_state.pAttachments = blend.data();
    std::vector<VkFormat> formats(draw.attachments, format);
    // Dynamic rendering takes the attachment formats from the pipeline, and they must match the
    // views bound in vkCmdBeginRendering.
    auto rendering = make<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    rendering.colorAttachmentCount = draw.attachments;
    rendering.pColorAttachmentFormats = formats.data();
    auto pipeline = make<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    pipeline.pNext = &rendering;
    pipeline.stageCount = 2;
    pipeline.pStages = stages;
    pipeline.pVertexInputState = &input;
    pipeline.pInputAssemblyState = &assembly;
    pipeline.pViewportState = &viewport_state;
    pipeline.pRasterizationState = &raster;
    pipeline.pMultisampleState = &multisample;
    pipeline.pColorBlendState = &blend_state;
    pipeline.layout = r.pipeline_layout;
    // On failure, all collected validation text goes into the error.
    if (vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &pipeline, nullptr, &r.pipeline) != VK_SUCCESS)
        return fail("cannot create the pipeline: " + take_validation_messages());
    // Objects the layer has refused are not used further: drawing with them may crash the layer itself.
    if (validation_errors() != errors_before) return fail("validation errors:\n" + take_validation_messages());

    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!bindings.empty()) {
        // The pool holds one uniform-buffer descriptor for each declared binding, at most two.
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, uint32_t(bindings.size())};
        auto pool_info = make<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
        pool_info.maxSets = 1;
        pool_info.poolSizeCount = 1;
        pool_info.pPoolSizes = &size;
        vkCreateDescriptorPool(device_, &pool_info, nullptr, &r.descriptor_pool);
        auto alloc = make<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
        alloc.descriptorPool = r.descriptor_pool;
        alloc.descriptorSetCount = 1;
        alloc.pSetLayouts = &r.set_layout;
        vkAllocateDescriptorSets(device_, &alloc, &set);
        // infos is indexed by binding and outlives the update, so the pBufferInfo pointers stored
        // in writes stay valid.
        VkDescriptorBufferInfo infos[2];
        std::vector<VkWriteDescriptorSet> writes;
        for (uint32_t i = 0; i < 2; ++i) {
            if (!uniforms[i]) continue;
            infos[i] = {uniforms[i], 0, VK_WHOLE_SIZE};
            auto write = make<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
            write.dstSet = set;
            write.dstBinding = i;
            write.descriptorCount = 1;
            write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            write.pBufferInfo = &infos[i];
            writes.push_back(write);
        }
        vkUpdateDescriptorSets(device_, uint32_t(writes.size()), writes.data(), 0, nullptr);
    }

    // Record: attachments to colour layout, draw, to transfer layout, copy out, make it host-visible.
    auto cinfo = make<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    cinfo.commandPool = pool_;
    cinfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cinfo.commandBufferCount = 1;
    // The command buffer is stored in r first, so Resources frees it back to the shared pool.
    vkAllocateCommandBuffers(device_, &cinfo, &r.commands);
    VkCommandBuffer cmd = r.commands;
    auto begin = make<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &begin);

    // Every attachment gets the same transition, all in one dependency.
    const auto image_barriers = [&](VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access, VkImageLayout from,
                                    VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access, VkImageLayout to) {
        std::vector<VkImageMemoryBarrier2> barriers;
        for (auto image : r.images) {
            auto b = make<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
            b.srcStageMask = src_stage;
            b.srcAccessMask = src_access;
            b.dstStageMask = dst_stage;
            b.dstAccessMask = dst_access;
            b.oldLayout = from;
            b.newLayout = to;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = image;
            b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            barriers.push_back(b);
        }
        auto dep = make<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
        dep.imageMemoryBarrierCount = uint32_t(barriers.size());
        dep.pImageMemoryBarriers = barriers.data();
        vkCmdPipelineBarrier2(cmd, &dep);
    };
    // Starting from UNDEFINED discards any old contents, which is harmless because the load op
    // clears.
    image_barriers(VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, VK_IMAGE_LAYOUT_UNDEFINED,
                   VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    std::vector<VkRenderingAttachmentInfo> colour(draw.attachments);
    for (uint32_t i = 0; i < draw.attachments; ++i) {
        colour[i] = make<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
        colour[i].imageView = r.views[i];
        colour[i].imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        colour[i].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        colour[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        // Every attachment is cleared to the same colour.
        std::memcpy(colour[i].clearValue.color.float32, draw.clear, sizeof draw.clear);
    }
    auto rinfo = make<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    rinfo.renderArea = scissor;
    rinfo.layerCount = 1;
    rinfo.colorAttachmentCount = draw.attachments;
    rinfo.pColorAttachments = colour.data();
    vkCmdBeginRendering(cmd, &rinfo);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.pipeline);
    // The set is bound only when at least one uniform block exists.
    if (set) vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.pipeline_layout, 0, 1, &set, 0, nullptr);
    if (vertex_buffer) {
        const VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, &vertex_buffer, &offset);
    }
    // With vertex_count 0 nothing is drawn, and the read-back shows only the clear colour.
    if (draw.vertex_count) vkCmdDraw(cmd, draw.vertex_count, 1, 0, 0);
    vkCmdEndRendering(cmd);
    // Colour writes must finish before the copy reads the images, which is why the copy uses the
    // transfer layout.
    image_barriers(VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                   VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    for (uint32_t i = 0; i < draw.attachments; ++i) {
        VkBufferImageCopy region{};
        // A zero bufferRowLength and bufferImageHeight mean tightly packed rows, top row first,
        // which is the layout Image::at expects.
        region.bufferOffset = image_bytes * i;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {draw.width, draw.height, 1};
        vkCmdCopyImageToBuffer(cmd, r.images[i], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &region);
    }
    // This barrier makes the copy's writes available to host reads once the fence has signalled.
    auto to_host = make<VkBufferMemoryBarrier2>(VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2);
    to_host.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    to_host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    to_host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    to_host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    to_host.srcQueueFamilyIndex = to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_host.buffer = readback;
    to_host.size = VK_WHOLE_SIZE;
    auto dep = make<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    dep.bufferMemoryBarrierCount = 1;
    dep.pBufferMemoryBarriers = &to_host;
    vkCmdPipelineBarrier2(cmd, &dep);
    vkEndCommandBuffer(cmd);

    auto fence_info = make<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    // The fence starts unsignalled, so the wait below returns only after this submission finishes.
    vkCreateFence(device_, &fence_info, nullptr, &r.fence);
    auto submit = make<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    if (vkQueueSubmit(queue_, 1, &submit, r.fence) != VK_SUCCESS) return fail("vkQueueSubmit failed");
    // The wait has no time limit. It guarantees the read-back is complete and that nothing in r is
    // still in use when Resources destroys it.
    if (vkWaitForFences(device_, 1, &r.fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS) return fail("the draw did not finish");

    out.resize(draw.attachments);
    for (uint32_t i = 0; i < draw.attachments; ++i) {
        out[i].width = draw.width;
        out[i].height = draw.height;
        // The offset counts floats: image_bytes / 4 per attachment. For example, for a 4x2 target
        // attachment 1 starts at float 32.
        const auto* first = static_cast<const float*>(readback_memory) + image_bytes / 4 * i;
        out[i].rgba.assign(first, first + image_bytes / 4);
    }
    // This catches errors raised while the commands ran. Here the failure returns with out already
    // filled.
    if (validation_errors() != errors_before) return fail("validation errors:\n" + take_validation_messages());
    return true;
}

}  // namespace zr4test::shader
