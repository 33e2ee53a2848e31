// The game's executable seen by guest address: what discovery and the exception-table scan may read,
// and which addresses hold code. Code is what the per-game profile says it is: the sections named in
// its code_sections; every other section is data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "profile.h"
#include "zr4/xbe.h"

namespace tarvex {

// Half-open guest address range [start, end); start == end is empty.
struct AddressRange {
    uint32_t start = 0;
    uint32_t end = 0;

    bool contains(uint32_t a) const { return start <= a && a < end; }
    bool operator==(const AddressRange&) const = default;
};

class GuestImageView {
public:
    // The executable must outlive the view.
    GuestImageView(const zr4::Xbe& xbe, std::vector<AddressRange> code, std::vector<AddressRange> data);

    // The `len` image bytes from guest address `addr`, or nothing when they are not all inside the
    // built image (headers and section contents as the loader lays them out).
    std::optional<std::span<const uint8_t>> read_bytes(uint32_t addr, uint32_t len) const;
    bool is_code(uint32_t addr) const;
    std::vector<AddressRange> data_ranges() const;
    uint32_t entry_point() const;
    // The kernel import table with its terminating zero entry.
    AddressRange kernel_thunk_range() const;

    const std::vector<AddressRange>& code_ranges() const { return code_; }

private:
    const zr4::Xbe* xbe_;
    std::vector<AddressRange> code_;
    std::vector<AddressRange> data_;
};

GuestImageView build_image_view(const zr4::Xbe& xbe, const Profile& profile);

}  // namespace tarvex
