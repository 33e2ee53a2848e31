#include "zr4/xbe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "zr4/text.h"

namespace zr4 {
namespace {

constexpr uint64_t kImageHeaderSize = 0x178;      // the header fields read end below 376 bytes
constexpr uint64_t kCertificateSize = 176;
constexpr uint64_t kSectionHeaderSize = 56;
constexpr uint64_t kLibraryVersionSize = 16;
constexpr uint64_t kMaxImageSize = 0x10000000;    // 256 MiB: checked before the image is allocated
constexpr size_t kTitleUnits = 40;

// Reads little-endian numbers from the file; callers have checked the range.
struct Bytes {
    std::span<const uint8_t> data;

    uint16_t u16(uint64_t offset) const {
        return static_cast<uint16_t>(data[offset] | (data[offset + 1] << 8));
    }
    uint32_t u32(uint64_t offset) const {
        return static_cast<uint32_t>(data[offset]) | (static_cast<uint32_t>(data[offset + 1]) << 8) |
               (static_cast<uint32_t>(data[offset + 2]) << 16) | (static_cast<uint32_t>(data[offset + 3]) << 24);
    }
};

XbeError bad_magic() { return {XbeError::Kind::BadMagic, 0}; }
XbeError truncated() { return {XbeError::Kind::Truncated, 0}; }
XbeError invalid_address(uint32_t address) { return {XbeError::Kind::InvalidAddress, address}; }

// Where the NUL-terminated name at each of `offsets` (file offsets) ends: the offset of its NUL, or the
// file length when there is none. Many sections may point their names into one long run of bytes, so
// the file is scanned once for all of them: offsets are visited in ascending order, and a NUL found for
// one offset also ends every later offset that lies at or below it.
std::vector<uint64_t> name_ends(const Bytes& file, const std::vector<uint64_t>& offsets) {
    const uint64_t len = file.data.size();
    std::vector<size_t> order(offsets.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return offsets[a] < offsets[b]; });
    std::vector<uint64_t> ends(offsets.size(), len);
    bool scanned = false;
    uint64_t end = 0;
    for (size_t i : order) {
        const uint64_t offset = offsets[i];
        if (offset >= len) continue;
        if (!scanned || end < offset) {
            const auto* start = file.data.data() + offset;
            const auto* nul = static_cast<const uint8_t*>(std::memchr(start, 0, static_cast<size_t>(len - offset)));
            end = nul ? offset + static_cast<uint64_t>(nul - start) : len;
            scanned = true;
        }
        ends[i] = end;
    }
    return ends;
}

// The first section (in header order) whose virtual range holds `address`; sections of size 0 hold nothing.
bool inside_some_section(const std::vector<XbeSection>& sections, uint32_t address) {
    for (const XbeSection& s : sections) {
        if (s.virtual_address <= address && address - s.virtual_address < s.virtual_size) return true;
    }
    return false;
}

}  // namespace

std::string xbe_error_text(const XbeError& error) {
    switch (error.kind) {
        case XbeError::Kind::BadMagic:
            return "not an Xbox executable (bad magic)";
        case XbeError::Kind::Truncated:
            return "the executable is truncated or damaged";
        case XbeError::Kind::InvalidAddress: {
            char text[80];
            std::snprintf(text, sizeof text, "the executable refers to an invalid address 0x%x", error.address);
            return text;
        }
    }
    return "the executable is truncated or damaged";
}

Result<Xbe, XbeError> parse_xbe(std::span<const uint8_t> bytes) {
    const Bytes file{bytes};
    const uint64_t len = bytes.size();

    // 1. Magic.
    if (len < 4 || std::memcmp(bytes.data(), "XBEH", 4) != 0) return err(bad_magic());

    // 2. Header.
    if (len < kImageHeaderSize) return err(truncated());
    Xbe xbe;
    xbe.base = file.u32(0x104);
    const uint32_t headers_size = file.u32(0x108);
    const uint32_t certificate_address = file.u32(0x118);
    const uint32_t section_count = file.u32(0x11C);
    const uint32_t section_headers_address = file.u32(0x120);
    const uint32_t stored_entry = file.u32(0x128);
    xbe.tls_address = file.u32(0x12C);
    xbe.stack_commit = file.u32(0x130);
    const uint32_t stored_thunk = file.u32(0x158);
    const uint32_t library_count = file.u32(0x160);
    const uint32_t library_versions_address = file.u32(0x164);
    if (headers_size > len) return err(truncated());
    const uint32_t base = xbe.base;

    // 3. Certificate.
    if (certificate_address < base) return err(invalid_address(certificate_address));
    const uint64_t certificate = certificate_address - base;
    if (certificate + kCertificateSize > len) return err(truncated());

    // 4. Title and identity.
    uint16_t title_units[kTitleUnits];
    size_t title_length = 0;
    while (title_length < kTitleUnits) {
        const uint16_t unit = file.u16(certificate + 0x0C + 2 * title_length);
        if (unit == 0) break;
        title_units[title_length++] = unit;
    }
    xbe.title = utf16_lossy(title_units, title_length);
    xbe.title_id = file.u32(certificate + 0x08);
    xbe.region = file.u32(certificate + 0xA0);
    xbe.version = file.u32(certificate + 0xAC);

    // 5. Section table.
    if (section_headers_address < base) return err(invalid_address(section_headers_address));
    const uint64_t section_headers = section_headers_address - base;
    if (uint64_t{section_count} * kSectionHeaderSize + section_headers > len) return err(truncated());

    // 6. Sections. Names are checked here, in header order, but decoded only once the whole file has
    // passed: a damaged file must not cost a copy of every name when its names overlap.
    std::vector<uint64_t> name_offsets(section_count, ~uint64_t{0});
    for (uint32_t i = 0; i < section_count; ++i) {
        const uint32_t name_address = file.u32(section_headers + i * kSectionHeaderSize + 20);
        if (name_address >= base) name_offsets[i] = name_address - base;
    }
    const std::vector<uint64_t> ends = name_ends(file, name_offsets);
    std::vector<std::pair<uint64_t, uint64_t>> names;  // (offset, length) per section
    names.reserve(section_count);
    xbe.sections.reserve(section_count);
    for (uint32_t i = 0; i < section_count; ++i) {
        const uint64_t header = section_headers + i * kSectionHeaderSize;
        XbeSection section;
        section.flags = file.u32(header + 0);
        section.virtual_address = file.u32(header + 4);
        section.virtual_size = file.u32(header + 8);
        section.raw_address = file.u32(header + 12);
        section.raw_size = file.u32(header + 16);
        const uint32_t name_address = file.u32(header + 20);
        if (uint64_t{section.raw_address} + section.raw_size > len) return err(truncated());
        if (name_address < base) return err(invalid_address(name_address));
        if (name_offsets[i] >= len || ends[i] >= len) return err(truncated());  // no NUL before the end
        names.emplace_back(name_offsets[i], ends[i] - name_offsets[i]);
        if (section.virtual_address < base) return err(invalid_address(section.virtual_address));
        xbe.sections.push_back(std::move(section));
    }

    // 7. No two sections may share guest memory. Sections without virtual size take no part.
    std::vector<size_t> sized_section_indices;
    for (size_t i = 0; i < xbe.sections.size(); ++i) {
        if (xbe.sections[i].virtual_size != 0) sized_section_indices.push_back(i);
    }
    std::stable_sort(sized_section_indices.begin(), sized_section_indices.end(), [&](size_t a, size_t b) {
        return xbe.sections[a].virtual_address < xbe.sections[b].virtual_address;
    });
    for (size_t n = 1; n < sized_section_indices.size(); ++n) {
        const size_t p = sized_section_indices[n - 1];
        const size_t c = sized_section_indices[n];
        const XbeSection& prev = xbe.sections[p];
        const XbeSection& cur = xbe.sections[c];
        if (uint64_t{prev.virtual_address} + prev.virtual_size > cur.virtual_address) {
            return err(invalid_address(xbe.sections[std::max(p, c)].virtual_address));
        }
    }

    // 8. Library versions.
    if (library_versions_address < base) return err(invalid_address(library_versions_address));
    const uint64_t library_versions = library_versions_address - base;
    if (uint64_t{library_count} * kLibraryVersionSize + library_versions > len) return err(truncated());
    xbe.library_versions.reserve(library_count);
    for (uint32_t i = 0; i < library_count; ++i) {
        const uint64_t entry = library_versions + i * kLibraryVersionSize;
        const char* name = reinterpret_cast<const char*>(bytes.data() + entry);
        size_t name_length = 0;
        while (name_length < 8 && name[name_length] != '\0') ++name_length;
        LibraryVersion version;
        version.name = utf8_lossy(std::string_view(name, name_length));
        version.major = file.u16(entry + 8);
        version.minor = file.u16(entry + 10);
        version.build = file.u16(entry + 12);
        version.flags = file.u16(entry + 14);
        xbe.library_versions.push_back(std::move(version));
    }

    // 9. Image size, bounded before anything is allocated.
    uint64_t image_size = headers_size;
    for (const XbeSection& s : xbe.sections) {
        image_size = std::max(image_size, uint64_t{s.virtual_address - base} + s.virtual_size);
    }
    if (image_size > kMaxImageSize) return err(invalid_address(static_cast<uint32_t>(base + image_size)));

    // 10. Entry point: retail encoding first, then debug; the one that lands inside a section wins.
    uint32_t thunk_key = kXbeThunkRetail;
    const uint32_t retail_entry = stored_entry ^ kXbeEntryRetail;
    const uint32_t debug_entry = stored_entry ^ kXbeEntryDebug;
    if (inside_some_section(xbe.sections, retail_entry)) {
        xbe.entry = retail_entry;
        xbe.debug = false;
    } else if (inside_some_section(xbe.sections, debug_entry)) {
        xbe.entry = debug_entry;
        xbe.debug = true;
        thunk_key = kXbeThunkDebug;
    } else {
        return err(invalid_address(retail_entry));
    }

    // 11. Kernel import thunk table.
    xbe.kernel_thunk = stored_thunk ^ thunk_key;
    if (xbe.kernel_thunk < base) return err(invalid_address(xbe.kernel_thunk));

    // 12. The memory image as the loader lays it out: headers, then each section's stored bytes.
    // Built after the entry and thunk checks, which do not read it, so a rejected file costs no
    // image-sized allocation; the outcome is the same for every input.
    xbe.image.assign(static_cast<size_t>(image_size), 0);
    std::memcpy(xbe.image.data(), bytes.data(), headers_size);
    for (const XbeSection& s : xbe.sections) {
        const uint32_t count = std::min(s.raw_size, s.virtual_size);
        if (count == 0) continue;
        std::memcpy(xbe.image.data() + (s.virtual_address - base), bytes.data() + s.raw_address, count);
    }

    // 13. Kernel imports: one ordinal per slot up to the zero slot, read from the built image.
    uint32_t slot = xbe.kernel_thunk;
    for (;;) {
        const uint64_t offset = slot - base;
        if (offset + 4 > image_size) return err(invalid_address(slot));
        const uint8_t* p = xbe.image.data() + offset;
        const uint32_t value = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
        if (value == 0) break;
        xbe.kernel_ordinals.push_back(value & 0x7FFFFFFFu);
        if (slot > 0xFFFFFFFBu) return err(invalid_address(slot));
        slot += 4;
    }

    // The section names, now that nothing can fail any more.
    for (size_t i = 0; i < xbe.sections.size(); ++i) {
        xbe.sections[i].name = utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data() + names[i].first),
                                                           static_cast<size_t>(names[i].second)));
    }
    return xbe;
}

}  // namespace zr4
