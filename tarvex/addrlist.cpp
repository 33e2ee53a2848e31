/*
 * Reads address-list files and checks their text. read_whole_file loads the bytes.
 * read_address_list rejects text that is not UTF-8, splits it on '\n' and passes each line to
 * parse_address_line. That function cuts the comment, trims with trim_unicode_space and parses the
 * hex. utf8_sequence_length underlies both the whole-text check and the trimming, and decode_at
 * turns a sequence it accepted into a code point.
 */
#include "addrlist.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace tarvex {

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one (overlong forms, surrogates
// and code points above U+10FFFF are invalid).
size_t utf8_sequence_length(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        // E0 needs a second byte of A0 or more, else the value is below U+0800 and overlong; ED
        // stops at 9F, which shuts out the surrogates U+D800..U+DFFF.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        // F0 with a second byte below 90 would be below U+10000, and F4 above 8F would pass
        // U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Lead bytes C0, C1, F5..FF and lone continuation bytes 80..BF all end here.
        return 0;
    }
    // Checked before any byte past the end is read: "E2 82" at the end of the text gives 0.
    if (text.size() - i < len) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (size_t k = 2; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    }
    return len;
}

// len must come from utf8_sequence_length; e.g. E2 82 AC gives (2 << 12) | (2 << 6) | 0x2C =
// 0x20AC.
char32_t decode_at(std::string_view text, size_t i, size_t len) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    switch (len) {
    case 1: return byte(i);
    case 2: return (char32_t(byte(i) & 0x1F) << 6) | (byte(i + 1) & 0x3F);
    case 3: return (char32_t(byte(i) & 0x0F) << 12) | (char32_t(byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
    default:
        return (char32_t(byte(i) & 0x07) << 18) | (char32_t(byte(i + 1) & 0x3F) << 12) |
               (char32_t(byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
    }
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Only reached after is_hex_digit has passed.
    return c - 'A' + 10;
}

// One optional "+", then one or more hex digits, value at most 0xFFFFFFFF (leading zeros free).
std::optional<uint32_t> parse_hex_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (!is_hex_digit(c)) return std::nullopt;
        value = (value << 4) | static_cast<uint64_t>(hex_value(c));
        // Checked after every digit, so leading zeros are free: "000000000FFFFFFFF" passes, while
        // "100000000" fails at its ninth digit.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t len = utf8_sequence_length(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t len = utf8_sequence_length(text, begin);
        if (len == 0 || !is_unicode_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const size_t len = utf8_sequence_length(text, start);
        // A tail that is not exactly one valid sequence ends the trimming; e.g. 61 E3 80 80 finds
        // start 1 with len 3 = 4 - 1, decodes U+3000 and trims end to 1.
        if (len != end - start || !is_unicode_space(decode_at(text, start, len))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

zr4::Result<std::string, std::error_code> read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return zr4::err(std::error_code(errno, std::generic_category()));
    std::string bytes;
    // On the heap: 64 KiB would be most of a small main-thread stack (ulimit -s).
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is captured before close, which may change it.
            const std::error_code ec(errno, std::generic_category());
            ::close(fd);
            return zr4::err(ec);
        }
        if (n == 0) break;
        bytes.append(buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

zr4::Result<std::optional<uint32_t>, std::string> parse_address_line(std::string_view line) {
    // The comment is cut before trimming, so "10 # note" and a line of only "# note" both work.
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const std::string_view trimmed = trim_unicode_space(line);
    // A blank or comment-only line is not an error, only an empty optional.
    if (trimmed.empty()) return std::optional<uint32_t>{};
    std::string_view digits = trimmed;
    // The 0x is taken off before parse_hex_u32 drops a '+', so "0x+1F" gives 0x1F while "+0x1F"
    // fails on the 'x'.
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
    const std::optional<uint32_t> value = parse_hex_u32(digits);
    if (!value) return zr4::err("bad hint address '" + std::string(trimmed) + "'");
    return std::optional<uint32_t>{*value};
}

zr4::Result<std::vector<uint32_t>, std::string> read_address_list(const std::optional<std::string>& path) {
    std::vector<uint32_t> addresses;
    if (!path) return addresses;
    auto bytes = read_whole_file(*path);
    if (!bytes) return zr4::err(*path + ": " + bytes.error().message());
    const std::string& text = *bytes;
    // The whole text is validated once, so the trimming of each line works on valid UTF-8.
    if (!is_valid_utf8(text)) return zr4::err(*path + ": " + kInvalidUtf8Text);

    size_t pos = 0;
    while (pos < text.size()) {
        size_t newline = text.find('\n', pos);
        // next is taken before newline is moved, so a last line with no '\n' still ends at
        // text.size().
        const size_t next = newline == std::string::npos ? text.size() : newline + 1;
        if (newline == std::string::npos) newline = text.size();
        std::string_view line(text.data() + pos, newline - pos);
        // A '\r' is only dropped before a '\n'; one at the end of an unterminated last line is
        // left to trimming, which counts U+000D as space.
        if (newline < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto parsed = parse_address_line(line);
        // The first bad line ends the read, and the addresses gathered so far are dropped.
        if (!parsed) return zr4::err(std::move(parsed.error()));
        if (*parsed) addresses.push_back(**parsed);
        pos = next;
    }
    return addresses;
}

}  // namespace tarvex
