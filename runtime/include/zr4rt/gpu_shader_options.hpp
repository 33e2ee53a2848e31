// The options every GLSL text of the renderer is compiled with: GLSL 450 sources for Vulkan 1.3,
// optimised for performance. One definition, so that the shader tests compile exactly what a run does.
#pragma once

#include <shaderc/shaderc.h>

namespace zr4rt::gpu {

inline void set_shader_compile_options(shaderc_compile_options_t options) {
    shaderc_compile_options_set_source_language(options, shaderc_source_language_glsl);
    shaderc_compile_options_set_target_env(options, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
    shaderc_compile_options_set_optimization_level(options, shaderc_optimization_level_performance);
}

}  // namespace zr4rt::gpu
