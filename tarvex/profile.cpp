/*
 * Loads a per-game TOML profile in three stages. First toml++ parses the text. Then map_raw and
 * its helpers copy the document, in written order, onto raw records, throwing MappingFailure with
 * a key path and source position. Finally validate applies the semantic checks and builds the
 * Profile. build_profile reports every stage's failure as an Invalid ProfileError for the path.
 * load_profile looks for "<digest>.toml" in the directory chosen by find_profiles_dir, treats a
 * missing file as no profile, and requires the profile's xbe_sha1 to match that file name.
 */
#include "profile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "addrlist.h"
#include "zr4rt/toml_depth.hpp"

#ifndef ZR4_SOURCE_PROFILES_DIR
#error "ZR4_SOURCE_PROFILES_DIR must name the repository's profiles folder"
#endif

namespace tarvex {

namespace fs = std::filesystem;

std::string ProfileError::text() const {
    // CannotRead gives "cannot read profile <path>: <message>"; every other kind gives "invalid
    // profile <path>: <message>".
    return (kind == Kind::CannotRead ? "cannot read profile " : "invalid profile ") + path + ": " + message;
}

bool is_identifier(const std::string& text) {
    // The first character must be an ASCII letter or underscore, and the rest letters, digits or
    // underscores. "_a1" passes, while "1a", an empty text and any non-ASCII byte fail.
    if (text.empty()) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(text[0])) return false;
    return std::all_of(text.begin() + 1, text.end(),
                       [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::string find_profiles_dir() {
    // When ZR4_PROFILES is set, its value wins without any check that it names a directory.
    if (const char* env = std::getenv("ZR4_PROFILES")) return env;
    std::error_code ec;
    // On failure ec is set and the installed-layout probe is skipped.
    const fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path() && exe.parent_path().has_parent_path()) {
        const fs::path bin_dir = exe.parent_path();
        // An executable directly in the root has no prefix to climb out of. For example,
        // /usr/bin/tarvex gives /usr/share/zr4-native/profiles.
        if (bin_dir != bin_dir.root_path()) {
            const fs::path candidate = bin_dir.parent_path() / "share" / "zr4-native" / "profiles";
            if (fs::is_directory(candidate, ec)) return candidate.string();
        }
    }
    // The compile-time source profiles folder is the last fallback.
    return ZR4_SOURCE_PROFILES_DIR;
}

namespace {

// Lower-case and unpadded; for example, 0x1a2b prints as "0x1a2b".
std::string hex_address(uint32_t addr) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", addr);
    return buffer;
}

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        // Only A to Z are folded, so other bytes, including UTF-8 sequences, are left as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The records the file is mapped onto before validation.
struct RawFunc {
    // The table form requires it; the positional form always takes element 0.
    std::string name;
    bool flags_live_out = false;
    std::optional<std::string> hle;
    bool trace = false;
    std::optional<std::string> hook;
    std::optional<std::string> hook_exit;
};

// Mirrors the top level of the file before any semantic check. Function keys stay as text so that
// validate can report a bad address with the key as written.
struct Raw {
    std::string name;
    std::string xbe_sha1;
    std::vector<std::string> code_sections;
    std::vector<uint32_t> extra_entries;
    std::vector<uint32_t> exclude_functions;
    std::vector<std::pair<std::string, RawFunc>> functions;  // key text, entry; document order
    std::vector<Allow> allow;
};

// A failure of mapping the document onto the records; caught in build_profile.
struct MappingFailure {
    // The complete user-facing text, already including key path and position when known.
    std::string message;
};

// "{what}" plus where it happened, so a user can find the entry in a long file.
[[noreturn]] void fail_at(const std::string& what, const std::string& key_path, const toml::node* node) {
    std::string message = what;
    if (!key_path.empty()) message += " for key `" + key_path + "`";
    if (node && node->source().begin.line > 0) {
        message += " at line " + std::to_string(node->source().begin.line) + " column " +
                   std::to_string(node->source().begin.column);
    }
    throw MappingFailure{std::move(message)};
}

std::string quoted(const std::string& text) {
    // Only double quotes and backslashes are escaped.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// How a value shows up in a type error.
std::string describe(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::string: return "string " + quoted(node.as_string()->get());
    case toml::node_type::integer: return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point: {
        std::ostringstream out;
        out << node.as_floating_point()->get();
        return "floating point `" + out.str() + "`";
    }
    case toml::node_type::boolean: return std::string("boolean `") + (node.as_boolean()->get() ? "true" : "false") + "`";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    // Every other node type is described as a datetime.
    default: return "datetime";
    }
}

[[noreturn]] void fail_type(const toml::node& node, const char* expected, const std::string& key_path) {
    fail_at("invalid type: " + describe(node) + ", expected " + expected, key_path, &node);
}

std::string map_string(const toml::node& node, const std::string& key_path) {
    if (const auto* s = node.as_string()) return s->get();
    // fail_type never returns, so no return statement follows it.
    fail_type(node, "a string", key_path);
}

bool map_bool(const toml::node& node, const std::string& key_path) {
    if (const auto* b = node.as_boolean()) return b->get();
    fail_type(node, "a boolean", key_path);
}

uint32_t map_u32(const toml::node& node, const std::string& key_path) {
    if (const auto* i = node.as_integer()) {
        const int64_t value = i->get();
        // Values from 0 to 0xFFFFFFFF pass. For example, -1 or 0x100000000 fail with the value in
        // the message, while a float fails earlier as a type error.
        if (value < 0 || value > 0xFFFFFFFFll) {
            fail_at("invalid value: integer `" + std::to_string(value) + "`, expected u32", key_path, &node);
        }
        return static_cast<uint32_t>(value);
    }
    fail_type(node, "u32", key_path);
}

const toml::array& map_array(const toml::node& node, const std::string& key_path) {
    if (const auto* a = node.as_array()) return *a;
    fail_type(node, "a sequence", key_path);
}

std::string element_path(const std::string& key_path, size_t index) {
    // For example, "allow" and 2 give "allow[2]".
    return key_path + "[" + std::to_string(index) + "]";
}

// The entries of a table in the order they were written (toml++ keeps tables sorted by key).
std::vector<std::pair<std::string, const toml::node*>> in_document_order(const toml::table& table) {
    // Entries are ordered by where each key begins, line first and then column. The stable sort
    // keeps table order for equal positions.
    struct Entry {
        toml::source_position at;
        std::string key;
        const toml::node* node;
    };
    std::vector<Entry> entries;
    for (const auto& [key, node] : table) entries.push_back({key.source().begin, std::string(key.str()), &node});
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
    });
    std::vector<std::pair<std::string, const toml::node*>> out;
    for (auto& e : entries) out.emplace_back(std::move(e.key), e.node);
    return out;
}

RawFunc map_raw_func(const toml::node& node, const std::string& key_path) {
    RawFunc func;
    if (const auto* table = node.as_table()) {
        bool have_name = false;
        // The table form ignores unknown keys and applies recognised keys in written order, so the
        // first type error reported is the earliest in the file.
        for (const auto& [key, value] : in_document_order(*table)) {
            const std::string path = key_path + "." + key;
            if (key == "name") {
                func.name = map_string(*value, path);
                have_name = true;
            } else if (key == "flags_live_out") {
                func.flags_live_out = map_bool(*value, path);
            } else if (key == "hle") {
                func.hle = map_string(*value, path);
            } else if (key == "trace") {
                func.trace = map_bool(*value, path);
            } else if (key == "hook") {
                func.hook = map_string(*value, path);
            } else if (key == "hook_exit") {
                func.hook_exit = map_string(*value, path);
            }
            // Other keys are ignored so that newer profiles still load.
        }
        if (!have_name) fail_at("missing field `name`", key_path, &node);
        return func;
    }
    if (const auto* array = node.as_array()) {
        // Positional form: name, flags_live_out, hle, trace, hook, hook_exit; the tail may be left out.
        if (array->empty()) {
            // An empty sequence is rejected because at least the name is required.
            fail_at("invalid length 0, expected struct RawFunc with 6 elements", key_path, &node);
        }
        const size_t n = array->size();
        // For example, ["f", true] sets name and flags_live_out and leaves hle, trace and the
        // hooks at their defaults. Elements past the sixth are ignored.
        func.name = map_string((*array)[0], element_path(key_path, 0));
        if (n > 1) func.flags_live_out = map_bool((*array)[1], element_path(key_path, 1));
        if (n > 2) func.hle = map_string((*array)[2], element_path(key_path, 2));
        if (n > 3) func.trace = map_bool((*array)[3], element_path(key_path, 3));
        if (n > 4) func.hook = map_string((*array)[4], element_path(key_path, 4));
        if (n > 5) func.hook_exit = map_string((*array)[5], element_path(key_path, 5));
        return func;
    }
    fail_type(node, "struct RawFunc", key_path);
}

Allow map_allow(const toml::node& node, const std::string& key_path) {
    Allow allow;
    if (const auto* table = node.as_table()) {
        bool have_check = false, have_addr = false, have_reason = false;
        for (const auto& [key, value] : in_document_order(*table)) {
            const std::string path = key_path + "." + key;
            if (key == "check") {
                allow.check = map_string(*value, path);
                have_check = true;
            } else if (key == "addr") {
                allow.addr = map_u32(*value, path);
                have_addr = true;
            } else if (key == "reason") {
                allow.reason = map_string(*value, path);
                have_reason = true;
            } else {
                // Unlike function entries, an allow table rejects any unknown key, failing at the
                // first one in written order.
                fail_at("unknown field `" + key + "`, expected one of `check`, `addr`, `reason`", key_path, value);
            }
        }
        if (!have_check) fail_at("missing field `check`", key_path, &node);
        if (!have_addr) fail_at("missing field `addr`", key_path, &node);
        if (!have_reason) fail_at("missing field `reason`", key_path, &node);
        return allow;
    }
    if (const auto* array = node.as_array()) {
        const size_t n = array->size();
        // Length is checked before each element, so an earlier element's type error wins. For
        // example, [1] fails as a type error at allow[0], not as a length error.
        const auto too_short = [&] {
            fail_at("invalid length " + std::to_string(n) + ", expected struct Allow with 3 elements", key_path, &node);
        };
        if (n < 1) too_short();
        allow.check = map_string((*array)[0], element_path(key_path, 0));
        if (n < 2) too_short();
        allow.addr = map_u32((*array)[1], element_path(key_path, 1));
        if (n < 3) too_short();
        allow.reason = map_string((*array)[2], element_path(key_path, 2));
        return allow;
    }
    fail_type(node, "struct Allow", key_path);
}

Raw map_raw(const toml::table& root) {
    Raw raw;
    bool have_name = false, have_sha1 = false;
    // Keys are handled in written order so the first failure reported is the earliest one in the
    // file.
    for (const auto& [key, value] : in_document_order(root)) {
        if (key == "name") {
            raw.name = map_string(*value, key);
            have_name = true;
        } else if (key == "xbe_sha1") {
            raw.xbe_sha1 = map_string(*value, key);
            have_sha1 = true;
        } else if (key == "code_sections") {
            const auto& array = map_array(*value, key);
            for (size_t i = 0; i < array.size(); ++i) raw.code_sections.push_back(map_string(array[i], element_path(key, i)));
        } else if (key == "extra_entries" || key == "exclude_functions") {
            // Both lists hold u32 addresses and share the same element rules.
            auto& list = key == "extra_entries" ? raw.extra_entries : raw.exclude_functions;
            const auto& array = map_array(*value, key);
            for (size_t i = 0; i < array.size(); ++i) list.push_back(map_u32(array[i], element_path(key, i)));
        } else if (key == "functions") {
            // functions must be a table keyed by address text; each value is mapped with its full
            // key path.
            const auto* table = value->as_table();
            if (!table) fail_type(*value, "a map", key);
            for (const auto& [func_key, func_value] : in_document_order(*table)) {
                raw.functions.emplace_back(func_key, map_raw_func(*func_value, key + "." + func_key));
            }
        } else if (key == "allow") {
            const auto& array = map_array(*value, key);
            for (size_t i = 0; i < array.size(); ++i) raw.allow.push_back(map_allow(array[i], element_path(key, i)));
        }
        // Unknown top-level keys are ignored.
    }
    // Required top-level keys are checked only after every key has been mapped, name before
    // xbe_sha1, with no key path or position.
    if (!have_name) fail_at("missing field `name`", "", nullptr);
    if (!have_sha1) fail_at("missing field `xbe_sha1`", "", nullptr);
    return raw;
}

// "0x"/"0X", one optional "+", one or more hex digits, at most 0xFFFFFFFF.
std::optional<uint32_t> parse_function_key(const std::string& key) {
    // For example, "0x+1F" gives 31, while "0x", "0x+" and "1F" give nothing. Leading zeros are
    // allowed, so "0x000000001" gives 1.
    if (key.size() < 2 || key[0] != '0' || (key[1] != 'x' && key[1] != 'X')) return std::nullopt;
    std::string_view digits(key);
    digits.remove_prefix(2);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return std::nullopt;
        value = (value << 4) | static_cast<uint64_t>(v);
        // The bound is checked after every digit, so the value stays within 32 bits and the next
        // 4-bit shift cannot overflow 64 bits.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// The semantic checks after mapping; returns the failure message or the profile.
zr4::Result<Profile, std::string> validate(Raw raw) {
    Profile profile;
    // Entries are checked in byte order of their key texts so that the reported failure does not
    // depend on how the file happens to be ordered.
    std::sort(raw.functions.begin(), raw.functions.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // hle names must be unique across the whole profile.
    std::set<std::string> hle_names;
    const std::set<uint32_t> excluded(raw.exclude_functions.begin(), raw.exclude_functions.end());
    for (auto& [key, func] : raw.functions) {
        const std::optional<uint32_t> addr = parse_function_key(key);
        // One key that is not an address rejects the whole profile.
        if (!addr) return zr4::err("bad function address '" + key + "'");
        const std::string at = hex_address(*addr);
        // hook and hook_exit each rule out hle, but a function may have both hook and hook_exit.
        if (func.hook) {
            if (!is_identifier(*func.hook)) return zr4::err("hook name '" + *func.hook + "' of " + at + " is not an identifier");
            if (func.hle) return zr4::err(at + " has both hle and hook");
        }
        if (func.hook_exit) {
            if (!is_identifier(*func.hook_exit)) {
                return zr4::err("hook_exit name '" + *func.hook_exit + "' of " + at + " is not an identifier");
            }
            if (func.hle) return zr4::err(at + " has both hle and hook_exit");
        }
        if (func.hle) {
            if (!is_identifier(*func.hle)) return zr4::err("hle name '" + *func.hle + "' of " + at + " is not an identifier");
            if (!hle_names.insert(*func.hle).second) return zr4::err("hle name '" + *func.hle + "' is used twice");
            if (excluded.count(*addr)) return zr4::err(at + " is both hle and excluded");
        }
        FuncSpec spec;
        spec.name = std::move(func.name);
        spec.hle = std::move(func.hle);
        spec.hook = std::move(func.hook);
        spec.hook_exit = std::move(func.hook_exit);
        spec.flags_live_out = func.flags_live_out;
        spec.trace = func.trace;
        // Two spellings of one address, such as "0x10" and "0x010", are separate keys. The later
        // one in sorted byte order, here "0x10", overwrites the other.
        profile.functions[*addr] = std::move(spec);
    }
    for (const Allow& allow : raw.allow) {
        // The check name must match one of kCheckNames exactly.
        if (std::find_if(std::begin(kCheckNames), std::end(kCheckNames),
                         [&](const char* name) { return allow.check == name; }) == std::end(kCheckNames)) {
            return zr4::err("[[allow]] names unknown check '" + allow.check + "'");
        }
        // A reason made only of Unicode spaces counts as missing.
        if (trim_unicode_space(allow.reason).empty()) {
            return zr4::err("[[allow]] " + allow.check + " " + hex_address(allow.addr) + " has no reason");
        }
    }
    profile.name = std::move(raw.name);
    // The stored digest is lower-cased, so load_profile's comparison with the lower-cased file
    // name ignores the case used in the file.
    profile.xbe_sha1 = ascii_lower(std::move(raw.xbe_sha1));
    profile.code_sections = std::move(raw.code_sections);
    profile.extra_entries = std::move(raw.extra_entries);
    profile.exclude_functions = std::move(raw.exclude_functions);
    profile.allow = std::move(raw.allow);
    return profile;
}

}  // namespace

zr4::Result<Profile, ProfileError> build_profile(const std::string& text, const std::string& path) {
    // Every stage's failure becomes an Invalid ProfileError carrying this path.
    const auto invalid = [&](std::string message) {
        return zr4::err(ProfileError{ProfileError::Kind::Invalid, path, std::move(message)});
    };
    std::string_view document(text);
    // A leading UTF-8 byte-order mark is skipped before any check or parse.
    if (document.substr(0, 3) == "\xEF\xBB\xBF") document.remove_prefix(3);
    // toml++ recurses once per part of a dotted key or table header; a damaged file with a very long
    // chain would overflow the stack instead of being reported.
    if (zr4rt::toml_keys_too_deep(document)) {
        return invalid("a dotted key or table header has more than " + std::to_string(zr4rt::kMaxDottedParts) +
                       " parts");
    }
    toml::table root;
    try {
        root = toml::parse(document);
    } catch (const toml::parse_error& e) {
        std::string message(e.description());
        // The position is appended only when known, in the same form fail_at uses.
        if (e.source().begin.line > 0) {
            message += " at line " + std::to_string(e.source().begin.line) + " column " +
                       std::to_string(e.source().begin.column);
        }
        return invalid(std::move(message));
    }
    Raw raw;
    try {
        raw = map_raw(root);
    } catch (const MappingFailure& failure) {
        return invalid(failure.message);
    }
    auto profile = validate(std::move(raw));
    if (!profile) return invalid(std::move(profile.error()));
    return std::move(*profile);
}

zr4::Result<std::optional<Profile>, ProfileError> load_profile(const std::string& sha1_hex, const std::string& dir) {
    const std::string digest = ascii_lower(sha1_hex);
    // An empty digest or one with any non-hex character never becomes a file name; it counts as
    // having no profile.
    const bool hex = !digest.empty() && std::all_of(digest.begin(), digest.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!hex) return std::optional<Profile>{};
    const std::string path = (fs::path(dir) / (digest + ".toml")).string();
    auto text = read_whole_file(path);
    if (!text) {
        // Only a missing file counts as no profile; any other read error, such as permission
        // denied, is a CannotRead failure with the system message.
        if (text.error() == std::errc::no_such_file_or_directory) return std::optional<Profile>{};
        return zr4::err(ProfileError{ProfileError::Kind::CannotRead, path, text.error().message()});
    }
    // Invalid UTF-8 is rejected before parsing and reported as CannotRead.
    if (!is_valid_utf8(*text)) return zr4::err(ProfileError{ProfileError::Kind::CannotRead, path, kInvalidUtf8Text});
    auto profile = build_profile(*text, path);
    if (!profile) return zr4::err(std::move(profile.error()));
    // The profile's own digest must equal the one its file name was built from.
    if (profile->xbe_sha1 != digest) {
        return zr4::err(ProfileError{ProfileError::Kind::Invalid, path,
                                     "xbe_sha1 '" + profile->xbe_sha1 + "' does not match file name"});
    }
    return std::optional<Profile>{std::move(*profile)};
}

}  // namespace tarvex
