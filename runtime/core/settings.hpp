// The settings reader behind zr4rt::settings(), split so that the reading itself (file text plus an
// environment lookup in, record out) can be run many times in one process, e.g. by tests, while the
// process-wide record is filled only once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "zr4rt/settings.hpp"

namespace zr4rt {

// Returns the value of an environment variable, or null when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

// The process environment (getenv).
EnvLookup process_environment();

struct SettingsReading {
    RuntimeSettings settings;
    // graphics.texture_filter as read: the summary line shows it verbatim, the record only keeps its code.
    std::string texture_filter = "default";
};

// Reads settings.toml text (which may be empty or broken: every key then takes its default), applies
// the environment overrides of `env` and the clamps, and derives the mode codes.
SettingsReading parse_settings(std::string_view toml_text, const EnvLookup& env);

// The one summary line logged when the process-wide record is filled.
std::string settings_summary_line(const SettingsReading& reading);

// Where settings.toml lives for the given environment.
std::string settings_file_path(const EnvLookup& env);

// The whole content of settings.toml (or another plain file); empty when it cannot be read. Only a plain
// file is read: a named pipe in its place would block the open until some program writes to it, and the
// run would never start.
std::string read_whole_file(const std::string& path);

// The cache folder for the given environment (nothing is created).
std::string cache_dir_path(const EnvLookup& env);

// The rule of an off-switch applied to a variable's value (null: unset).
bool is_off_switch_value(const char* value);

}  // namespace zr4rt
