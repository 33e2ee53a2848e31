// Builds XBE executables for tests: image header, certificate, section table, library versions,
// kernel import thunk table and TLS directory, written from the format's byte tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zr4test {

struct XbeSectionSpec {
    std::string name;
    uint32_t virtual_address = 0;
    uint32_t virtual_size = 0;          // 0: the size of data
    std::vector<uint8_t> data;          // raw bytes stored in the file (may be shorter than virtual_size)
    uint32_t flags = 0x00000006;        // writable | preload
};

struct XbeLibrarySpec {
    std::string name;  // at most 8 bytes
    uint16_t major = 1, minor = 0, build = 0, flags = 0;
};

struct XbeSpec {
    uint32_t base = 0x00010000;
    std::string title;                   // UTF-8; stored as up to 40 UTF-16 units
    uint32_t title_id = 0;
    uint32_t region = 1;
    uint32_t version = 0;
    std::vector<XbeSectionSpec> sections;
    std::vector<XbeLibrarySpec> libraries;
    uint32_t entry = 0;                  // guest address, encoded with the retail or debug key
    bool debug_keys = false;
    // Kernel imports by ordinal. The thunk table is written at kernel_thunk (which must lie inside a
    // section's data) as ordinal | 0x80000000 per slot and a terminating 0. kernel_thunk 0: the writer
    // appends a section ".kthunk" that holds the table.
    std::vector<uint32_t> kernel_imports;
    uint32_t kernel_thunk = 0;
    uint32_t tls_address = 0;            // stored as given
    uint32_t stack_commit = 0x10000;
};

// The whole file. Throws std::invalid_argument on a spec that cannot be laid out.
std::vector<uint8_t> write_xbe(const XbeSpec& spec);

}  // namespace zr4test
