// The instruction census: how many instructions of each mnemonic the discovered functions hold, so
// one can see at a glance what the lifter must support for a game.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "discover/program.h"

namespace tarvex {

// Mnemonic name -> count, ascending by name in byte order. A block two functions contain counts
// once for each.
using Census = std::map<std::string, uint64_t>;

Census instruction_census(const Program& program);

// The census as the census file holds it: one pretty-printed JSON object (two spaces per level),
// members in ascending key order, followed by a newline; an empty census is "{}\n".
std::string census_json(const Census& census);

}  // namespace tarvex
