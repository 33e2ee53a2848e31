// The four consistency checks run over a lifted program: places where an assumption of discovery or of
// the flag model looks doubtful. Hits are reported, and acknowledged ones are filtered through the
// profile's [[allow]] entries; entries that no longer match a hit are stale. Also the texts of the
// lifter's consistency errors.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "liveness.h"
#include "profile.h"

namespace tarvex {

inline constexpr const char* kCheckCallsFlagsLiveAfter = "calls_flags_live_after";
inline constexpr const char* kCheckEntryFlagLivein = "entry_flag_livein";
inline constexpr const char* kCheckFallthroughSplits = "fallthrough_splits";
inline constexpr const char* kCheckInt3AfterInt2d = "int3_terminated_after_int2d";

// Check name -> ascending hit addresses; always holds all four names.
using CheckResults = std::map<std::string, std::vector<uint32_t>>;
using AllowPair = std::pair<std::string, uint32_t>;
using AllowSet = std::set<AllowPair>;

CheckResults run_checks(const Program& program, const EntryLiveIn& entry_live_in, const FlagsLiveOutTest& flags_live_out);

// Removes the hits that are exception continuations (legitimate entries nothing jumps to).
void drop_continuation_hits(std::vector<uint32_t>& fallthrough_hits, const std::set<uint32_t>& continuations);

// One pair per [[allow]] entry; duplicates count once.
AllowSet allow_set(const std::vector<Allow>& allow);
// For each check, its hits that no allow pair covers, in hit order.
CheckResults not_covered_hits(const CheckResults& results, const AllowSet& allow);
// The allow pairs, in set order, whose address is not a hit of their check.
std::vector<AllowPair> stale_allow_entries(const CheckResults& results, const AllowSet& allow);
bool is_stale_allow(const CheckResults& results, const AllowPair& pair);

// The only failures of lifting one function.
struct NoEntryBlock {
    uint32_t function = 0;
};
struct BranchOutside {
    uint32_t block = 0;
    uint32_t target = 0;
};
using CheckError = std::variant<NoEntryBlock, BranchOutside>;

std::string check_error_text(const CheckError& error);

}  // namespace tarvex
