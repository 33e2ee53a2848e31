// The least form of the services start-up calls before their units exist. Every definition is weak: the
// owning unit's own definition replaces it at link time. Each keeps the run going: a game that never
// touches the service runs as it would with the full one.
#include "core/boot_services.hpp"

#include <cstdlib>

#include "zr4rt/log.hpp"

namespace zr4rt {

// Without INI patching the game reads its configuration files as the disc holds them.
__attribute__((weak)) void fs::write_ini_overrides(Zr4Disc*, const std::string&) {}

// No texture decoder yet: nothing is written.
__attribute__((weak)) size_t gpu::dump_disc_textures(Zr4Disc*) {
    log("texpack: this runtime has no texture decoder yet; no textures written");
    return 0;
}

// No relay tunnel yet: online play stays off, which the log says when the environment asked for it.
__attribute__((weak)) net::Settings net::settings_from_env() {
    const char* server = std::getenv("ZR4_NET_SERVER");
    if (server != nullptr && *server != '\0') log("net: online play is off: this runtime has no relay tunnel");
    return Settings{};
}

__attribute__((weak)) bool net::start(const Settings&) { return false; }

// No device registers yet: device stores change guest memory only, and no vertical blank is counted.
__attribute__((weak)) void hw::init() {}

// No vertical-blank thread to log wait states yet.
__attribute__((weak)) void hw::request_wait_dump() {}

}  // namespace zr4rt
