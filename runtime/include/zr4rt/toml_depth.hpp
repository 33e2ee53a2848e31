// A bound on dotted keys for the TOML files a player may edit by hand (settings.toml and its controls, and
// the recompiler's game profiles).
// toml++ limits the nesting of arrays and inline tables itself, but follows a dotted key ("a.b.c") or a
// table header ("[a.b.c]") one level of recursion per part: some ten thousand parts overflow the stack
// and end the process, where a broken file should just read as empty. No real setting has more than a
// few parts, so a text with a longer chain is taken as broken before it reaches the parser.
// Header-only: the runtime, the launcher and the recompiler all use it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace zr4rt {

inline constexpr size_t kMaxDottedParts = 256;

// Whether some chain of dotted parts (bare or quoted words joined by dots, blanks allowed around the
// dots) in the text is longer than `limit` parts. Quoted strings count as one part, comments as
// nothing; a number such as 1.5 is a chain of two, far below the limit.
inline bool toml_keys_too_deep(std::string_view text, size_t limit = kMaxDottedParts) {
    size_t parts = 0;           // parts in the chain being read
    bool after_part = false;    // the last thing read was a part (a dot may follow)
    bool after_dot = false;     // the last thing read was a dot after a part
    auto bare = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    };
    auto part = [&] {
        parts = after_dot ? parts + 1 : 1;
        after_part = true;
        after_dot = false;
        return parts > limit;
    };
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t') {
            ++i;
        } else if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            after_part = after_dot = false;
        } else if ((c == '"' || c == '\'') && text.substr(i, 3) == std::string_view(c == '"' ? "\"\"\"" : "\'\'\'")) {
            // A multi-line string: to its closing triple quote (a backslash escapes in a basic one). One or
            // two quotes right before the closing three belong to the text, so the closing run is taken
            // whole: a quote left over would read as the start of a string that hides the rest of the line.
            const bool basic = c == '"';
            const std::string_view delimiter = text.substr(i, 3);
            size_t j = i + 3;
            while (j < text.size() && text.substr(j, 3) != delimiter) j += (basic && text[j] == '\\') ? 2 : 1;
            if (j < text.size()) {
                j += 3;
                for (int extra = 0; extra < 2 && j < text.size() && text[j] == c; ++extra) ++j;
            }
            i = std::min(j, text.size());
            if (part()) return true;
        } else if (c == '"' || c == '\'') {
            // A string: to its closing quote (a backslash escapes in basic strings), or the line's end.
            const bool basic = c == '"';
            ++i;
            while (i < text.size() && text[i] != c && text[i] != '\n') i += (basic && text[i] == '\\') ? 2 : 1;
            if (i < text.size() && text[i] == c) ++i;
            if (part()) return true;
        } else if (bare(c)) {
            while (i < text.size() && bare(text[i])) ++i;
            if (part()) return true;
        } else if (c == '.' && after_part) {
            after_part = false;
            after_dot = true;
            ++i;
        } else {
            after_part = after_dot = false;
            ++i;
        }
    }
    return false;
}

}  // namespace zr4rt
