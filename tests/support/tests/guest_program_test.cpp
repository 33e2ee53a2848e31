// Guest programs built by zr4_add_guest_program(), read back through the product's disc and XBE
// readers: the whole fixture chain (gcc, ld, zr4-mkxbe, zr4-mkdisc) must give discs that the
// recompiler and the runtime see as the program that was compiled.
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "zr4/disc.h"
#include "zr4/xbe.h"

namespace {

// If the file cannot be opened, a test failure is recorded and an empty vector is returned, so
// later comparisons fail instead of the test stopping here.
std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// size is the section's size in memory. bytes stays empty for SHT_NOBITS sections, which have no
// file contents.
struct ElfSection {
    std::string name;
    uint32_t addr, size;
    std::vector<uint8_t> bytes;
};

// sections keeps only allocated, non-empty sections in section-header order. parse_and_match_elf
// pairs them with the XBE's sections by index, so that order must match the XBE's.
struct Elf {
    uint32_t entry = 0;
    std::vector<ElfSection> sections;  // allocated ones
    // Returns the first section with that name, or nullptr if there is none.
    const ElfSection* find(const std::string& n) const {
        for (auto& s : sections)
            if (s.name == n) return &s;
        return nullptr;
    }
};

// The header and the section table are copied straight into the host's Elf32 structures. Only the
// header length and the section table's bounds are checked, and on failure a partly filled Elf is
// returned after recording the failure.
Elf read_elf(const std::string& path) {
    auto b = slurp(path);
    Elf out;
    Elf32_Ehdr eh;
    if (b.size() < sizeof eh) { ADD_FAILURE() << "short ELF " << path; return out; }
    std::memcpy(&eh, b.data(), sizeof eh);
    out.entry = eh.e_entry;
    std::vector<Elf32_Shdr> sh(eh.e_shnum);
    // The sum is computed in 64 bits so that a huge e_shoff cannot wrap around and pass the check.
    if (uint64_t(eh.e_shoff) + sh.size() * sizeof(Elf32_Shdr) > b.size()) { ADD_FAILURE() << "bad ELF"; return out; }
    std::memcpy(sh.data(), b.data() + eh.e_shoff, sh.size() * sizeof(Elf32_Shdr));
    // at() throws if e_shstrndx is not a valid section index.
    const auto& strtab = sh.at(eh.e_shstrndx);
    for (auto& s : sh) {
        if (!(s.sh_flags & SHF_ALLOC) || s.sh_size == 0) continue;
        // The name is read as a NUL-terminated string at sh_name within the section-name string
        // table.
        ElfSection e{reinterpret_cast<const char*>(b.data() + strtab.sh_offset + s.sh_name), s.sh_addr, s.sh_size, {}};
        if (s.sh_type != SHT_NOBITS) e.bytes.assign(b.begin() + s.sh_offset, b.begin() + s.sh_offset + s.sh_size);
        out.sections.push_back(e);
    }
    return out;
}

// This is how an address appears in x86 code: 0x15008 gives 08 50 01 00.
std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// An empty needle counts as found, because std::search then returns hay.begin().
bool contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The XBE as the readers see it, checked against the ELF it was made from.
zr4::Xbe parse_and_match_elf(const std::vector<uint8_t>& xbe_bytes, const Elf& elf) {
    // On a parse failure a default Xbe is returned, so the caller's own checks on it fail too.
    auto parsed = zr4::parse_xbe(xbe_bytes);
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : zr4::xbe_error_text(parsed.error()));
    if (!parsed.ok()) return {};
    zr4::Xbe x = std::move(parsed.value());
    EXPECT_EQ(x.base, 0x10000u);
    EXPECT_EQ(x.entry, elf.entry);
    EXPECT_EQ(x.sections.size(), elf.sections.size());
    // Only the pairs present on both sides are compared, so a count mismatch is reported once
    // above instead of indexing past the end.
    for (size_t i = 0; i < std::min(x.sections.size(), elf.sections.size()); ++i) {
        const auto& xs = x.sections[i];
        const auto& es = elf.sections[i];
        EXPECT_EQ(xs.name, es.name);
        EXPECT_EQ(xs.virtual_address, es.addr) << es.name;
        EXPECT_EQ(xs.virtual_size, es.size) << es.name;
        EXPECT_EQ(xs.raw_size, es.bytes.size()) << es.name;
        // The section's offset within the loaded image, which starts at x.base.
        const uint64_t off = xs.virtual_address - x.base;
        if (off + es.size > x.image.size()) {
            ADD_FAILURE() << es.name << " lies outside the image";
            continue;
        }
        // A no-bits section has no file bytes, so its place in the image is expected to be
        // zero-filled for its full size.
        if (!es.bytes.empty()) {
            EXPECT_TRUE(std::equal(es.bytes.begin(), es.bytes.end(), x.image.begin() + off)) << es.name;
        } else {
            EXPECT_TRUE(std::all_of(x.image.begin() + off, x.image.begin() + off + es.size, [](uint8_t b) { return b == 0; }))
                << es.name << " (no-bits) must be zero in the image";
        }
    }
    // The ELF's .kthunk section holds the kernel thunk table, and the XBE's thunk address must
    // point at it.
    const ElfSection* kthunk = elf.find(".kthunk");
    EXPECT_TRUE(kthunk);
    if (kthunk) {
        EXPECT_EQ(x.kernel_thunk, kthunk->addr);
    }
    return x;
}

// Every int 2Dh in the code is followed by the int3 that the debug service steps over.
void expect_debug_prints_followed_by_int3(const std::vector<uint8_t>& text, size_t at_least) {
    size_t sites = 0;
    // The scan is bytewise rather than by instruction, so a CD 2D pair inside some other
    // instruction's bytes is counted too.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != 0xCD || text[i + 1] != 0x2D) continue;
        ++sites;
        // A failing ASSERT here returns only from this helper, not from the calling test.
        ASSERT_LT(i + 2, text.size());
        EXPECT_EQ(text[i + 2], 0xCC) << "int 2Dh at .text+" << i << " without int3 after it";
    }
    EXPECT_GE(sites, at_least);
}

}  // namespace

// Checks the whole chain: the disc holds the built XBE byte for byte, the XBE matches the ELF it
// came from, and the disc's other file reads back.
TEST(GuestProgram, DemoDiscIsAnXisoHoldingTheDemoXbe) {
    auto disc = zr4::open_disc(ZR4_DEMO_ISO);
    ASSERT_TRUE(disc.ok()) << zr4::disc_error_text(disc.error());
    EXPECT_STREQ(zr4::layout_name((*disc)->layout()), "xiso");
    auto xbe_bytes = (*disc)->read_file("default.xbe");
    ASSERT_TRUE(xbe_bytes.ok()) << zr4::disc_error_text(xbe_bytes.error());
    EXPECT_EQ(*xbe_bytes, slurp(ZR4_DEMO_XBE)) << "default.xbe on the disc is demo.xbe";

    const Elf elf = read_elf(ZR4_DEMO_ELF);
    zr4::Xbe x = parse_and_match_elf(*xbe_bytes, elf);
    EXPECT_EQ(x.title, "zr4 demo");
    EXPECT_EQ(x.title_id, 0x5A520001u);
    EXPECT_FALSE(x.debug);
    // NtClose, NtOpenFile and NtReadFile: the demo prints a file from its own disc.
    std::vector<uint32_t> ordinals(x.kernel_ordinals.begin(), x.kernel_ordinals.end());
    std::sort(ordinals.begin(), ordinals.end());
    EXPECT_EQ(ordinals, (std::vector<uint32_t>{187, 202, 219}));
    auto readme = (*disc)->read_file("Media/ReadMe.txt");
    ASSERT_TRUE(readme.ok()) << zr4::disc_error_text(readme.error());
    EXPECT_EQ(std::string(readme->begin(), readme->end()), "hello from the disc\n");
    ASSERT_TRUE(elf.find(".text"));
    EXPECT_EQ(x.sections.front().name, ".text");
    expect_debug_prints_followed_by_int3(elf.find(".text")->bytes, 1);
    const ElfSection* rdata = elf.find(".rdata");
    ASSERT_TRUE(rdata);
    const std::string hello = "zr4 demo: hello from the guest";
    EXPECT_TRUE(contains(rdata->bytes, std::vector<uint8_t>(hello.begin(), hello.end())));
}

TEST(GuestProgram, ImportsFromSeveralFilesShareOneThunkTableCalledThroughItsSlots) {
    auto disc = zr4::open_disc(ZR4_PROBE_ISO);
    ASSERT_TRUE(disc.ok()) << zr4::disc_error_text(disc.error());
    EXPECT_STREQ(zr4::layout_name((*disc)->layout()), "redump");
    // Here the path has a leading backslash and upper case, while the other tests use lower case
    // without it; the test expects both forms to resolve.
    auto xbe_bytes = (*disc)->read_file("\\DEFAULT.XBE");
    ASSERT_TRUE(xbe_bytes.ok());
    EXPECT_EQ(*xbe_bytes, slurp(ZR4_PROBE_XBE));
    auto hello = (*disc)->read_file("media/hello.txt");
    ASSERT_TRUE(hello.ok()) << zr4::disc_error_text(hello.error());
    EXPECT_EQ(std::string(hello->begin(), hello->end()), "hello from the probe disc\n");

    const Elf elf = read_elf(ZR4_PROBE_ELF);
    zr4::Xbe x = parse_and_match_elf(*xbe_bytes, elf);
    EXPECT_EQ(x.title, "zr4 probe");
    EXPECT_TRUE(x.debug) << "built with DEBUG_KEYS";

    // NtClose is imported by two files and must have one slot; 99 comes from IMPORTS for assembly.
    const std::set<uint32_t> expected = {8, 53, 99, 126, 156, 187, 238};
    EXPECT_EQ(std::set<uint32_t>(x.kernel_ordinals.begin(), x.kernel_ordinals.end()), expected);
    // Converting to a set drops duplicates, so the size comparison is what catches one ordinal
    // given two slots.
    EXPECT_EQ(x.kernel_ordinals.size(), expected.size()) << "an ordinal has more than one slot";

    // Function imports are called as `call dword ptr [slot]`; the data import (156) is read through it.
    const auto& text = elf.find(".text")->bytes;
    for (size_t i = 0; i < x.kernel_ordinals.size(); ++i) {
        // Slot i lies at kernel_thunk + 4*i. With a thunk at 0x15000, slot 2 is 0x15008, and the
        // expected call is FF 15 08 50 01 00.
        const uint32_t slot = x.kernel_thunk + 4 * uint32_t(i);
        std::vector<uint8_t> call = {0xFF, 0x15};
        auto addr = le32(slot);
        call.insert(call.end(), addr.begin(), addr.end());
        if (x.kernel_ordinals[i] == 156) {
            // This slot is only read, not called, so only its address is sought in the code.
            EXPECT_TRUE(contains(text, addr)) << "data import slot not referenced";
        } else {
            EXPECT_TRUE(contains(text, call)) << "no call through the slot of ordinal " << x.kernel_ordinals[i];
        }
    }
    expect_debug_prints_followed_by_int3(text, 1);
}

TEST(GuestProgram, FolderLayoutHoldsTheSameFiles) {
    auto disc = zr4::open_disc(ZR4_PROBE_FOLDER);
    ASSERT_TRUE(disc.ok()) << zr4::disc_error_text(disc.error());
    EXPECT_STREQ(zr4::layout_name((*disc)->layout()), "folder");
    auto xbe_bytes = (*disc)->read_file("default.xbe");
    ASSERT_TRUE(xbe_bytes.ok());
    EXPECT_EQ(*xbe_bytes, slurp(ZR4_PROBE_XBE));
    // read_dir lists the "media" folder, which should hold exactly the one file.
    auto entries = (*disc)->read_dir("media");
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, "hello.txt");
}
