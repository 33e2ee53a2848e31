// Services of other units that start-up calls: the file namespace and INI overrides, the texture dump,
// the network relay (zr4rt/net.hpp), the profiler, the wait-state and state dumps. Until the
// owning unit exists, the library holds a least form (a weak definition in core/boot_services.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zr4rt/hw.hpp"
#include "zr4rt/net.hpp"
#include "zr4rt/reader.h"

namespace zr4rt {

namespace fs {
// Keeps the disc handle and the data folder for the guest file namespace (zr4rt/fs.hpp).
void init(Zr4Disc* disc, const std::string& data_dir);
// Writes the patched copies of the game's configuration files into the data folder's override folder.
void write_ini_overrides(Zr4Disc* disc, const std::string& data_dir);
}  // namespace fs

namespace gpu {
// Writes every dumpable texture on the disc into data folder + "/dump/textures"; the count written.
size_t dump_disc_textures(Zr4Disc* disc);
}  // namespace gpu


// The sampling profiler, when ZR4_PROFILE asks for it.
void start_profiler();
// The state-dump thread and its signal handler, when ZR4_DUMP_AFTER is set and not empty.
void start_state_dumps();

}  // namespace zr4rt
