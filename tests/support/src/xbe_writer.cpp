// Lays out an XBE file: the header area (image header, certificate, section headers, page reference
// counters, section names, library versions) is stored at the start of the file and mapped at the base
// address, so every "address" field below is base + file offset inside that area. Section bytes follow
// the header area in the file.
#include "zr4test/xbe_writer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zr4test {
namespace {

constexpr uint32_t kImageHeaderSize = 0x178;
constexpr uint32_t kCertificateSize = 0x1D0;
constexpr uint32_t kSectionHeaderSize = 56;
constexpr uint32_t kLibraryVersionSize = 16;
constexpr uint32_t kTitleUnits = 40;
constexpr uint32_t kRawAlignment = 16;
constexpr uint32_t kPageSize = 0x1000;

// a must be nonzero; align_up(0x179, 16) is 0x180.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}

// Stores v little-endian with no bounds check, so off + 4 must lie within b.
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}

// UTF-8 to UTF-16 code units; a malformed byte becomes U+FFFD so a test can still store odd titles.
std::vector<uint16_t> utf8_to_utf16(const std::string& s) {
    std::vector<uint16_t> out;
    size_t i = 0;
    while (i < s.size()) {
        uint8_t c = uint8_t(s[i]);
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
        }
        if (len > 1) {
            if (i + len > s.size()) {
                // A sequence cut off by the end of the string becomes one U+FFFD and decoding
                // resumes at the next byte.
                len = 1;
            } else {
                // The lead byte keeps its payload bits: for len 2, 3 and 4 the mask is 0x1F, 0x0F
                // and 0x07.
                cp = c & (0x7F >> len);
                for (size_t k = 1; k < len; ++k) {
                    uint8_t cc = uint8_t(s[i + k]);
                    // A bad continuation byte also gives U+FFFD and a restart at the byte after
                    // the lead.
                    if ((cc & 0xC0) != 0x80) { cp = 0xFFFD; len = 1; break; }
                    cp = (cp << 6) | (cc & 0x3F);
                }
            }
        }
        i += len;
        // Code points above U+FFFF become surrogate pairs: U+1F600 gives 0xD83D 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(uint16_t(0xD800 + (cp >> 10)));
            out.push_back(uint16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(uint16_t(cp));
        }
    }
    return out;
}

// The mapped size is virtual_size, or the raw data size when virtual_size is 0.
uint32_t section_extent(const XbeSectionSpec& s) {
    return s.virtual_size ? s.virtual_size : uint32_t(s.data.size());
}

}  // namespace

// Works on a copy of the sections, so an added thunk section leaves spec unchanged. It throws
// invalid_argument for a title over 40 UTF-16 units, a library name over 8 bytes, or a thunk table
// that cannot be placed.
std::vector<uint8_t> write_xbe(const XbeSpec& spec) {
    std::vector<XbeSectionSpec> sections = spec.sections;
    std::vector<uint16_t> title = utf8_to_utf16(spec.title);
    if (title.size() > kTitleUnits) throw std::invalid_argument("xbe title longer than 40 UTF-16 units");
    for (const auto& lib : spec.libraries)
        if (lib.name.size() > 8) throw std::invalid_argument("xbe library name longer than 8 bytes: " + lib.name);

    // kernel_thunk 0 appends a writable, preloaded .kthunk section with one 4-byte slot per import
    // plus a zero terminator, so 3 imports give 16 bytes.
    const bool own_thunk_section = spec.kernel_thunk == 0;
    const uint32_t slots_bytes = uint32_t(4 * (spec.kernel_imports.size() + 1));
    if (own_thunk_section) {
        XbeSectionSpec thunk;
        thunk.name = ".kthunk";
        thunk.data.assign(slots_bytes, 0);
        thunk.flags = kXbeSectionWritable | kXbeSectionPreload;
        sections.push_back(std::move(thunk));  // its address is set once the header size is known
    }

    // Header area layout.
    const uint32_t n = uint32_t(sections.size());
    const uint32_t cert_off = kImageHeaderSize;
    const uint32_t sect_off = cert_off + kCertificateSize;
    const uint32_t refcount_off = sect_off + n * kSectionHeaderSize;
    // n sections share n + 1 two-byte page counters. With n = 2, sections start at 0x348, counters
    // at 0x3B8 and names at 0x3BE, each name zero-terminated by the zeroed buffer.
    uint32_t names_off = refcount_off + (n + 1) * 2;
    std::vector<uint32_t> name_offs;
    uint32_t cursor = names_off;
    for (const auto& s : sections) {
        name_offs.push_back(cursor);
        cursor += uint32_t(s.name.size() + 1);
    }
    // Library versions start 4-aligned after the last name.
    const uint32_t libs_off = uint32_t(align_up(cursor, 4));
    const uint32_t headers_size = libs_off + uint32_t(spec.libraries.size()) * kLibraryVersionSize;

    if (own_thunk_section) {
        // The thunk section goes at the first page boundary at or above the header area and every
        // caller section's end: base 0x10000, headers 0x600 and a section ending at 0x12345 give
        // 0x13000.
        uint64_t top = uint64_t(spec.base) + headers_size;
        for (size_t i = 0; i + 1 < sections.size(); ++i)
            top = std::max<uint64_t>(top, uint64_t(sections[i].virtual_address) + section_extent(sections[i]));
        top = align_up(top, kPageSize);
        if (top + slots_bytes > 0xFFFFFFFFull) throw std::invalid_argument("no room for the kernel thunk section");
        sections.back().virtual_address = uint32_t(top);
    }
    const uint32_t thunk_address = own_thunk_section ? sections.back().virtual_address : spec.kernel_thunk;

    // The thunk table lives in the raw bytes of the section that holds it.
    bool thunk_placed = false;
    // The first section whose raw data contains the thunk address holds the table, which must fit
    // within that section's raw bytes, not merely its virtual extent.
    for (auto& s : sections) {
        if (thunk_address < s.virtual_address) continue;
        uint64_t rel = uint64_t(thunk_address) - s.virtual_address;
        if (rel >= s.data.size()) continue;
        if (rel + slots_bytes > s.data.size())
            throw std::invalid_argument("kernel thunk table runs past the raw data of section " + s.name);
        for (size_t i = 0; i < spec.kernel_imports.size(); ++i) {
            // Each slot holds the import value with its top bit set; the slot after the last is
            // zero.
            uint32_t v = spec.kernel_imports[i] | 0x80000000u;
            std::memcpy(s.data.data() + rel + 4 * i, &v, 4);  // little-endian host
        }
        std::memset(s.data.data() + rel + 4 * spec.kernel_imports.size(), 0, 4);
        thunk_placed = true;
        break;
    }
    if (!thunk_placed) throw std::invalid_argument("kernel_thunk does not lie in any section's raw data");

    // Raw data placement after the header area.
    std::vector<uint32_t> raw_offs;
    // Each section's raw data starts 16-byte aligned after the previous one, in section order;
    // empty sections still get an offset.
    uint64_t file_size = headers_size;
    for (const auto& s : sections) {
        file_size = align_up(file_size, kRawAlignment);
        raw_offs.push_back(uint32_t(file_size));
        file_size += s.data.size();
    }
    if (file_size > 0xFFFFFFFFull) throw std::invalid_argument("xbe larger than 4 GiB");

    // image_size runs from base to the highest section end, never less than the header area.
    uint64_t image_size = headers_size;
    for (const auto& s : sections)
        if (s.virtual_address >= spec.base)  // a section below the base is the caller's deliberate fault
            image_size = std::max<uint64_t>(image_size, uint64_t(s.virtual_address) - spec.base + section_extent(s));

    std::vector<uint8_t> out(size_t(file_size), 0);
    const uint32_t base = spec.base;
    std::memcpy(out.data(), "XBEH", 4);
    put32(out, 0x104, base);
    put32(out, 0x108, headers_size);
    put32(out, 0x10C, uint32_t(image_size));
    put32(out, 0x110, kImageHeaderSize);
    put32(out, 0x118, base + cert_off);
    put32(out, 0x11C, n);
    put32(out, 0x120, base + sect_off);
    // The entry point and thunk address are stored XORed with the retail or debug key chosen by
    // debug_keys; a reader recovers them with the same XOR.
    const uint32_t entry_key = spec.debug_keys ? kXbeEntryKeyDebug : kXbeEntryKeyRetail;
    const uint32_t thunk_key = spec.debug_keys ? kXbeThunkKeyDebug : kXbeThunkKeyRetail;
    put32(out, 0x128, spec.entry ^ entry_key);
    put32(out, 0x12C, spec.tls_address);
    put32(out, 0x130, spec.stack_commit);
    put32(out, 0x158, thunk_address ^ thunk_key);
    put32(out, 0x160, uint32_t(spec.libraries.size()));
    put32(out, 0x164, base + libs_off);

    // Certificate.
    put32(out, cert_off + 0x00, kCertificateSize);
    put32(out, cert_off + 0x08, spec.title_id);
    // Unused title units stay zero, so a full 40-unit title has no terminator.
    for (size_t i = 0; i < title.size(); ++i) put16(out, cert_off + 0x0C + 2 * i, title[i]);
    put32(out, cert_off + 0xA0, spec.region);
    put32(out, cert_off + 0xAC, spec.version);

    // Section headers; section i's head page counter is counter i and its tail counter i + 1, so
    // neighbours share the counter of the page they share.
    for (uint32_t i = 0; i < n; ++i) {
        const auto& s = sections[i];
        const size_t h = sect_off + size_t(i) * kSectionHeaderSize;
        put32(out, h + 0, s.flags);
        put32(out, h + 4, s.virtual_address);
        put32(out, h + 8, section_extent(s));
        put32(out, h + 12, raw_offs[i]);
        put32(out, h + 16, uint32_t(s.data.size()));
        put32(out, h + 20, base + name_offs[i]);
        put32(out, h + 28, base + refcount_off + 2 * i);
        put32(out, h + 32, base + refcount_off + 2 * (i + 1));
        std::memcpy(out.data() + name_offs[i], s.name.data(), s.name.size());
        // A section with no raw data copies nothing, though raw_offs still gives it an offset.
        if (!s.data.empty()) std::memcpy(out.data() + raw_offs[i], s.data.data(), s.data.size());
    }

    for (size_t i = 0; i < spec.libraries.size(); ++i) {
        const auto& lib = spec.libraries[i];
        const size_t l = libs_off + i * kLibraryVersionSize;
        // An 8-byte library name fills its field with no terminator; shorter names are
        // zero-padded.
        std::memcpy(out.data() + l, lib.name.data(), lib.name.size());
        put16(out, l + 8, lib.major);
        put16(out, l + 10, lib.minor);
        put16(out, l + 12, lib.build);
        put16(out, l + 14, lib.flags);
    }
    return out;
}

}  // namespace zr4test
