// Builds XBE executables for tests: image header, certificate, section table, library versions,
// kernel import thunk table and TLS directory address, laid out as the console's tools write them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zr4test {

// Section flag bits.
inline constexpr uint32_t kXbeSectionWritable = 0x1;
inline constexpr uint32_t kXbeSectionPreload = 0x2;
inline constexpr uint32_t kXbeSectionExecutable = 0x4;

// The entry point and the kernel thunk address are stored XORed with these.
inline constexpr uint32_t kXbeEntryKeyRetail = 0xA8FC57AB;
inline constexpr uint32_t kXbeThunkKeyRetail = 0x5B6D40B6;
inline constexpr uint32_t kXbeEntryKeyDebug = 0x94859D4B;
inline constexpr uint32_t kXbeThunkKeyDebug = 0xEFB1F152;

struct XbeSectionSpec {
    std::string name;
    uint32_t virtual_address = 0;
    uint32_t virtual_size = 0;          // 0: the size of data
    std::vector<uint8_t> data;          // raw bytes stored in the file (may be shorter than virtual_size)
    uint32_t flags = kXbeSectionPreload | kXbeSectionExecutable;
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
    // section's raw data) as ordinal | 0x80000000 per slot and a terminating 0. kernel_thunk 0: the writer
    // appends a last section ".kthunk" (writable | preload) on the next page after every other section
    // that holds the table.
    std::vector<uint32_t> kernel_imports;
    uint32_t kernel_thunk = 0;
    uint32_t tls_address = 0;            // stored as given
    uint32_t stack_commit = 0x10000;
};

// Layout of the file written by write_xbe: header area from offset 0 (image header 0x178 bytes, then
// the certificate of 0x1D0 bytes at 0x178, then the section headers, page counters, section names and
// library versions); size of headers = the end of the library versions. Section raw data follows, in
// section order, each at a 16-byte aligned file offset. No timestamps: equal specs give equal bytes.
//
// The whole file. Throws std::invalid_argument on a spec that cannot be laid out (title over 40 units,
// library name over 8 bytes, kernel_thunk outside every section's raw data or too close to its end).
std::vector<uint8_t> write_xbe(const XbeSpec& spec);

}  // namespace zr4test
