// The validated per-game profile: what the recompiler is told about one game executable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zr4/result.h"

namespace tarvex {

struct FuncSpec {
    std::string name;
    std::optional<std::string> hle;
    std::optional<std::string> hook;
    std::optional<std::string> hook_exit;
    bool flags_live_out = false;
    bool trace = false;
};

struct Allow {
    std::string check;
    uint32_t addr = 0;
    std::string reason;
};

struct Profile {
    std::string name;
    std::string xbe_sha1;  // lower case
    std::vector<std::string> code_sections;
    std::vector<uint32_t> extra_entries;
    std::vector<uint32_t> exclude_functions;
    std::vector<Allow> allow;  // file order
    std::map<uint32_t, FuncSpec> functions;
};

// Why a profile file failed: it could not be read, or its text is not a valid profile.
struct ProfileError {
    enum class Kind { CannotRead, Invalid };
    Kind kind = Kind::Invalid;
    std::string path;
    std::string message;  // the host error, or what is wrong with the text

    // "cannot read profile {path}: {message}" or "invalid profile {path}: {message}"
    std::string text() const;
};

// The folder that holds the profiles: $ZR4_PROFILES when set (even empty), else
// <executable dir>/../share/zr4-native/profiles when that folder exists, else the source tree's folder.
std::string find_profiles_dir();

// The profile "<digest>.toml" in dir. An empty or non-hexadecimal digest, or a file that does not exist,
// gives no profile (nullopt).
zr4::Result<std::optional<Profile>, ProfileError> load_profile(const std::string& sha1_hex,
                                                               const std::string& dir);

// Maps and validates the text of one profile file; path only goes into the error.
zr4::Result<Profile, ProfileError> build_profile(const std::string& text, const std::string& path);

// ASCII letter or "_", then ASCII letters, digits and "_"; at least one character.
bool is_identifier(const std::string& text);

// The consistency checks an [[allow]] entry may name.
inline constexpr const char* kCheckNames[] = {"entry_flag_livein", "fallthrough_splits",
                                              "calls_flags_live_after", "int3_terminated_after_int2d"};

}  // namespace tarvex
