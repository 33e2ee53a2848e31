// The draw: one begin/end block of the guest's 3D class becomes at most one indexed draw on the frame's
// draw commands. Shaders, pipelines and samplers are made once per key and kept for the run; vertices,
// indices and both uniform blocks are carved from the vertex ring, so once the caches are warm a draw
// allocates nothing on the device. A draw that cannot be made is counted with its reason and dropped; the
// guest never learns of it.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "render/draw_state.hpp"
#include "render/pipeline_key.hpp"
#include "render/renderer.hpp"
#include "render/scene_tracking.hpp"
#include "render/shader_cache.hpp"
#include "render/surfaces.hpp"
#include "render/texture_binding.hpp"
#include "render/vertex_fetch.hpp"
#include "render/visibility.hpp"
#include "zr4rt/gpu_pixel.hpp"
#include "zr4rt/gpu_vsh.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/render.hpp"

namespace zr4rt::gpu::render {

namespace {

// Byte offsets of guest methods, read through the shadow's method() on each draw, so a value the
// guest changes between draws is seen by the next draw.
constexpr uint32_t kTransformMode = 0x1E94;
constexpr uint32_t kProgramStart = 0x1EA0;
constexpr uint32_t kBlendColour = 0x034C;
constexpr uint32_t kStencilWriteMask = 0x0360;
constexpr uint32_t kStencilReference = 0x0368;
constexpr uint32_t kStencilCompareMask = 0x036C;
constexpr uint32_t kPolygonOffsetScale = 0x0384;
constexpr uint32_t kPolygonOffsetBias = 0x0388;
constexpr uint32_t kStageAddress = 0x1B08;  // + 64 per stage
constexpr uint32_t kStageFilter = 0x1B14;   // + 64 per stage

// Draws that reached the uniforms while ZR4_GPU_DUMP_DRAW was set; the first 12 are logged.
int g_dumped_draws = 0;

// Reinterprets the method word's 32 bits as a float rather than converting the integer; memcpy
// does this without breaking the aliasing rules that a pointer cast would.
float method_float(const MethodShadow& shadow, uint32_t method) {
    const uint32_t bits = shadow.method(method);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Step 5: the module of the vertex program at `start`, looked up by its key; a miss loads the compiled
// shader or translates and compiles the program, and remembers the outcome (a failure included).
VkShaderModule vertex_module(const MethodShadow& shadow, uint32_t start, uint64_t key) {
    Renderer& r = renderer();
    const auto found = r.vertex_modules.find(key);
    // A cached null is returned too, so a program that failed once is not translated again on each
    // draw; the caller drops the draw.
    if (found != r.vertex_modules.end()) return found->second;
    VkShaderModule module = load_shader_module('v', key);
    if (!module) {
        std::string text;
        translate_vertex_program(text, shadow.program, start, nullptr);
        // An empty translation leaves the module null, and that null is cached below like any
        // other failure.
        if (!text.empty()) module = compile_shader(text, shaderc_vertex_shader, "vertex", 'v', key);
    }
    if (module && start < kProgramSlots) save_vertex_source(key, shadow.program, start);
    r.vertex_modules.emplace(key, module);
    // The listing is only written on a cache miss, so each program key is disassembled at most
    // once per run.
    if (std::getenv("ZR4_GPU_DUMP_VSH")) {
        std::string listing;
        disassemble_vertex_program(listing, shadow.program, start);
        zr4rt::log("gpu: vertex program at %u:\n%s", start, listing.c_str());
    }
    return module;
}

// Step 11.2-11.3: the module of a pixel-shader key, by its hash.
VkShaderModule pixel_module(const PixelShaderKey& key, uint64_t hash) {
    static bool psh_log = false;
    static std::once_flag once;
    // The environment is read once per process, so later calls only load the flag.
    std::call_once(once, [] { psh_log = std::getenv("ZR4_GPU_PSH_LOG") != nullptr; });
    Renderer& r = renderer();
    const auto found = r.pixel_modules.find(hash);
    if (found != r.pixel_modules.end()) return found->second;
    VkShaderModule module = load_shader_module('p', hash);
    if (!module) module = compile_shader(translate_pixel_shader(key), shaderc_fragment_shader, "pixel", 'p', hash);
    // Only a compiled module has its key saved; a failed hash still gets a null entry, so later
    // draws are skipped without compiling again.
    if (module) save_pixel_shader_key(hash, key.bytes);
    r.pixel_modules.emplace(hash, module);
    if (psh_log) {
        // The stage-program word packs four 5-bit modes, one per stage, lowest bits first: a word
        // of 0x22 logs modes 2 1 0 0.
        const uint32_t program = key.word(kKeyStageProgram);
        zr4rt::log("gpu: pixel shader %016llx: modes %u %u %u %u, signed %x %x %x %x, other input 0x%08x, %u stages, "
                   "final 0x%08x 0x%08x",
                   static_cast<unsigned long long>(hash), program & 0x1F, (program >> 5) & 0x1F, (program >> 10) & 0x1F,
                   (program >> 15) & 0x1F, key.signed_mask(0), key.signed_mask(1), key.signed_mask(2),
                   key.signed_mask(3), key.word(kKeyOtherStageInput), key.word(kKeyCombinerControl) & 0xFF,
                   key.word(kKeyFinalCw0), key.word(kKeyFinalCw1));
    }
    return module;
}

void dump_draw(const MethodShadow& shadow, const DrawSurface& surface, const VertexBlocks& blocks) {
    // At most 12 draws are logged per run, counted across frames; the counter is checked first, so
    // getenv is no longer called once the budget is spent.
    if (g_dumped_draws >= 12 || !std::getenv("ZR4_GPU_DUMP_DRAW")) return;
    ++g_dumped_draws;
    const Renderer& r = renderer();
    float v0[4];
    // The first vertex's first four floats are read from the host-mapped ring at the draw's vertex
    // offset, so this only runs after fetch_vertices has written them.
    std::memcpy(v0, r.vertex_ring.mapped + blocks.vertex_offset, sizeof v0);
    zr4rt::log("gpu: draw %d prim %u n %u surf %ux%u z %g: %s %s %s %s %s %s v0=(%g %g %g %g)", g_dumped_draws,
               shadow.primitive, blocks.index_count, surface.width, surface.height, double(surface.depth_max),
               format_constant(shadow, 2).c_str(), format_constant(shadow, 3).c_str(),
               format_constant(shadow, 4).c_str(), format_constant(shadow, 5).c_str(),
               format_constant(shadow, 58).c_str(), format_constant(shadow, 59).c_str(), double(v0[0]), double(v0[1]),
               double(v0[2]), double(v0[3]));
}

}  // namespace

void set_viewport_scissor(const MethodShadow& shadow) {
    Renderer& r = renderer();
    // With no bound colour surface there is no target to size against, so nothing is recorded.
    if (!r.bound_colour) return;
    const SurfaceRecord* target = surface_of(r.bound_colour);
    // Both rectangles are in the target's scaled pixels; the guest's rectangle is multiplied by
    // the renderer scale inside viewport_scissor.
    const ViewScissor vs = viewport_scissor(shadow, r.scale, target->scaled_width, target->scaled_height);
    vkCmdSetViewport(r.draw_commands, 0, 1, &vs.viewport);
    vkCmdSetScissor(r.draw_commands, 0, 1, &vs.scissor);
}

void draw(const MethodShadow& shadow) {
    if (!init()) return;
    // begin_frame runs before anything is recorded into draw_commands.
    begin_frame();
    Renderer& r = renderer();
    // Every draw that gets past init is counted here, including those skipped further down.
    ++r.draws;
    const uint32_t* m = shadow.method_data;
    const DrawSurface surface = draw_surface(m);

    // Only the value 2 in the low two bits of the transform mode goes through a vertex program;
    // any other value logs once and drops the draw.
    if ((shadow.method(kTransformMode) & 3) != 2) {
        log_once("fixed-function vertex processing is not supported yet");
        return skip_draw("fixed-function");
    }
    const uint32_t start = shadow.method(kProgramStart);
    // The key hashes the program from start through its end instruction; it selects the cached
    // module and later forms part of the pipeline key.
    const uint64_t vertex_key = vertex_program_key(shadow.program, start);
    const VkShaderModule vertex = vertex_module(shadow, start, vertex_key);
    if (!vertex) return skip_draw("no vertex program");

    StageTexture stages[4];
    // Fills the four stage records that the pixel-shader key, the pixel constants and the samplers
    // all read below.
    bind_textures(shadow, stages);
    if (!bind_render_targets(m, surface)) return skip_draw("no surface");
    VertexBlocks blocks;
    if (!fetch_vertices(shadow, blocks)) return skip_draw("no vertices");
    // A full ring flushed the frame half-way, which ends the rendering.
    if (!r.rendering_open && !bind_render_targets(m, surface)) return skip_draw("no surface");

    PixelShaderKey pixel_key;
    // The key depends on each stage's texture kind and signed mask, so the same guest combiner
    // state with different textures can select different shaders.
    draw_pixel_shader_key(shadow, stages, pixel_key);
    const uint64_t pixel_hash = hash_pixel_shader_key(pixel_key);
    const VkShaderModule pixel = pixel_module(pixel_key, pixel_hash);
    if (!pixel) return skip_draw("pixel shader");

    PipelineKey key;
    // The pipeline key folds in both shader keys, the topology and whether a depth target is
    // bound; a change in any of them selects a different pipeline.
    fill_pipeline_key(key, shadow, vertex_key, pixel_hash, uint32_t(blocks.topology), r.bound_depth != nullptr,
                      key_switches_from_environment());
    const VkPipeline pipeline = get_pipeline(key, vertex, pixel);
    if (!pipeline) return skip_draw("pipeline");

    uint64_t vs_offset = 0, ps_offset = 0;
    // The uniforms come from the same ring as the vertices, after them; if they do not fit, the
    // draw is dropped and the frame is not flushed.
    if (!carve_uniform_blocks(r.vertex_ring, r.uniform_alignment, vs_offset, ps_offset)) return skip_draw("uniforms");
    uint8_t* vs_block = r.vertex_ring.mapped + vs_offset;
    // The vertex block holds the guest's 192 vec4 constants (3072 bytes) followed by one vec4 of
    // surface width, height and depth maximum, which makes up the 3088 bytes of kVsBlockBytes.
    std::memcpy(vs_block, shadow.constants, kConstantWords * 4);
    const float surf[4] = {float(surface.width), float(surface.height), surface.depth_max, 0.0f};
    std::memcpy(vs_block + kConstantWords * 4, surf, sizeof surf);
    // Runs after the blocks are written, so the logged constants and first vertex match what the
    // GPU reads.
    dump_draw(shadow, surface, blocks);
    PixelShaderConstants ps_block;
    draw_pixel_constants(shadow, stages, surface.depth_max, ps_block);
    std::memcpy(r.vertex_ring.mapped + ps_offset, &ps_block, sizeof ps_block);

    VkDescriptorImageInfo images[4];
    for (uint32_t i = 0; i < 4; ++i) {
        // A stage without an image binds the dummy texture, so all four texture bindings hold a
        // view.
        const ImageRecord& image = stages[i].image ? *stages[i].image : r.dummy_texture;
        // The level count is part of the key, so identical guest filter words on textures with
        // different mip counts get different samplers.
        const uint32_t sampler_words =
            sampler_key(image.levels, shadow.method(kStageAddress + 64 * i), shadow.method(kStageFilter + 64 * i));
        images[i].sampler = get_sampler(sampler_words);
        images[i].imageView = image.view;
        images[i].imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        // Only when not even the default sampler exists (the device is out of memory): never bind an empty one.
        if (!images[i].sampler) return skip_draw("sampler");
    }

    // The scene effects end the rendering when they run; so may anything they call.
    if ((track_scene(m, surface, vertex_key, blocks.index_count) || !r.rendering_open) &&
        !bind_render_targets(m, surface))
        return skip_draw("no surface");

    // No skip path remains below this point, so only a draw that has everything it needs is
    // recorded.
    const VkCommandBuffer cmd = r.draw_commands;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    const VkDescriptorBufferInfo vs_info{r.vertex_ring.buffer, vs_offset, kVsBlockBytes};
    const VkDescriptorBufferInfo ps_info{r.vertex_ring.buffer, ps_offset, kPsBlockBytes};
    // Bindings 0 and 1 are the vertex and pixel uniform blocks in the ring; bindings 2 to 5 are
    // the four stage textures in stage order.
    VkWriteDescriptorSet writes[6] = {};
    for (uint32_t b = 0; b < 6; ++b) {
        writes[b].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[b].dstBinding = b;
        writes[b].descriptorCount = 1;
        if (b < 2) {
            writes[b].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            writes[b].pBufferInfo = b == 0 ? &vs_info : &ps_info;
        } else {
            writes[b].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            writes[b].pImageInfo = &images[b - 2];
        }
    }
    // The descriptors are pushed straight into the command buffer, so no descriptor set is
    // allocated for a draw.
    r.push_descriptor(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.pipeline_layout, 0, 6, writes);
    set_viewport_scissor(shadow);
    // The blend colour word holds alpha in the top byte, then red, green and blue: 0x80FF0000
    // gives (1, 0, 0, 0.502).
    const uint32_t blend = shadow.method(kBlendColour);
    const float constants[4] = {float((blend >> 16) & 0xFF) / 255.0f, float((blend >> 8) & 0xFF) / 255.0f,
                                float(blend & 0xFF) / 255.0f, float(blend >> 24) / 255.0f};
    vkCmdSetBlendConstants(cmd, constants);
    // The stencil reference and both masks are dynamic state, kept to their low 8 bits.
    vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, shadow.method(kStencilReference) & 0xFF);
    vkCmdSetStencilCompareMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, shadow.method(kStencilCompareMask) & 0xFF);
    vkCmdSetStencilWriteMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, shadow.method(kStencilWriteMask) & 0xFF);
    // The guest bias is scaled by 16777216 / depth_max: a bias of 1 becomes about 256 on a 16-bit
    // surface (65535) and about 1 on a 24-bit one (16777215).
    vkCmdSetDepthBias(cmd, method_float(shadow, kPolygonOffsetBias) * 16777216.0f / surface.depth_max, 0.0f,
                      method_float(shadow, kPolygonOffsetScale));
    const VkDeviceSize vertex_offset = blocks.vertex_offset;
    // Vertices and indices share the ring buffer at the offsets returned by fetch_vertices;
    // indices are always 32-bit.
    vkCmdBindVertexBuffers(cmd, 0, 1, &r.vertex_ring.buffer, &vertex_offset);
    vkCmdBindIndexBuffer(cmd, r.vertex_ring.buffer, blocks.index_offset, VK_INDEX_TYPE_UINT32);

    // The visibility query wraps only the indexed draw, and it is ended only if begin reported
    // that one was started.
    const bool counted = begin_visibility_query(cmd);
    vkCmdDrawIndexed(cmd, blocks.index_count, 1, 0, 0, 0);
    if (counted) end_visibility_query(cmd);
}

}  // namespace zr4rt::gpu::render
