// zr4-mkxbe: wraps a 32-bit ELF executable linked at the XBE base into an XBE. Every allocated ELF
// section becomes an XBE section of the same name, address and size (no-bits sections get no raw
// bytes); the ELF entry is the XBE entry; the section ".kthunk", when present, is the kernel thunk
// table and its slots (ordinal | 0x80000000, ended by 0) are the kernel imports.
#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "tool_io.h"
#include "zr4test/xbe_writer.h"

using namespace zr4test;
using namespace zr4test::tools;

namespace {

const char kUsage[] =
    "usage: zr4-mkxbe INPUT.elf -o OUTPUT.xbe [--title TEXT] [--title-id N] [--region N] [--version N]\n"
    "                 [--debug-keys] [--stack-commit N] [--library NAME:MAJOR.MINOR.BUILD[:FLAGS]]...\n"
    "Numbers take C notation (0x... for hexadecimal).\n";

// Copies a T out of the ELF bytes with memcpy, so the offset needs no alignment. The bounds test
// subtracts off from the size instead of adding sizeof(T) to off, so it cannot wrap around; an
// offset past the end throws instead of reading.
template <typename T>
T read_struct(const std::vector<uint8_t>& elf, uint64_t off, const char* what) {
    if (off > elf.size() || elf.size() - off < sizeof(T))
        throw std::runtime_error(std::string("ELF file truncated (") + what + ")");
    T v;
    std::memcpy(&v, elf.data() + off, sizeof(T));
    return v;
}

// The name runs up to the first colon, and a second colon in the rest starts the optional flags.
// For example, "LIB:1.2.3:0x10" gives name LIB, version 1.2.3 and flags 16.
XbeLibrarySpec parse_library(const std::string& arg) {
    // NAME:MAJOR.MINOR.BUILD[:FLAGS]
    XbeLibrarySpec lib;
    size_t colon = arg.find(':');
    if (colon == std::string::npos) throw std::invalid_argument("bad --library: " + arg);
    lib.name = arg.substr(0, colon);
    std::string rest = arg.substr(colon + 1);
    std::string flags;
    if (size_t c2 = rest.find(':'); c2 != std::string::npos) {
        flags = rest.substr(c2 + 1);
        rest = rest.substr(0, c2);
    }
    unsigned a, b, c;
    char tail;
    // When the trailing %c also matches, sscanf returns 4, so any text after the build number (as
    // in "1.2.3x") is refused; each part must fit in 16 bits.
    if (std::sscanf(rest.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) != 3 || a > 0xFFFF || b > 0xFFFF || c > 0xFFFF)
        throw std::invalid_argument("bad --library version: " + arg);
    lib.major = uint16_t(a);
    lib.minor = uint16_t(b);
    lib.build = uint16_t(c);
    // Without a flags part, lib.flags keeps whatever value XbeLibrarySpec starts with.
    if (!flags.empty()) {
        uint32_t f = parse_u32(flags, "library flags");
        if (f > 0xFFFF) throw std::invalid_argument("bad library flags: " + flags);
        lib.flags = uint16_t(f);
    }
    return lib;
}

// Takes spec by value, with the command-line fields already set, and returns that copy with
// sections, entry and kernel imports added from the ELF.
XbeSpec spec_from_elf(const std::vector<uint8_t>& elf, XbeSpec spec) {
    if (elf.size() < SELFMAG || std::memcmp(elf.data(), ELFMAG, SELFMAG) != 0) throw std::runtime_error("not an ELF file");
    auto eh = read_struct<Elf32_Ehdr>(elf, 0, "header");
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_386)
        throw std::runtime_error("not a 32-bit little-endian x86 ELF file");
    if (eh.e_type != ET_EXEC) throw std::runtime_error("not an ELF executable (link it first)");
    if (eh.e_shentsize != sizeof(Elf32_Shdr)) throw std::runtime_error("unexpected ELF section header size");

    // Program headers are read only to refuse TLS and dynamic linking; XBE sections come from
    // section headers, not from segments.
    for (uint32_t i = 0; i < eh.e_phnum; ++i) {
        // The offset is computed in 64 bits, so e_phoff plus index times entry size cannot wrap
        // before read_struct checks it against the file size.
        auto ph = read_struct<Elf32_Phdr>(elf, uint64_t(eh.e_phoff) + uint64_t(i) * eh.e_phentsize, "program header");
        if (ph.p_type == PT_TLS) throw std::runtime_error("thread-local data is not supported in guest programs");
        if (ph.p_type == PT_INTERP || ph.p_type == PT_DYNAMIC)
            throw std::runtime_error("dynamically linked ELF files cannot become an XBE");
    }

    std::vector<Elf32_Shdr> shdrs;
    for (uint32_t i = 0; i < eh.e_shnum; ++i)
        shdrs.push_back(read_struct<Elf32_Shdr>(elf, uint64_t(eh.e_shoff) + uint64_t(i) * sizeof(Elf32_Shdr), "section header"));
    if (eh.e_shstrndx >= shdrs.size()) throw std::runtime_error("ELF file has no section name table");
    const Elf32_Shdr& names = shdrs[eh.e_shstrndx];
    // Returns the NUL-terminated name at sh_name inside the name table; strnlen stops at the
    // table's end, so a name without a terminator is cut there instead of being read past it.
    auto section_name = [&](const Elf32_Shdr& s) {
        uint64_t off = uint64_t(names.sh_offset) + s.sh_name;
        uint64_t end = uint64_t(names.sh_offset) + names.sh_size;
        if (end > elf.size() || off >= end) throw std::runtime_error("ELF section name out of bounds");
        const char* p = reinterpret_cast<const char*>(elf.data() + off);
        return std::string(p, strnlen(p, size_t(end - off)));
    };

    // Zero-size allocated sections are dropped. The stable sort keeps header order among sections
    // that share an address.
    std::vector<const Elf32_Shdr*> alloc;
    for (const auto& s : shdrs)
        if ((s.sh_flags & SHF_ALLOC) && s.sh_size > 0) alloc.push_back(&s);
    std::stable_sort(alloc.begin(), alloc.end(), [](auto* a, auto* b) { return a->sh_addr < b->sh_addr; });

    for (const Elf32_Shdr* s : alloc) {
        XbeSectionSpec x;
        x.name = section_name(*s);
        // spec.base is whatever value XbeSpec starts with, since no option sets it; a section
        // below it throws.
        if (s->sh_addr < spec.base) throw std::runtime_error("section " + x.name + " lies below the XBE base");
        x.virtual_address = s->sh_addr;
        x.virtual_size = s->sh_size;
        // A no-bits section such as .bss keeps its virtual size and gets an empty data vector.
        if (s->sh_type != SHT_NOBITS) {
            if (uint64_t(s->sh_offset) + s->sh_size > elf.size())
                throw std::runtime_error("ELF section " + x.name + " extends past the end of the file");
            x.data.assign(elf.begin() + s->sh_offset, elf.begin() + s->sh_offset + s->sh_size);
        }
        // Every section is marked preload; write and execute come from the ELF flags.
        x.flags = kXbeSectionPreload;
        if (s->sh_flags & SHF_WRITE) x.flags |= kXbeSectionWritable;
        if (s->sh_flags & SHF_EXECINSTR) x.flags |= kXbeSectionExecutable;
        if (x.name == ".kthunk") {
            x.flags |= kXbeSectionWritable;  // the console's loader rewrites every slot
            // Slots are read as 32-bit words up to the first zero. For example, the words
            // 0x80000001, 0x80000031, 0 give the imports 1 and 49. Words after the zero stay in
            // the section data but are not read as imports.
            if (x.data.size() % 4 != 0) throw std::runtime_error(".kthunk is not a whole number of slots");
            spec.kernel_thunk = x.virtual_address;
            bool ended = false;
            for (size_t k = 0; k + 4 <= x.data.size(); k += 4) {
                uint32_t v;
                std::memcpy(&v, x.data.data() + k, 4);
                if (v == 0) { ended = true; break; }
                if (!(v & 0x80000000u)) throw std::runtime_error(".kthunk slot without the import-by-ordinal bit");
                spec.kernel_imports.push_back(v & 0x7FFFFFFFu);
            }
            if (!ended) throw std::runtime_error(".kthunk has no terminating 0 slot");
        }
        spec.sections.push_back(std::move(x));
    }
    // An ELF whose allocated sections all have size zero also ends here.
    if (spec.sections.empty()) throw std::runtime_error("ELF file has no allocated sections");
    spec.entry = eh.e_entry;
    return spec;
}

}  // namespace

// The options fill spec before the ELF is read; spec_from_elf then adds everything taken from the
// file.
int main(int argc, char** argv) {
    try {
        XbeSpec spec;
        std::string input, output;
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
                return argv[++i];
            };
            if (a == "-h" || a == "--help") { std::cout << kUsage; return 0; }
            else if (a == "-o") output = value();
            else if (a == "--title") spec.title = value();
            else if (a == "--title-id") spec.title_id = parse_u32(value(), "title id");
            else if (a == "--region") spec.region = parse_u32(value(), "region");
            else if (a == "--version") spec.version = parse_u32(value(), "version");
            else if (a == "--stack-commit") spec.stack_commit = parse_u32(value(), "stack commit");
            else if (a == "--debug-keys") spec.debug_keys = true;
            else if (a == "--library") spec.libraries.push_back(parse_library(value()));
            else if (!a.empty() && a[0] == '-') throw std::invalid_argument("unknown option " + a);
            else if (input.empty()) input = a;
            else throw std::invalid_argument("more than one input file");
        }
        // A missing input or output prints the usage with exit status 2, separate from the status
        // 1 used for errors.
        if (input.empty() || output.empty()) { std::cerr << kUsage; return 2; }
        XbeSpec full = spec_from_elf(read_whole_file(input), spec);
        std::vector<uint8_t> xbe = write_xbe(full);
        // The header area is mapped at the base: it must end before the first section begins.
        uint32_t headers;
        // Reads the 32-bit word at offset 0x108 of the written image, in host byte order, and uses
        // it as the header size.
        std::memcpy(&headers, xbe.data() + 0x108, 4);
        // For example, with headers 0x600, a section at base+0x400 throws and one at base+0x1000
        // passes.
        for (const auto& s : full.sections)
            if (uint64_t(full.base) + headers > s.virtual_address)
                throw std::runtime_error("the XBE headers (" + std::to_string(headers) + " bytes) overlap section " +
                                         s.name + "; link the program one page or more above the base");
        // The XBE is written only after the overlap check, so a refused program leaves any earlier
        // output untouched.
        replace_file(output, xbe);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "zr4-mkxbe: " << e.what() << "\n";
        return 1;
    }
}
