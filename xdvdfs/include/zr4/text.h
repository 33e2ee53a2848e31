// Turning names and titles read from untrusted bytes into UTF-8 text. Damaged encodings never fail:
// each invalid piece becomes U+FFFD, so a name can always be shown and compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zr4 {

// UTF-8 decoding in which every invalid byte sequence (each maximal ill-formed subpart) becomes U+FFFD.
// Valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// UTF-16 code units to UTF-8; every unpaired surrogate becomes U+FFFD.
std::string utf16_lossy(const uint16_t* units, size_t count);

}  // namespace zr4
