// The runtime configuration record.
#include "zr4rt/config.hpp"

#include <cstdlib>

namespace zr4rt {

std::string default_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg) return std::string(xdg) + "/zr4-native";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/share/zr4-native";
}

Config& config() {
    // Never destroyed: runtime threads read it until the process ends.
    static Config* const record = [] {
        auto* c = new Config;
        c->data_dir = default_data_dir();
        return c;
    }();
    return *record;
}

}  // namespace zr4rt
