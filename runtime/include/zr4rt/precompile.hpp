// Warming the shader cache: the runner's --precompile-shaders mode, on the device display::init opened.
#pragma once

#include <cstddef>

namespace zr4rt::gpu::render {

// Rebuilds every pipeline recorded in the shader cache's pipeline list, reporting (done, total) as it
// goes, and saves the pipeline cache. Stores the three counts through every non-null pointer, also on
// failure. False when the renderer cannot start or the shader cache is off.
bool precompile(void (*progress)(size_t done, size_t total), size_t* pipelines, size_t* vertex_shaders,
                size_t* pixel_shaders);

}  // namespace zr4rt::gpu::render
