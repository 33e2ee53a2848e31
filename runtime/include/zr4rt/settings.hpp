// The player's choices from settings.toml as the runtime uses them: read once per process, with
// environment overrides and clamps applied, and never changed afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace zr4rt {

struct RuntimeSettings {
    float internal_scale = 2.0f;     // 0: match the window, otherwise 1..8
    int32_t upscaler_mode = 5;       // derived from `upscaler`
    float sharpening = 0.3f;         // 0..1
    int32_t aa_mode = 2;             // derived from `aa`
    std::string aa = "smaa";
    std::string upscaler = "fsr1";
    int32_t texture_filter_mode = 0; // 0 the game's own filtering, 1 bilinear, 2 trilinear
    float anisotropy = 16.0f;        // 1..16
    float lod_bias = 0.0f;           // -4..4
    bool shader_cache = true;
    bool ssao = true;
    float ssao_radius = 80.0f;       // game world units, 4..512
    float ssao_strength = 1.0f;      // 0..2
    bool bloom = true;
    float bloom_strength = 1.0f;     // 0..2
    float bloom_threshold = 0.6f;    // 0.05..1
    bool texture_packs = true;
    bool texture_dump = false;
    std::string aspect = "auto";
    std::string model_detail = "max";
    std::string blood = "more";
    bool skip_boot_waits = true;
    std::string language = "en";     // one of en, fr, de, es, it
    float fov_horizontal = 0.0f;     // 0: leave the game's view, otherwise 60..130
    int32_t fps_limit = 60;          // 0: no limit, otherwise 1..1000
    std::string vsync = "on";
    std::string window_mode = "windowed";
};

// The process-wide record; the first call (from any thread) reads settings.toml and logs a summary.
const RuntimeSettings& settings();

// The folder for shader and pipeline caches; created (with missing ancestors) on every call.
std::string cache_dir();

// An environment off-switch: true when `name` is set to a value beginning with '0', or to exactly
// "off" or "false". Unset, empty and every other value leave the default feature on.
bool env_off(const char* name);

}  // namespace zr4rt
