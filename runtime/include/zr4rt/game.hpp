// Loading the recompiled game library and summarising a disc's executable.
#pragma once

#include <cstdint>
#include <string>

#include "zr4rt/guest.h"

namespace zr4rt {

// The ABI version this runtime accepts from a game library.
inline constexpr uint32_t kGameAbiVersion = ZR4RT_ABI_VERSION;

struct GameLib {
    void* handle = nullptr;
    const ZR4FuncEntry* funcs = nullptr;
    uint32_t func_count = 0;
    const uint32_t* continuations = nullptr;
    uint32_t continuation_count = 0;
    uint32_t abi_version = 0;
};

// Opens the library with every symbol bound at once and checks its tables and ABI version. The library
// stays loaded until the process ends.
bool game_open(const std::string& path, GameLib& lib, std::string& error);

// One line "xbe: base=... imports=..." for the disc's default.xbe.
bool describe_disc(const std::string& disc_path, std::string& out, std::string& error);

}  // namespace zr4rt
