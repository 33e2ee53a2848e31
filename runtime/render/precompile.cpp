// The runner's shader precompile: start the renderer (which replays every recorded pipeline, reporting
// progress) and save the pipeline cache. Replaces the runtime's weak form that builds nothing.
#include "zr4rt/precompile.hpp"

#include "render/renderer.hpp"
#include "render/shader_cache.hpp"

namespace zr4rt::gpu::render {

bool precompile(void (*progress)(size_t done, size_t total), size_t* pipelines, size_t* vertex_shaders,
                size_t* pixel_shaders) {
    Renderer& r = renderer();
    r.progress = progress;
    const bool ready = init();
    r.progress = nullptr;
    if (ready) save_pipeline_cache();
    if (pipelines) *pipelines = r.pipelines.size();
    if (vertex_shaders) *vertex_shaders = r.vertex_modules.size();
    if (pixel_shaders) *pixel_shaders = r.pixel_modules.size();
    return ready && !r.shader_dir.empty();
}

}  // namespace zr4rt::gpu::render
