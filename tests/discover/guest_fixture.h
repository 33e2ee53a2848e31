// A guest executable record and its image view built from an assembled or compiled guest image:
// the sections are laid out from the image's own labels.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "discover/image_view.h"

namespace tarvex::testing_support {

inline zr4::XbeSection section(const char* name, uint32_t start, uint32_t end) {
    zr4::XbeSection s;
    s.name = name;
    s.virtual_address = start;
    s.virtual_size = end - start;
    return s;
}

class GuestImage {
public:
    // Code sections are named ".text"; everything else is data.
    GuestImage(std::span<const unsigned char> bytes, uint32_t base, std::vector<zr4::XbeSection> sections,
               uint32_t entry = 0) {
        xbe.base = base;
        xbe.image.assign(bytes.begin(), bytes.end());
        xbe.sections = std::move(sections);
        xbe.entry = entry;
        Profile profile;
        profile.code_sections = {".text"};
        view_.emplace(build_image_view(xbe, profile));
    }
    GuestImage(const GuestImage&) = delete;
    GuestImage& operator=(const GuestImage&) = delete;

    const GuestImageView& view() const { return *view_; }

    zr4::Xbe xbe;

private:
    std::optional<GuestImageView> view_;
};

}  // namespace tarvex::testing_support
