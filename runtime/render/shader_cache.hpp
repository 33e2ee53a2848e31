// Shader modules, the on-disk shader cache and graphics pipelines. Two folders under the cache home: the
// compiled folder (SPIR-V by key and "pipelines.vkcache"), named by everything that can invalidate them,
// and the source folder (vertex-program words, pixel-shader keys and "pipelines.list"), from which every
// recorded pipeline can be rebuilt. Every file is outside data: a bad one is a cache miss. All of this
// runs under the GPU mutex, or on the runner's thread before any game thread exists.
#pragma once

#include <shaderc/shaderc.h>
#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "render/pipeline_key.hpp"

namespace zr4rt::gpu::render {

inline constexpr size_t kMaxVertexSourceBytes = 136 * 16;  // 2176

// A pipeline for the key and its two modules, created once per key per run (null after a failure).
VkPipeline get_pipeline(const PipelineKey& key, VkShaderModule vertex, VkShaderModule fragment);
// True when a pipeline (or a remembered failure) exists for exactly this key.
bool has_pipeline(const PipelineKey& key);

// The compiled module of kind 'v' or 'p' and key from the compiled folder, or null.
VkShaderModule load_shader_module(char kind, uint64_t key);
// Compiles GLSL of the stage; writes the compiled file when a module results. Null on any failure (a
// compile error is logged with the whole text).
VkShaderModule compile_shader(const std::string& glsl, shaderc_shader_kind stage, const char* name, char kind,
                              uint64_t key);
// Writes the 172-byte pixel source of the hash when it is not there yet.
void save_pixel_shader_key(uint64_t hash, const uint8_t* key_bytes);
// Writes the vertex source of the key (program slots from `start` through the end instruction) when it is
// not there yet; nothing without an end instruction up to slot 135.
void save_vertex_source(uint64_t key, const uint32_t* program, uint32_t start);
// The draw's vertex-program key of the program that starts at `start`.
uint64_t vertex_program_key(const uint32_t* program, uint32_t start);
// From the compiled file, else compiled from the source file; null when neither works.
VkShaderModule module_from_source_cache(char kind, uint64_t key);

// True only when the file has a length above 0 and all of it was read.
bool read_whole_file(const std::string& path, std::vector<uint8_t>& bytes);
// Appends, or writes whole through a temporary file of this process renamed over the path.
void write_file_atomic(const std::string& path, const void* bytes, size_t length, bool append);
// Writes "pipelines.vkcache" when pipelines were created since the last write.
void save_pipeline_cache();

// "shaders-%016llx" of the build, the device and the depth format.
std::string compiled_folder_name(const char* build_date, const char* build_time, const char* device_name,
                                 uint32_t driver_version, uint32_t vendor_id, uint32_t depth_format);
// The GNU build id of the loaded runtime library in hexadecimal (empty when it has none); it changes
// whenever any part of the runtime is rebuilt.
std::string runtime_build_id();
// "shader-sources-%016llx" of the three record sizes.
std::string source_folder_name();
// Compiled shaders are trusted only while no diagnostic switch alters the translated text (a diagnostic
// run must not leave altered shaders under keys that later runs load).
bool compiled_shaders_trusted();

// Initialisation, steps 15 and 16: chooses and prepares the folders, opens the pipeline cache (cache on
// only), then replays "pipelines.list". Called by init() once the device is ready.
void open_shader_cache(const VkPhysicalDeviceProperties& properties);
void replay_shader_cache();

}  // namespace zr4rt::gpu::render
