// Address-list files (--hints, --trace and the runtime's hints.txt): one hexadecimal guest address per
// line, "#" comments, blank lines. Also the small UTF-8 text helpers that the profile reader shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zr4/result.h"

namespace tarvex {

// The addresses of the file in file order (duplicates kept), or "{path}: {host error}" / "bad hint
// address '{text}'". No path: an empty list, and no file is touched.
zr4::Result<std::vector<uint32_t>, std::string> read_address_list(const std::optional<std::string>& path);

// Parses one address-list line (comment cut, white space trimmed, optional 0x/0X prefix); nullopt for a
// blank line, the error text for a bad one.
zr4::Result<std::optional<uint32_t>, std::string> parse_address_line(std::string_view line);

// Reads a whole file. Errors are the host's (ENOENT, EISDIR, EACCES, ...).
zr4::Result<std::string, std::error_code> read_whole_file(const std::string& path);

// The host error text used when a file's bytes are not UTF-8.
inline constexpr const char* kInvalidUtf8Text = "stream did not contain valid UTF-8";

bool is_valid_utf8(std::string_view text);

// True for a code point with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// Strips characters with the Unicode White_Space property from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tarvex
