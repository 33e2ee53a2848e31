// The guest image view over a parsed executable record: reads by guest address, code by the
// profile's section names, data ranges, entry point and the kernel import range.
#include <gtest/gtest.h>

#include "discover/image_view.h"

namespace tarvex {
namespace {

zr4::XbeSection section(const char* name, uint32_t va, uint32_t size) {
    zr4::XbeSection s;
    s.name = name;
    s.virtual_address = va;
    s.virtual_size = size;
    return s;
}

zr4::Xbe sample_xbe() {
    zr4::Xbe x;
    x.base = 0x10000;
    x.image.resize(0x3000);
    for (size_t i = 0; i < x.image.size(); ++i) x.image[i] = static_cast<uint8_t>(i * 7);
    x.entry = 0x11000;
    x.kernel_thunk = 0x12000;
    x.kernel_ordinals = {49, 1, 2};
    x.sections = {section(".text", 0x11000, 0x800), section("BINK", 0x11800, 0x400), section(".data", 0x12000, 0x1000),
                  section("EMPTY", 0x12F00, 0)};
    return x;
}

Profile profile_with(std::vector<std::string> code) {
    Profile p;
    p.code_sections = std::move(code);
    return p;
}

TEST(ImageView, CodeIsWhatTheProfileNames) {
    const zr4::Xbe x = sample_xbe();
    const GuestImageView v = build_image_view(x, profile_with({".text", "BINK"}));
    EXPECT_TRUE(v.is_code(0x11000));   // a code range's start is code
    EXPECT_TRUE(v.is_code(0x117FF));
    EXPECT_TRUE(v.is_code(0x11800));
    EXPECT_TRUE(v.is_code(0x11BFF));
    EXPECT_FALSE(v.is_code(0x11C00));  // its end is not
    EXPECT_FALSE(v.is_code(0x10000));  // headers are neither code nor data
    EXPECT_EQ(v.data_ranges(), (std::vector<AddressRange>{{0x12000, 0x13000}, {0x12F00, 0x12F00}}));
    EXPECT_EQ(v.code_ranges(), (std::vector<AddressRange>{{0x11000, 0x11800}, {0x11800, 0x11C00}}));
}

TEST(ImageView, NamesCompareExactlyAndOnlyOnce) {
    const zr4::Xbe x = sample_xbe();
    // A missing section changes nothing; a name listed twice is code once; case matters.
    const GuestImageView v = build_image_view(x, profile_with({".text", ".text", "MISSING", "bink"}));
    EXPECT_EQ(v.code_ranges(), (std::vector<AddressRange>{{0x11000, 0x11800}}));
    EXPECT_EQ(v.data_ranges().size(), 3u);
    EXPECT_FALSE(v.is_code(0x11800));
    // No code sections: nothing is code.
    const GuestImageView none = build_image_view(x, profile_with({}));
    EXPECT_FALSE(none.is_code(0x11000));
    EXPECT_EQ(none.data_ranges().size(), 4u);
}

TEST(ImageView, ReadsAreBoundedByTheImage) {
    const zr4::Xbe x = sample_xbe();
    const GuestImageView v = build_image_view(x, profile_with({".text"}));
    EXPECT_FALSE(v.read_bytes(x.base - 1, 1).has_value());
    auto whole = v.read_bytes(x.base, static_cast<uint32_t>(x.image.size()));
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->size(), x.image.size());
    EXPECT_FALSE(v.read_bytes(x.base, static_cast<uint32_t>(x.image.size()) + 1).has_value());
    auto last = v.read_bytes(x.base + 0x2FFF, 1);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ((*last)[0], x.image[0x2FFF]);
    EXPECT_FALSE(v.read_bytes(x.base + 0x2FFF, 2).has_value());
    auto empty = v.read_bytes(0x11000, 0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    // A huge length does not wrap into a successful read.
    EXPECT_FALSE(v.read_bytes(x.base + 4, 0xFFFFFFFFu).has_value());
    auto some = v.read_bytes(0x11234, 3);
    ASSERT_TRUE(some.has_value());
    EXPECT_EQ((*some)[2], x.image[0x1236]);
}

TEST(ImageView, EntryAndKernelImportRange) {
    zr4::Xbe x = sample_xbe();
    const GuestImageView v = build_image_view(x, profile_with({".text"}));
    EXPECT_EQ(v.entry_point(), 0x11000u);
    EXPECT_EQ(v.kernel_thunk_range(), (AddressRange{0x12000, 0x12000 + 3 * 4 + 4}));
    x.kernel_thunk = 0xFFFFFFF0u;  // the terminating entry would pass the top of the address space
    const GuestImageView high = build_image_view(x, profile_with({".text"}));
    EXPECT_EQ(high.kernel_thunk_range(), (AddressRange{0xFFFFFFF0u, 0xFFFFFFFFu}));
}

TEST(ImageView, SectionAtTheTopOfTheAddressSpace) {
    zr4::Xbe x;
    x.base = 0xFFFFF000u;
    x.image.assign(0x1000, 0x90);
    x.sections = {section(".text", 0xFFFFF000u, 0x1000)};
    const GuestImageView v = build_image_view(x, profile_with({".text"}));
    EXPECT_EQ(v.code_ranges(), (std::vector<AddressRange>{{0xFFFFF000u, 0xFFFFFFFFu}}));
    EXPECT_TRUE(v.is_code(0xFFFFFFFEu));
    EXPECT_FALSE(v.is_code(0xFFFFFFFFu));  // the last byte lies outside the clamped range
    EXPECT_TRUE(v.read_bytes(0xFFFFFFFFu, 1).has_value());
}

}  // namespace
}  // namespace tarvex
