// Least form of what the flip asks of the scene tracking, until the draw counts its ambient-occlusion
// passes (that definition replaces this one): none have run.
#include <cstdint>

namespace zr4rt::gpu::render {

__attribute__((weak)) uint64_t ao_runs() { return 0; }

}  // namespace zr4rt::gpu::render
