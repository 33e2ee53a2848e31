// The least form of the services start-up calls before their units exist. Every definition is weak: the
// owning unit's own definition replaces it at link time. Each keeps the run going: a game that never
// touches the service runs as it would with the full one.
#include "core/boot_services.hpp"


namespace zr4rt {

// Without INI patching the game reads its configuration files as the disc holds them.
__attribute__((weak)) void fs::write_ini_overrides(Zr4Disc*, const std::string&) {}


}  // namespace zr4rt
