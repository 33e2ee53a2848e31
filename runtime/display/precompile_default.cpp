// The least form of the shader precompile until the renderer exists: no renderer can start, so nothing
// is built. Weak: the renderer's own definition replaces it at link time.
#include "zr4rt/precompile.hpp"

#include <initializer_list>

namespace zr4rt::gpu::render {

__attribute__((weak)) bool precompile(void (*)(size_t, size_t), size_t* pipelines, size_t* vertex_shaders,
                                      size_t* pixel_shaders) {
    for (size_t* count : {pipelines, vertex_shaders, pixel_shaders})
        if (count != nullptr) *count = 0;
    return false;
}

}  // namespace zr4rt::gpu::render
