// The per-function pass: once the function entries and table ranges are settled, each function is
// walked from its entry (without entering calls, stopping at other entries) and cut into basic
// blocks with their ends.
#pragma once

#include <cstdint>
#include <set>

#include "discover/image_view.h"
#include "discover/program.h"

namespace tarvex {

// Builds the function at `entry`; addresses where no instruction could be taken are added to
// `bad_decodes`.
Function refine_function(const GuestImageView& view, uint32_t entry, const std::set<uint32_t>& entries,
                         const TableRanges& table_ranges, std::set<uint32_t>& bad_decodes);

}  // namespace tarvex
