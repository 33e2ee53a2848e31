/*
 * Opens the disc image at path, reads and parses its default.xbe, then prints a header and one row
 * per section (name, start, end, size) followed by one line per linked library version. Each
 * failing step returns its error text prefixed with the path or "default.xbe"; success returns 0.
 */
#include "sections.h"

#include <cstdio>
#include <ostream>

#include "zr4/disc.h"
#include "zr4/xbe.h"

namespace tarvex {

namespace {

// Pads to `width` characters (code points, so a name with non-ASCII letters lines up like others).
std::string pad_left_aligned(const std::string& text, size_t width) {
    size_t chars = 0;
    for (unsigned char c : text) {
        // Bytes shaped 10xxxxxx are UTF-8 continuation bytes, so only lead bytes are counted: "é"
        // is two bytes but one character.
        if ((c & 0xC0) != 0x80) ++chars;
    }
    // Text already at or past the width comes back unchanged, never truncated.
    return chars >= width ? text : text + std::string(width - chars, ' ');
}

std::string hex8(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08x", value);
    return buffer;
}

}  // namespace

zr4::Result<int, std::string> run_sections(const std::string& path, std::ostream& out) {
    auto disc = zr4::open_disc(path);
    if (!disc) return zr4::err(path + ": " + zr4::disc_error_text(disc.error()));
    auto bytes = (*disc)->read_file("default.xbe");
    if (!bytes) return zr4::err("default.xbe: " + zr4::disc_error_text(bytes.error()));
    auto xbe = zr4::parse_xbe(*bytes);
    if (!xbe) return zr4::err("default.xbe: " + zr4::xbe_error_text(xbe.error()));

    char header[64];
    std::snprintf(header, sizeof header, "%-10s %10s %10s %10s\n", "section", "va", "end", "vsize");
    out << header;
    for (const zr4::XbeSection& section : xbe->sections) {
        out << pad_left_aligned(section.name, 10) << ' ' << hex8(section.virtual_address) << ' '
            << hex8(section.virtual_address + section.virtual_size) << ' ' << hex8(section.virtual_size) << '\n';
    }
    for (const zr4::LibraryVersion& library : xbe->library_versions) {
        out << "library " << pad_left_aligned(library.name, 10) << ' ' << library.major << '.' << library.minor
            << '.' << library.build << '\n';
    }
    return 0;
}

}  // namespace tarvex
