// The validated per-game profile: what the recompiler is told about one game executable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace tarvex
