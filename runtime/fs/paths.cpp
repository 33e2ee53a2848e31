// Guest path text: splitting and normalising NT paths, the disc reader's form of a component list, and
// the ASCII case folding every store lookup uses.
#include "zr4rt/fs.hpp"

namespace zr4rt::fs {

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Adds one raw component to the list. Windows ignores trailing dots and spaces in names, so "a. " is
// "a" and "..." is ".."; "." means nothing, and ".." climbs, but the first component (the device's
// root folder, e.g. "Device" or "??") is never climbed out of.
void add_component(std::vector<std::string>& out, std::string component) {
    while (!component.empty() && (component.back() == '.' || component.back() == ' ') && component != "." &&
           component != "..")
        component.pop_back();
    if (component.empty() || component == ".") return;
    if (component == "..") {
        if (out.size() >= 2) out.pop_back();
        return;
    }
    out.push_back(std::move(component));
}

}  // namespace

std::vector<std::string> split_guest_path(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\\' || text[i] == '/') {
            if (i > start) add_component(out, text.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::string join_guest_path(const std::vector<std::string>& components) {
    if (components.empty()) return "\\";
    std::string out;
    for (const std::string& c : components) {
        out += '\\';
        out += c;
    }
    return out;
}

std::string normalise_guest_path(const std::string& text) { return join_guest_path(split_guest_path(text)); }

std::string disc_path(const std::vector<std::string>& components) {
    std::string out;
    for (const std::string& c : components) {
        if (!out.empty()) out += '/';
        out += c;
    }
    return out;
}

bool iequals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

std::string lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = fold(c);
    return out;
}

uint64_t filetime_from_host(int64_t seconds, int64_t nanoseconds) {
    return uint64_t(seconds) * 10000000ull + uint64_t(nanoseconds / 100) + 116444736000000000ull;
}

}  // namespace zr4rt::fs
