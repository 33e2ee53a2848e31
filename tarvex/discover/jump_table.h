// Recognition of the indirect jump that ends a compiled switch, JMP DWORD PTR [index*4 + table],
// from the code before it (the bounds check, and an optional byte table that maps case values to
// table slots), so that discovery follows every case and keeps the tables from being decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "discover/image_view.h"
#include "discover/program.h"

namespace tarvex {

struct RecognisedTable {
    std::vector<uint32_t> targets;      // the entries in table order
    std::vector<AddressRange> ranges;   // the index byte table (if any), then the jump table
    uint32_t table = 0;                 // guest address of the first entry read
};

// Depends only on the jump and the image, so every caller gets the same answer for the same jump.
std::optional<RecognisedTable> scan_instructions(const GuestImageView& view, const DecodedInstruction& jump);

}  // namespace tarvex
