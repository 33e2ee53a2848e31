// Parsing executables written by the test fixture writer: the record must say exactly what the
// writer was asked to lay out.
#include <algorithm>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zr4/xbe.h"
#include "zr4test/xbe_writer.h"

using namespace zr4;

namespace {

// Assembles a little-endian 32-bit word from four bytes at off. The caller keeps off + 3 inside b,
// because indexing is unchecked. For example, bytes 01 00 00 80 give 0x80000001.
uint32_t get_u32(const std::vector<uint8_t>& b, size_t off) {
    return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
           (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

// Each test starts from a copy of this spec and changes one field. The three sections cover the
// size cases: .text has virtual size 0, so the round trip takes its stored 0x1234 bytes as its
// size; .rdata stores 0x800 of 0x2000; .bss stores nothing of 0x1000.
zr4test::XbeSpec game_spec() {
    zr4test::XbeSpec spec;
    spec.base = 0x10000;
    spec.title = "Vantorr Test";
    spec.title_id = 0x56540001;
    spec.region = 7;
    spec.version = 0x100;
    spec.sections = {
        {".text", 0x11000, 0, readers_test::pattern_bytes(0x1234, 1)},
        {".rdata", 0x13000, 0x2000, readers_test::pattern_bytes(0x800, 2)},  // partly stored
        {".bss", 0x15000, 0x1000, {}},                                        // stored nothing
    };
    spec.libraries = {{"XAPILIB", 1, 0, 5849, 0x4001}, {"D3D8LTCG", 1, 0, 5849, 0}};
    spec.entry = 0x11010;
    // The parsed ordinals must come back exactly as listed here, while the image slots keep bit 31
    // set, so ordinal 1 reads as 0x80000001 there.
    spec.kernel_imports = {1, 49, 156, 0x7FF};
    spec.tls_address = 0x13100;
    spec.stack_commit = 0x20000;
    return spec;
}

// This is a linear search that returns the first section with a matching name, or nullptr. The
// pointer is into xbe.sections and lives only as long as xbe does.
const XbeSection* find_section(const Xbe& xbe, const std::string& name) {
    for (const auto& s : xbe.sections) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

TEST(ParseXbe, RecordMatchesTheWrittenExecutable) {
    const zr4test::XbeSpec spec = game_spec();
    const std::vector<uint8_t> file = zr4test::write_xbe(spec);
    auto parsed = parse_xbe(file);
    // ASSERT ends the test before *parsed is dereferenced on failure. The streamed text names the
    // parser's error.
    ASSERT_TRUE(parsed.ok()) << xbe_error_text(parsed.error());
    const Xbe& xbe = *parsed;

    EXPECT_EQ(xbe.title, "Vantorr Test");
    EXPECT_EQ(xbe.title_id, 0x56540001u);
    EXPECT_EQ(xbe.region, 7u);
    EXPECT_EQ(xbe.version, 0x100u);
    EXPECT_EQ(xbe.base, 0x10000u);
    EXPECT_EQ(xbe.entry, 0x11010u);
    EXPECT_FALSE(xbe.debug);
    EXPECT_EQ(xbe.tls_address, 0x13100u);
    EXPECT_EQ(xbe.stack_commit, 0x20000u);
    EXPECT_EQ(xbe.kernel_ordinals, (std::vector<uint32_t>{1, 49, 156, 0x7FF}));

    ASSERT_EQ(xbe.library_versions.size(), 2u);
    EXPECT_EQ(xbe.library_versions[0].name, "XAPILIB");
    EXPECT_EQ(xbe.library_versions[0].build, 5849);
    EXPECT_EQ(xbe.library_versions[0].flags, 0x4001);
    EXPECT_EQ(xbe.library_versions[1].name, "D3D8LTCG");  // all 8 bytes, no terminator

    // The header order is kept and every section's bytes sit at its guest address.
    ASSERT_GE(xbe.sections.size(), 3u);
    EXPECT_EQ(xbe.sections[0].name, ".text");
    EXPECT_EQ(xbe.sections[1].name, ".rdata");
    EXPECT_EQ(xbe.sections[2].name, ".bss");
    for (const auto& want : spec.sections) {
        const XbeSection* got = find_section(xbe, want.name);
        ASSERT_NE(got, nullptr) << want.name;
        // A zero virtual size in the spec means the section is as large as its stored data. That
        // gives 0x1234 for .text, 0x2000 for .rdata and 0x1000 for .bss.
        const uint32_t vsize = want.virtual_size ? want.virtual_size : static_cast<uint32_t>(want.data.size());
        EXPECT_EQ(got->virtual_address, want.virtual_address);
        EXPECT_EQ(got->virtual_size, vsize);
        EXPECT_EQ(got->raw_size, want.data.size());
        // This is the image offset. For .rdata it is 0x13000 - 0x10000 = 0x3000.
        const size_t at = want.virtual_address - xbe.base;
        // Asserted first so that both range reads below stay inside the image.
        ASSERT_LE(at + vsize, xbe.image.size());
        EXPECT_TRUE(std::equal(want.data.begin(), want.data.end(), xbe.image.begin() + static_cast<std::ptrdiff_t>(at)))
            << want.name;
        // The tail past the stored bytes must read as zero. For .rdata that is image offsets
        // 0x3800 to 0x5000; for .bss it is all 0x1000 bytes from 0x5000.
        EXPECT_TRUE(std::all_of(xbe.image.begin() + static_cast<std::ptrdiff_t>(at + want.data.size()),
                                xbe.image.begin() + static_cast<std::ptrdiff_t>(at + vsize), [](uint8_t b) { return b == 0; }))
            << want.name;
    }

    // The headers are copied to the start of the image.
    const uint32_t headers_size = get_u32(file, 0x108);
    // Checked before the comparison so that it never reads past the end of the image.
    ASSERT_LE(headers_size, xbe.image.size());
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + headers_size, xbe.image.begin()));

    // The import slots in the image still hold the ordinals with bit 31 set.
    ASSERT_GE(xbe.kernel_thunk, xbe.base);
    const size_t thunk = xbe.kernel_thunk - xbe.base;
    // The first slot holds ordinal 1 with bit 31 set: 1 | 0x80000000.
    EXPECT_EQ(get_u32(xbe.image, thunk), 0x80000001u);
    // The fifth slot, 16 bytes in and just after the four ordinals, is expected to be zero.
    EXPECT_EQ(get_u32(xbe.image, thunk + 16), 0u);
}

// Only the key choice changes here. The entry and the ordinals read back through it must still
// equal those of the default spec.
TEST(ParseXbe, DebugKeysAreRecognised) {
    zr4test::XbeSpec spec = game_spec();
    spec.debug_keys = true;
    auto parsed = parse_xbe(zr4test::write_xbe(spec));
    ASSERT_TRUE(parsed.ok()) << xbe_error_text(parsed.error());
    EXPECT_TRUE(parsed->debug);
    EXPECT_EQ(parsed->entry, 0x11010u);
    EXPECT_EQ(parsed->kernel_ordinals, (std::vector<uint32_t>{1, 49, 156, 0x7FF}));
}

// An empty import list must parse successfully to an empty vector.
TEST(ParseXbe, EmptyKernelImportTable) {
    zr4test::XbeSpec spec = game_spec();
    spec.kernel_imports.clear();
    auto parsed = parse_xbe(zr4test::write_xbe(spec));
    ASSERT_TRUE(parsed.ok()) << xbe_error_text(parsed.error());
    EXPECT_TRUE(parsed->kernel_ordinals.empty());
}

TEST(ParseXbe, Titles) {
    struct Case {
        std::string title, expected;
    };
    const std::string forty(40, 'T');
    const Case cases[] = {
        {"", ""},
        {forty, forty},                                                  // no terminating unit: taken whole
        {"\xC3\x89t\xC3\xA9 \xF0\x9F\x8E\xAE", "\xC3\x89t\xC3\xA9 \xF0\x9F\x8E\xAE"},  // BMP and a surrogate pair
    };
    for (const Case& c : cases) {
        zr4test::XbeSpec spec = game_spec();
        spec.title = c.title;
        auto parsed = parse_xbe(zr4test::write_xbe(spec));
        ASSERT_TRUE(parsed.ok()) << xbe_error_text(parsed.error());
        EXPECT_EQ(parsed->title, c.expected) << c.title;
    }

    // Unpaired surrogates in the stored units become U+FFFD.
    std::vector<uint8_t> file = zr4test::write_xbe(game_spec());
    // The difference of the header words at 0x118 and 0x104 is used as the certificate's offset in
    // the file.
    const size_t certificate = get_u32(file, 0x118) - get_u32(file, 0x104);
    // These are a lone high surrogate and a lone low surrogate, each followed by an ordinary unit,
    // then a zero unit that ends the title.
    const uint16_t units[] = {'A', 0xD800, 'B', 0xDC00, 0};
    // Each unit is written as 16 bits, two bytes apart, starting 0x0C into the certificate. The
    // five units cover 0x0C to 0x15.
    for (size_t i = 0; i < 5; ++i) readers_test::put_u16(file, certificate + 0x0C + 2 * i, units[i]);
    auto parsed = parse_xbe(file);
    ASSERT_TRUE(parsed.ok());
    // Each unpaired surrogate becomes the three bytes EF BF BD. The literal is split so that "B"
    // is not read as part of the hex escape \xBD.
    EXPECT_EQ(parsed->title, "A\xEF\xBF\xBD" "B\xEF\xBF\xBD");
}

TEST(ParseXbe, StoredBytesBeyondTheVirtualSizeAreNotCopied) {
    zr4test::XbeSpec spec = game_spec();
    std::vector<uint8_t> file = zr4test::write_xbe(spec);
    // Shrink .text's virtual size below its raw size: the stored bytes past it must not reach memory.
    const size_t headers = get_u32(file, 0x120) - get_u32(file, 0x104);
    ASSERT_EQ(get_u32(file, headers + 4), 0x11000u);
    readers_test::put_u32(file, headers + 8, 0x100);  // .text: 0x1234 stored, 0x100 in memory
    auto parsed = parse_xbe(file);
    ASSERT_TRUE(parsed.ok()) << xbe_error_text(parsed.error());
    const auto& text = spec.sections[0].data;
    // .text sits at image offset 0x11000 - 0x10000 = 0x1000, and only its first 0x100 bytes must
    // appear there.
    EXPECT_TRUE(std::equal(text.begin(), text.begin() + 0x100, parsed->image.begin() + 0x1000));
    // The stored tail holds non-zero bytes, so a copy of it would show in the image.
    ASSERT_TRUE(std::any_of(text.begin() + 0x100, text.end(), [](uint8_t b) { return b != 0; }));
    // Asserted so that the range read below stays inside the image.
    ASSERT_GE(parsed->image.size(), 0x1000u + text.size());
    // Offsets 0x1100 up to 0x1000 + 0x1234 = 0x2234 must be zero. .rdata starts at 0x3000, so no
    // other section's bytes fall in this range.
    EXPECT_TRUE(std::all_of(parsed->image.begin() + 0x1100, parsed->image.begin() + 0x1000 + text.size(),
                            [](uint8_t b) { return b == 0; }));
}

}  // namespace
