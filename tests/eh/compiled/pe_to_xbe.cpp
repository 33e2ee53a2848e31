// eh-pe-to-xbe: wraps a 32-bit PE executable linked at a fixed base into an XBE with the same base,
// so compiler-made exception tables can be tested as the recompiler sees a game. Every section with
// a virtual size becomes an XBE section of the same name, address and size (raw bytes up to the
// smaller of its raw and virtual sizes); the PE entry point is the XBE entry.
//
// usage: eh-pe-to-xbe INPUT.exe OUTPUT.xbe
#include <algorithm>
#include <cstring>
#include <iostream>

#include "tool_io.h"
#include "zr4test/xbe_writer.h"

using namespace zr4test;
using namespace zr4test::tools;

namespace {

uint32_t u32_at(const std::vector<uint8_t>& b, uint64_t off) {
    if (off + 4 > b.size()) throw std::runtime_error("PE file truncated");
    return uint32_t{b[off]} | uint32_t{b[off + 1]} << 8 | uint32_t{b[off + 2]} << 16 | uint32_t{b[off + 3]} << 24;
}

uint16_t u16_at(const std::vector<uint8_t>& b, uint64_t off) {
    if (off + 2 > b.size()) throw std::runtime_error("PE file truncated");
    return static_cast<uint16_t>(b[off] | b[off + 1] << 8);
}

constexpr uint32_t kScnExecute = 0x20000000;
constexpr uint32_t kScnWrite = 0x80000000;

XbeSpec spec_from_pe(const std::vector<uint8_t>& pe) {
    if (pe.size() < 0x40 || pe[0] != 'M' || pe[1] != 'Z') throw std::runtime_error("not a PE file (no MZ)");
    const uint32_t nt = u32_at(pe, 0x3C);
    if (u32_at(pe, nt) != 0x00004550) throw std::runtime_error("not a PE file (no PE signature)");
    const uint64_t coff = uint64_t{nt} + 4;
    if (u16_at(pe, coff) != 0x014C) throw std::runtime_error("not a 32-bit x86 PE file");
    const uint16_t section_count = u16_at(pe, coff + 2);
    const uint16_t optional_size = u16_at(pe, coff + 16);
    const uint64_t opt = coff + 20;
    if (u16_at(pe, opt) != 0x010B) throw std::runtime_error("not a PE32 optional header");

    XbeSpec spec;
    spec.base = u32_at(pe, opt + 28);
    spec.entry = spec.base + u32_at(pe, opt + 16);
    spec.title = "eh tables";

    uint64_t sh = opt + optional_size;
    for (uint16_t i = 0; i < section_count; ++i, sh += 40) {
        if (sh + 40 > pe.size()) throw std::runtime_error("PE section table truncated");
        XbeSectionSpec s;
        s.name.assign(reinterpret_cast<const char*>(pe.data() + sh), strnlen(reinterpret_cast<const char*>(pe.data() + sh), 8));
        const uint32_t virtual_size = u32_at(pe, sh + 8);
        const uint32_t rva = u32_at(pe, sh + 12);
        const uint32_t raw_size = u32_at(pe, sh + 16);
        const uint32_t raw_offset = u32_at(pe, sh + 20);
        const uint32_t characteristics = u32_at(pe, sh + 36);
        if (virtual_size == 0) continue;
        const uint32_t stored = std::min(raw_size, virtual_size);
        if (uint64_t{raw_offset} + stored > pe.size()) throw std::runtime_error("PE section data truncated: " + s.name);
        s.virtual_address = spec.base + rva;
        s.virtual_size = virtual_size;
        s.data.assign(pe.begin() + raw_offset, pe.begin() + raw_offset + stored);
        s.flags = kXbeSectionPreload | ((characteristics & kScnExecute) ? kXbeSectionExecutable : 0) |
                  ((characteristics & kScnWrite) ? kXbeSectionWritable : 0);
        spec.sections.push_back(std::move(s));
    }
    return spec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: eh-pe-to-xbe INPUT.exe OUTPUT.xbe\n";
        return 2;
    }
    try {
        replace_file(argv[2], write_xbe(spec_from_pe(read_whole_file(argv[1]))));
    } catch (const std::exception& e) {
        std::cerr << "eh-pe-to-xbe: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
