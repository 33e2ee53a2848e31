// The console's executable format: parsing default.xbe into its sections, library versions,
// kernel imports and the memory image as the console loader lays it out at its base address.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zr4/result.h"

namespace zr4 {

struct XbeSection {
    std::string name;
    uint32_t flags = 0;
    uint32_t virtual_address = 0;
    uint32_t virtual_size = 0;
    uint32_t raw_address = 0;
    uint32_t raw_size = 0;
};

struct LibraryVersion {
    std::string name;
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t build = 0;
    uint16_t flags = 0;
};

struct Xbe {
    std::string title;
    uint32_t title_id = 0;
    uint32_t region = 0;
    uint32_t version = 0;
    std::vector<XbeSection> sections;
    std::vector<LibraryVersion> library_versions;
    std::vector<uint32_t> kernel_ordinals;
    std::vector<uint8_t> image;  // byte i is guest address base + i
    uint32_t base = 0;
    uint32_t entry = 0;
    uint32_t kernel_thunk = 0;
    uint32_t tls_address = 0;
    uint32_t stack_commit = 0;
    bool debug = false;
};

struct XbeError {
    enum class Kind { BadMagic, Truncated, InvalidAddress };
    Kind kind = Kind::BadMagic;
    uint32_t address = 0;  // InvalidAddress only
};

// Encoding constants of the entry point and the kernel thunk address.
inline constexpr uint32_t kXbeEntryRetail = 0xA8FC57ABu;
inline constexpr uint32_t kXbeEntryDebug = 0x94859D4Bu;
inline constexpr uint32_t kXbeThunkRetail = 0x5B6D40B6u;
inline constexpr uint32_t kXbeThunkDebug = 0xEFB1F152u;

Result<Xbe, XbeError> parse_xbe(std::span<const uint8_t> bytes);
std::string xbe_error_text(const XbeError& error);

}  // namespace zr4
