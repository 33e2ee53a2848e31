/*
 * Builds the runtime's settings record from the TOML settings file and the process environment,
 * and formats the one-line summary that reports them. parse_settings reads each field from the
 * document, lets environment variables override it, clamps the result into its range and only then
 * narrows it into the record and derives the renderer's mode numbers from the final strings. It
 * takes its environment as an EnvLookup, and settings() passes the process environment. settings()
 * runs this once, on first use, logging the summary line, and every later call returns the same
 * record.
 */
#include "settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include <toml++/toml.h>

#include "zr4rt/log.hpp"
#include "zr4rt/toml_depth.hpp"

namespace zr4rt {
namespace {

using NodeView = toml::node_view<const toml::node>;

// Integers beyond 2^53 cannot be held exactly by a double; such a value is treated as unusable.
constexpr int64_t kLargestExactInteger = int64_t{1} << 53;

// Integers and floats both count as numbers, while strings, booleans and missing keys give
// nullopt, so the caller keeps its default. An integer such as 9007199254740993, just above 2^53,
// is also refused rather than rounded.
std::optional<double> number_of(NodeView node) {
    if (const auto* integer = node.as_integer()) {
        const int64_t value = integer->get();
        if (value < -kLargestExactInteger || value > kLargestExactInteger) return std::nullopt;
        return static_cast<double>(value);
    }
    if (const auto* floating = node.as_floating_point()) return floating->get();
    return std::nullopt;
}

// A missing or non-numeric node leaves the field at whatever default it already held.
void read_number(NodeView node, double& field) {
    if (auto value = number_of(node)) field = *value;
}

// The file gives percentages, and the record holds fractions: 30 becomes 0.3.
void read_scaled_percent(NodeView node, double& field) {
    if (auto value = number_of(node)) field = *value / 100.0;
}

// An integer is accepted as a boolean, with any nonzero value meaning true, so 2 reads as true;
// other types leave the field unchanged.
void read_bool(NodeView node, bool& field) {
    if (const auto* boolean = node.as_boolean()) {
        field = boolean->get();
    } else if (const auto* integer = node.as_integer()) {
        field = integer->get() != 0;
    }
}

void read_string(NodeView node, std::string& field) {
    if (const auto* text = node.as_string()) field = text->get();
}

// The frame-rate limit is an i32; larger values saturate rather than wrap, so that a huge limit
// still ends up at the top of the range and not at an arbitrary (or zero, i.e. unlimited) one.
int32_t saturate_to_i32(long double value) {
    if (value <= static_cast<long double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    if (value >= static_cast<long double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(value);
}

// Unlike the other readers, this one always writes the field: a missing key or an unexpected type
// gives 60, and true gives 1 and false 0.
void read_fps_limit(NodeView node, int32_t& field) {
    if (const auto* boolean = node.as_boolean()) {
        field = boolean->get() ? 1 : 0;
    } else if (const auto* floating = node.as_floating_point()) {
        const double value = floating->get();
        // A fractional or non-finite float falls back to 60, so 59.5 gives 60 while 144.0 gives
        // 144.
        field = (std::isfinite(value) && std::trunc(value) == value) ? saturate_to_i32(value) : 60;
    } else if (const auto* integer = node.as_integer()) {
        field = saturate_to_i32(static_cast<long double>(integer->get()));
    } else {
        field = 60;
    }
}

// A clamp that also keeps a NaN (TOML's nan, or "nan" in an environment override) out of the
// record: the renderer and the view code rely on every value lying inside its range.
double clamp_or_default(double value, double low, double high, double fallback) {
    // NaN is tested first because every comparison with NaN is false, so the range checks below
    // would let it through unchanged.
    if (std::isnan(value)) return fallback;
    if (value < low) return low;
    if (value > high) return high;
    return value;
}

// There is no check for trailing text: "abc" reads as 0, and "nan" reads as NaN, which the later
// clamps replace with their fallback.
double env_number(const char* value) { return std::strtod(value, nullptr); }

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

int32_t upscaler_mode_of(const std::string& upscaler) {
    if (upscaler == "bilinear") return 0;
    if (upscaler == "nearest") return 1;
    if (upscaler == "integer") return 2;
    if (upscaler == "bicubic") return 3;
    if (upscaler == "lanczos") return 4;
    // Any unrecognised name, including an empty one, also lands on 5.
    return 5;  // FSR 1: "fsr1", and "nis", which is not provided
}

int32_t aa_mode_of(const std::string& aa) {
    if (aa == "fxaa") return 1;
    if (aa == "smaa") return 2;
    // Any name starting with "msaa", such as "msaa4x", maps to the SMAA mode.
    if (starts_with(aa, "msaa")) return 2;  // no multisampling: SMAA stands in
    return 0;
}

int32_t texture_filter_mode_of(const std::string& filter) {
    if (filter == "bilinear") return 1;
    if (filter == "trilinear") return 2;
    return 0;
}

bool is_supported_language(const std::string& language) {
    return language == "en" || language == "fr" || language == "de" || language == "es" ||
           language == "it";
}

// HOME (or XDG_*) set but empty would otherwise turn "$HOME/.config" into "/.config" at the root.
std::string home_or_dot(const EnvLookup& env) {
    const char* home = env("HOME");
    return (home && *home) ? std::string(home) : std::string(".");
}

std::string xdg_base(const EnvLookup& env, const char* variable, const char* home_relative) {
    const char* base = env(variable);
    if (base && *base) return base;
    return home_or_dot(env) + home_relative;
}

}  // namespace

std::string read_whole_file(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, and only a regular file is read; an open
    // failure, a non-regular file and a read error all give an empty text, which parses to
    // defaults.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A read interrupted by a signal is retried rather than treated as an error.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) text.clear();
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return text;
}

EnvLookup process_environment() {
    return [](const char* name) -> const char* { return std::getenv(name); };
}

// Any value beginning with '0' counts, so "0", "00" and "0.5" all switch off; "off" and "false"
// must match exactly, and an unset variable never switches off.
bool is_off_switch_value(const char* value) {
    if (!value) return false;
    return value[0] == '0' || std::strcmp(value, "off") == 0 || std::strcmp(value, "false") == 0;
}

SettingsReading parse_settings(std::string_view toml_text, const EnvLookup& env) {
    SettingsReading reading;
    RuntimeSettings& s = reading.settings;

    // A broken document is no error: the player sees the defaults in force in the summary line.
    toml::table document;
    try {
        // When toml_keys_too_deep reports true, the text is not parsed at all and the document
        // stays empty, as with a parse error.
        if (!toml_keys_too_deep(toml_text)) document = toml::parse(toml_text);
    } catch (const toml::parse_error&) {
        document = toml::table{};
    }
    const toml::table& root = document;
    const NodeView graphics = root["graphics"];
    const NodeView game = root["game"];
    const NodeView fov = root["fov"];
    const NodeView gore = root["gore"];
    const NodeView display = root["display"];

    // Floating-point fields are worked in double and narrowed only once they are inside their range.
    double internal_scale = s.internal_scale;
    double sharpening = 0.3;
    double anisotropy = s.anisotropy;
    double lod_bias = s.lod_bias;
    double ssao_radius = s.ssao_radius;
    double ssao_strength = s.ssao_strength;
    double bloom_strength = s.bloom_strength;
    double bloom_threshold = 0.6;
    double fov_horizontal = 0.0;

    read_number(graphics["internal_scale"], internal_scale);
    read_string(graphics["upscaler"], s.upscaler);
    read_scaled_percent(graphics["sharpening"], sharpening);
    read_string(graphics["aa"], s.aa);
    read_string(graphics["texture_filter"], reading.texture_filter);
    read_number(graphics["anisotropy"], anisotropy);
    read_number(graphics["lod_bias"], lod_bias);
    read_bool(graphics["shader_cache"], s.shader_cache);
    read_bool(graphics["ssao"], s.ssao);
    read_scaled_percent(graphics["ssao_strength"], ssao_strength);

    // Environment values are applied after the document's, so they win. ZR4_SSAO turns the effect
    // on only when it starts with '1'; any other value, "true" included, turns it off.
    if (const char* v = env("ZR4_SSAO")) s.ssao = v[0] == '1';
    if (const char* v = env("ZR4_SSAO_RADIUS")) ssao_radius = env_number(v);
    if (const char* v = env("ZR4_SSAO_STRENGTH")) ssao_strength = env_number(v) / 100.0;

    read_bool(graphics["bloom"], s.bloom);
    read_scaled_percent(graphics["bloom_strength"], bloom_strength);
    if (const char* v = env("ZR4_BLOOM")) s.bloom = v[0] == '1';
    if (const char* v = env("ZR4_BLOOM_STRENGTH")) bloom_strength = env_number(v) / 100.0;
    if (const char* v = env("ZR4_BLOOM_THRESHOLD")) bloom_threshold = env_number(v) / 100.0;

    // The clamps run after both sources, so an override is bounded too: a bloom strength of 250
    // gives 2.5, which is cut to 2.0.
    bloom_strength = clamp_or_default(bloom_strength, 0.0, 2.0, 1.0);
    bloom_threshold = clamp_or_default(bloom_threshold, 0.05, 1.0, 0.6);
    ssao_radius = clamp_or_default(ssao_radius, 4.0, 512.0, 80.0);
    ssao_strength = clamp_or_default(ssao_strength, 0.0, 2.0, 1.0);

    read_bool(graphics["texture_packs"], s.texture_packs);
    read_bool(graphics["texture_dump"], s.texture_dump);
    read_string(graphics["aspect"], s.aspect);
    if (const char* v = env("ZR4_ASPECT")) s.aspect = v;

    read_bool(game["skip_boot_waits"], s.skip_boot_waits);
    read_string(game["language"], s.language);
    // An empty or unknown language code falls back to "en".
    if (!is_supported_language(s.language)) s.language = "en";

    // 0 means "leave the game's own view"; 90 is the game's own view too, so it is folded into 0.
    // Only other values are a wish for a field of view and are kept to the range the view supports.
    read_number(fov["horizontal"], fov_horizontal);
    if (const char* v = env("ZR4_FOV")) fov_horizontal = env_number(v);
    // For example, 90.005 is folded into 0, 45 is raised to 60, and 150 is cut to 130.
    if (std::isnan(fov_horizontal) || fov_horizontal == 0.0 || std::fabs(fov_horizontal - 90.0) < 0.01) {
        fov_horizontal = 0.0;
    } else {
        fov_horizontal = clamp_or_default(fov_horizontal, 60.0, 130.0, 0.0);
    }

    read_string(gore["blood"], s.blood);
    read_string(graphics["model_detail"], s.model_detail);
    if (const char* v = env("ZR4_MODEL_DETAIL")) s.model_detail = v;
    if (const char* v = env("ZR4_BLOOD")) s.blood = v;
    // This variable can only turn boot-wait skipping off, never on.
    if (is_off_switch_value(env("ZR4_SKIP_BOOT_WAITS"))) s.skip_boot_waits = false;

    read_fps_limit(display["fps_limit"], s.fps_limit);
    read_string(display["vsync"], s.vsync);
    read_string(display["mode"], s.window_mode);
    if (const char* v = env("ZR4_WINDOW_MODE")) s.window_mode = v;
    // strtol returns 0 for text that is not a number, so an unreadable ZR4_FPS_LIMIT ends as 0.
    if (const char* v = env("ZR4_FPS_LIMIT")) {
        s.fps_limit = saturate_to_i32(static_cast<long double>(std::strtol(v, nullptr, 10)));
    }
    if (const char* v = env("ZR4_VSYNC")) s.vsync = v;
    // These bounds apply to every source: -5 gives 0, and 5000 gives 1000.
    if (s.fps_limit < 1) s.fps_limit = 0;
    if (s.fps_limit > 1000) s.fps_limit = 1000;

    if (const char* v = env("ZR4_RES_SCALE")) internal_scale = env_number(v);
    if (const char* v = env("ZR4_UPSCALER")) s.upscaler = v;
    if (const char* v = env("ZR4_SHARPEN")) sharpening = env_number(v) / 100.0;
    if (const char* v = env("ZR4_AA")) s.aa = v;
    if (is_off_switch_value(env("ZR4_SHADER_CACHE"))) s.shader_cache = false;

    // A scale of 0 or less means the window's own size, which the summary shows as "match window".
    // A positive value is clamped, so 0.5 becomes 1 and 12 becomes 8, and NaN, which fails the
    // first test, becomes 2.
    internal_scale = internal_scale <= 0.0 ? 0.0 : clamp_or_default(internal_scale, 1.0, 8.0, 2.0);
    sharpening = clamp_or_default(sharpening, 0.0, 1.0, 0.3);
    anisotropy = clamp_or_default(anisotropy, 1.0, 16.0, 16.0);
    lod_bias = clamp_or_default(lod_bias, -4.0, 4.0, 0.0);

    // The values are narrowed to float only here, once every one lies inside its range.
    s.internal_scale = static_cast<float>(internal_scale);
    s.sharpening = static_cast<float>(sharpening);
    s.anisotropy = static_cast<float>(anisotropy);
    s.lod_bias = static_cast<float>(lod_bias);
    s.ssao_radius = static_cast<float>(ssao_radius);
    s.ssao_strength = static_cast<float>(ssao_strength);
    s.bloom_strength = static_cast<float>(bloom_strength);
    s.bloom_threshold = static_cast<float>(bloom_threshold);
    s.fov_horizontal = static_cast<float>(fov_horizontal);

    // The mode numbers are derived from the final strings, so environment overrides are reflected
    // in them.
    s.upscaler_mode = upscaler_mode_of(s.upscaler);
    s.aa_mode = aa_mode_of(s.aa);
    s.texture_filter_mode = texture_filter_mode_of(reading.texture_filter);
    return reading;
}

std::string settings_summary_line(const SettingsReading& reading) {
    const RuntimeSettings& s = reading.settings;

    char resolution[32];
    if (s.internal_scale == 0.0f) {
        std::snprintf(resolution, sizeof resolution, "match window");
    } else {
        // The scale is truncated for display, so 1.5 shows as "1x".
        std::snprintf(resolution, sizeof resolution, "%dx", static_cast<int>(s.internal_scale));
    }
    auto on_with_percent = [](bool on, float strength) {
        if (!on) return std::string("off");
        return "on, " + std::to_string(std::lround(static_cast<double>(strength) * 100.0)) + "%";
    };
    const std::string ssao = on_with_percent(s.ssao, s.ssao_strength);
    const std::string bloom = on_with_percent(s.bloom, s.bloom_strength);

    const char* format =
        "gpu: graphics: internal resolution %s, upscaler %s%s, sharpening %d%%, anti-aliasing %s%s, "
        "ambient occlusion %s, bloom %s, anisotropy %gx, LOD bias %g, texture filter %s, shader cache %s, "
        "aspect %s; frame rate limit %d, vsync %s, window %s; boot waits %s, blood %s";
    // The format is run twice, first with no buffer to measure the line and then into a buffer of
    // exactly that size.
    auto format_with = [&](char* buffer, size_t size) {
        return std::snprintf(
            buffer, size, format, resolution, s.upscaler.c_str(),
            s.upscaler == "nis" ? " (not available: FSR 1)" : "",
            static_cast<int>(std::lround(static_cast<double>(s.sharpening) * 100.0)), s.aa.c_str(),
            starts_with(s.aa, "msaa") ? " (not available: SMAA)" : "", ssao.c_str(), bloom.c_str(),
            static_cast<double>(s.anisotropy), static_cast<double>(s.lod_bias),
            reading.texture_filter.c_str(), s.shader_cache ? "on" : "off", s.aspect.c_str(), s.fps_limit,
            s.vsync.c_str(), s.window_mode.c_str(), s.skip_boot_waits ? "skipped" : "kept", s.blood.c_str());
    };
    const int length = format_with(nullptr, 0);
    // A negative length, which means a formatting error, gives an empty line.
    if (length <= 0) return {};
    // The extra byte holds the terminating zero that snprintf writes; resize then drops it from
    // the string.
    std::string line(static_cast<size_t>(length) + 1, '\0');
    format_with(line.data(), line.size());
    line.resize(static_cast<size_t>(length));
    return line;
}

std::string settings_file_path(const EnvLookup& env) {
    // With XDG_CONFIG_HOME unset and HOME=/h, this is /h/.config/zr4-native/settings.toml; with
    // both unset or empty, it is ./.config/zr4-native/settings.toml.
    return xdg_base(env, "XDG_CONFIG_HOME", "/.config") + "/zr4-native/settings.toml";
}

std::string cache_dir_path(const EnvLookup& env) {
    return xdg_base(env, "XDG_CACHE_HOME", "/.cache") + "/zr4-native";
}

const RuntimeSettings& settings() {
    // Function-local static: the first caller fills it, concurrent first callers wait for it.
    static const RuntimeSettings record = [] {
        const EnvLookup env = process_environment();
        const SettingsReading reading = parse_settings(read_whole_file(settings_file_path(env)), env);
        // The summary is logged only once, by whichever caller fills the record first.
        log("%s", settings_summary_line(reading).c_str());
        return reading.settings;
    }();
    return record;
}

std::string cache_dir() {
    std::string path = cache_dir_path(process_environment());
    std::error_code ignored;
    // A failure to create the folder is ignored, and the path is returned all the same.
    std::filesystem::create_directories(path, ignored);
    return path;
}

bool env_off(const char* name) { return is_off_switch_value(std::getenv(name)); }

}  // namespace zr4rt
