// Least form of the visibility resolution until the visibility-report unit is linked: with no reports
// ever queued there is nothing to write into guest memory.
#include "render/renderer.hpp"

namespace zr4rt::gpu::render {

__attribute__((weak)) void resolve_visibility() {}

}  // namespace zr4rt::gpu::render
