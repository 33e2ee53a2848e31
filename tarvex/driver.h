// The discover and lift subcommands, called by run_main with their parsed options. Each returns its
// exit code, or an error text that run_main prints after "error: " with exit code 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "profile.h"
#include "zr4/result.h"

namespace tarvex {

zr4::Result<int, std::string> run_discover(const std::string& path, const std::optional<std::string>& hints,
                                           const std::optional<std::string>& census);

zr4::Result<int, std::string> run_lift(const std::string& path, const std::string& out,
                                       const std::optional<std::string>& hints, bool check_ret, size_t shard,
                                       const std::optional<std::string>& trace, bool no_inline = false);

// Marks the profile function at each traced address with trace, or adds one named "f_XXXXXXXX"
// (eight lower-case hex digits) with only trace set. File order; repeats change nothing further.
void apply_trace_list(Profile& profile, const std::vector<uint32_t>& trace);

}  // namespace tarvex
