/*
 * Turns untrusted bytes into UTF-8 without failing. utf8_lossy copies each well-formed sequence
 * unchanged and puts one U+FFFD in place of each maximal ill-formed subpart. utf16_lossy joins
 * surrogate pairs into code points, replaces unpaired surrogates, and encodes the result through
 * append_code_point.
 */
#include "zr4/text.h"

namespace zr4 {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Picks the 1 to 4 byte form by range; for example 0x20AC gives E2 82 AC. Pairs decoded below
// reach at most 0x10FFFF, so the four-byte branch always fits.
void append_code_point(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Valid input copies byte for byte; each replacement turns one byte into three, so this is
    // only a first guess.
    out.reserve(bytes.size());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const auto b0 = static_cast<uint8_t>(bytes[i]);
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte; the remaining
        // continuation bytes are always 0x80..0xBF. The narrowed second-byte ranges exclude
        // overlong forms, surrogates and code points above U+10FFFF.
        size_t need = 0;
        uint8_t lo = 0x80, hi = 0xBF;
        // C0 and C1 could only start overlong forms; they fall to the else branch with F5..FF and
        // stray continuation bytes.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            // E0 with a second byte below A0 would be overlong, and ED above 9F would encode a
            // surrogate.
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            // F0 below 90 would be overlong, and F4 above 8F would pass U+10FFFF.
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        size_t taken = 1;
        bool complete = true;
        for (size_t k = 0; k < need; ++k) {
            // A sequence cut off by the end of the input is replaced as one piece.
            if (i + taken >= n) {
                complete = false;
                break;
            }
            const auto b = static_cast<uint8_t>(bytes[i + taken]);
            const uint8_t min = k == 0 ? lo : 0x80;
            const uint8_t max = k == 0 ? hi : 0xBF;
            // For F0 90 41, two bytes are taken and replaced by one U+FFFD, and 41 is then read
            // again as 'A'.
            if (b < min || b > max) {
                complete = false;
                break;
            }
            ++taken;
        }
        if (complete) {
            out.append(bytes.data() + i, taken);
        } else {
            out += kReplacement;
        }
        // After a failure, only the valid prefix is skipped, so the byte that broke the sequence
        // starts the next step.
        i += taken;
    }
    return out;
}

std::string utf16_lossy(const uint16_t* units, size_t count) {
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                // For example, D83D DE00 gives 0x1F600.
                const uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
                append_code_point(out, cp);
                ++i;
            } else {
                // Only the high surrogate is replaced; the following unit is decoded on its own in
                // the next pass.
                out += kReplacement;
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            out += kReplacement;
        } else {
            append_code_point(out, u);
        }
    }
    return out;
}

}  // namespace zr4
