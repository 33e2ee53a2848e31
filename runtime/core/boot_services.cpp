// The least form of the services start-up calls before their units exist. Every definition is weak: the
// owning unit's own definition replaces it at link time. Each keeps the run going: a game that never
// touches the service runs as it would with the full one.
#include "core/boot_services.hpp"

#include "zr4rt/log.hpp"

namespace zr4rt {

// Without INI patching the game reads its configuration files as the disc holds them.
__attribute__((weak)) void fs::write_ini_overrides(Zr4Disc*, const std::string&) {}

// No texture decoder yet: nothing is written.
__attribute__((weak)) size_t gpu::dump_disc_textures(Zr4Disc*) {
    log("texpack: this runtime has no texture decoder yet; no textures written");
    return 0;
}


}  // namespace zr4rt
