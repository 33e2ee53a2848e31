// The driver of discovery: seeds, code pointers in the data sections, the block walker run until
// the table ranges it finds stop growing, then the per-function pass for every entry.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "discover/image_view.h"
#include "discover/program.h"

namespace tarvex {

// Every word of a run of two or more consecutive code pointers (outside the kernel import range) in
// the data sections.
std::set<uint32_t> pointer_candidates(const GuestImageView& view, AddressRange kernel_imports);

// Never fails: what cannot be read or decoded is skipped or recorded as a bad decode. The two
// exception sets of the result are empty.
Program discover_to_fixpoint(const GuestImageView& view, const std::vector<uint32_t>& extra_entries,
                             const std::vector<uint32_t>& hints, const std::vector<uint32_t>& excluded);

}  // namespace tarvex
