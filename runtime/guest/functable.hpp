// The game library's function table as the runtime uses it: exact lookups through a direct-mapped cache,
// the containing-function lookup behind every "where" in messages, and the hints file that feeds
// addresses missing from the table back to the next build.
#pragma once

#include <cstdint>
#include <string>

#include "zr4rt/guest.h"

namespace zr4rt {

// Installs the sorted table (start-up, once) and empties the lookup cache.
void set_func_table(const ZR4FuncEntry* entries, uint32_t count);
// The entry whose address equals `address`, or null.
const ZR4FuncEntry* find_func(uint32_t address);
// The last entry at or below `address`, or null (also for an empty table).
const ZR4FuncEntry* find_func_containing(uint32_t address);
// "f_xxxxxxxx" when the host address lies in a generated guest function of the game library, else
// "unknown" (also for null).
std::string caller_name(const void* host_address);
// The hints file: data folder + "/build/hints.txt".
std::string hints_path();
// Adds "0x%08x" for the address to the hints file unless that line is already there; true when the
// address is (now or already) recorded.
bool record_hint(uint32_t address);
// A guest address the table lacks: recorded in the hints file, then fatal 71.
[[noreturn]] void indirect_miss(uint32_t address, const void* host_return_address);

}  // namespace zr4rt
