// The least form of the services start-up calls before their units exist. Every definition is weak: the
// owning unit's own definition replaces it at link time. Each keeps the run going: a game that never
// touches the service runs as it would with the full one.
#include "core/boot_services.hpp"

#include <cstdlib>

#include "zr4rt/log.hpp"

namespace zr4rt {

// The disc stays reachable through the handle start-up keeps; the guest file exports are not there yet.
__attribute__((weak)) void fs::init(Zr4Disc*, const std::string&) {}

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

// Without a relay the link is down and the console has the address of a console without a running link,
// 00:50:F2:00:00:01.
__attribute__((weak)) bool net::enabled() { return false; }
__attribute__((weak)) uint64_t net::mac() { return 0x010000F25000ull; }

}  // namespace zr4rt
