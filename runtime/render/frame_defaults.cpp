// Least forms of what the flip asks of the shader cache and the scene effects, until their units are
// linked (their definitions replace these): nothing to save, and no ambient occlusion.
#include <cstdint>

namespace zr4rt::gpu::render {

__attribute__((weak)) void save_pipeline_cache() {}
__attribute__((weak)) bool ao_available() { return false; }
__attribute__((weak)) uint64_t ao_runs() { return 0; }

}  // namespace zr4rt::gpu::render
