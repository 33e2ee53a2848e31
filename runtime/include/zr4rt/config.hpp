// The runtime configuration record: filled by the runner before start-up, read by the runtime.
#pragma once

#include <cstdint>
#include <string>

namespace zr4rt {

struct Config {
    std::string data_dir;              // hints file, dumps, overrides, saves, icon
    uint32_t quantum_us = 2000;        // scheduling quantum handed to the execution token
    bool stop_at_display_mode = false; // the display-mode export ends the run
    bool dump_textures = false;        // start-up dumps the disc's textures and exits
};

// The one record, created on first use and never destroyed.
Config& config();

// The data folder used when the runner gives none: $XDG_DATA_HOME/zr4-native, else
// $HOME/.local/share/zr4-native, else ./.local/share/zr4-native.
std::string default_data_dir();

}  // namespace zr4rt
