/*
 * Maps guest addresses onto the loaded image held by the Xbe: reads are offsets from its base,
 * code membership is a linear scan of the code ranges, and build_image_view sorts each section
 * into code or data by whether the profile names it.
 */
#include "discover/image_view.h"

#include <algorithm>
#include <utility>

namespace tarvex {

namespace {
// Range ends past the 32-bit address space are cut to 0xFFFFFFFF, so that last address falls
// outside the range.
uint32_t clamped_end(uint64_t end) { return end > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(end); }
}  // namespace

GuestImageView::GuestImageView(const zr4::Xbe& xbe, std::vector<AddressRange> code, std::vector<AddressRange> data)
    : xbe_(&xbe), code_(std::move(code)), data_(std::move(data)) {}

std::optional<std::span<const uint8_t>> GuestImageView::read_bytes(uint32_t addr, uint32_t len) const {
    if (addr < xbe_->base) return std::nullopt;
    const uint64_t offset = addr - xbe_->base;
    // The offset is 64-bit, so offset + len cannot wrap; a read past the image end fails instead.
    if (offset + len > xbe_->image.size()) return std::nullopt;
    return std::span<const uint8_t>(xbe_->image.data() + offset, len);
}

bool GuestImageView::is_code(uint32_t addr) const {
    for (const AddressRange& r : code_)
        if (r.contains(addr)) return true;
    return false;
}

std::vector<AddressRange> GuestImageView::data_ranges() const { return data_; }

uint32_t GuestImageView::entry_point() const { return xbe_->entry; }

AddressRange GuestImageView::kernel_thunk_range() const {
    // One 4-byte slot per kernel ordinal plus the zero terminator; e.g. 3 ordinals at 0x1000 give
    // [0x1000, 0x1010).
    const uint64_t end = uint64_t{xbe_->kernel_thunk} + 4ull * xbe_->kernel_ordinals.size() + 4;
    return {xbe_->kernel_thunk, clamped_end(end)};
}

GuestImageView build_image_view(const zr4::Xbe& xbe, const Profile& profile) {
    std::vector<AddressRange> code, data;
    for (const zr4::XbeSection& s : xbe.sections) {
        const AddressRange range{s.virtual_address, clamped_end(uint64_t{s.virtual_address} + s.virtual_size)};
        const bool is_code = std::find(profile.code_sections.begin(), profile.code_sections.end(), s.name) !=
                             profile.code_sections.end();
        (is_code ? code : data).push_back(range);
    }
    return GuestImageView(xbe, std::move(code), std::move(data));
}

}  // namespace tarvex
