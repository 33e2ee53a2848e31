// The settings reader run on settings.toml texts and environments given here, without touching the
// process environment or the user's own configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "zr4rt/toml_depth.hpp"

namespace {

using zr4rt::RuntimeSettings;
using zr4rt::SettingsReading;
using Env = std::map<std::string, std::string>;

// The returned lookup keeps a reference to env, so env must outlive every call. A missing name
// gives nullptr, while a name set to "" gives an empty string, which the reader treats as set.
zr4rt::EnvLookup lookup_in(const Env& env) {
    return [&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
}

// With the default empty map every variable is unset, so only the TOML text decides the result.
SettingsReading read(const std::string& toml, const Env& env = {}) {
    return zr4rt::parse_settings(toml, lookup_in(env));
}

// "head.a.a.a...": `parts` parts after the head.
std::string dotted(const std::string& head, size_t parts) {
    std::string text = head;
    for (size_t i = 0; i < parts; ++i) text += ".a";
    return text;
}

// What counts as a chain of dotted parts: keys and headers, quoted parts too; never numbers, strings,
// comments or the words of a multi-line text.
TEST(SettingsDefaults, DottedKeyChainsAreBounded) {
    // 2000 decimals such as 1.5 hold dots that must not be taken for key separators.
    const std::string floats = [] {
        std::string t = "x = [";
        for (int i = 0; i < 2000; ++i) t += "1.5, ";
        return t + "2.5]\n";
    }();
    // 2001 dotted parts, far beyond the 256 allowed, so any case that wrongly counted them would
    // report too deep.
    const std::string words = [] {
        std::string t = "a";
        for (int i = 0; i < 2000; ++i) t += ".a";
        return t;
    }();
    // The header case puts 256 blanks between "[a" and 256 more parts, so blanks between parts
    // must not end the chain. The four-quote and escaped-quote cases check that the scan finds
    // where a multi-line string really ends, since TOML lets extra quotes sit before the closing
    // delimiter, and still counts the chain after it. The last case checks the opposite: words
    // inside such strings are not counted.
    struct Case {
        const char* name;
        std::string text;
        bool too_deep;
    } cases[] = {
        {"a usual file", "[graphics]\ninternal_scale = 2.5\n[fov.weapon]\nx = 1\n", false},
        {"256 parts", dotted("a", 255) + " = 1\n", false},
        {"257 parts", dotted("a", 256) + " = 1\n", true},
        {"a header of 257 parts with blanks", "[a" + std::string(256 * 1, ' ') + dotted("", 256) + "]\n", true},
        {"quoted parts", dotted("\"a\"", 300) + " = 1\n", true},
        {"a long array of numbers", floats, false},
        {"dots inside one string", "x = \"" + words + "\"\n", false},
        {"dots inside a multi-line string", "x = \"\"\"\n" + words + "\n\"\"\"\n", false},
        {"dots in a comment", "# " + words + "\n", false},
        {"a chain after a multi-line string closed by four quotes", "x = { y = '''q'''', " + dotted("a", 256) + " = 1 }\n",
         true},
        {"a chain after a multi-line string closed by an escaped quote",
         "x = { y = \"\"\"q\\\"\"\"\", " + dotted("a", 256) + " = 1 }\n", true},
        {"dots in a multi-line string that ends in quotes", "x = '''" + words + "'''''\ny = \"\"\"" + words + "\\\"\"\"\"\"\n",
         false},
    };
    // Each case is checked on its raw text alone, and the case name is printed with any failure.
    for (const Case& c : cases) EXPECT_EQ(zr4rt::toml_keys_too_deep(c.text), c.too_deep) << c.name;
}

// The defaults written out value by value, so a wrong initialiser in the record is caught too.
void expect_defaults(const SettingsReading& r) {
    const RuntimeSettings& s = r.settings;
    EXPECT_FLOAT_EQ(s.internal_scale, 2.0f);
    EXPECT_EQ(s.upscaler_mode, 5);
    EXPECT_FLOAT_EQ(s.sharpening, 0.3f);
    EXPECT_EQ(s.aa_mode, 2);
    EXPECT_EQ(s.aa, "smaa");
    EXPECT_EQ(s.upscaler, "fsr1");
    EXPECT_EQ(s.texture_filter_mode, 0);
    // The filter text is taken from the reading, not from the record. The record is checked only
    // for its code.
    EXPECT_EQ(r.texture_filter, "default");
    EXPECT_FLOAT_EQ(s.anisotropy, 16.0f);
    EXPECT_FLOAT_EQ(s.lod_bias, 0.0f);
    EXPECT_TRUE(s.shader_cache);
    EXPECT_TRUE(s.ssao);
    EXPECT_FLOAT_EQ(s.ssao_radius, 80.0f);
    EXPECT_FLOAT_EQ(s.ssao_strength, 1.0f);
    EXPECT_TRUE(s.bloom);
    EXPECT_FLOAT_EQ(s.bloom_strength, 1.0f);
    EXPECT_FLOAT_EQ(s.bloom_threshold, 0.6f);
    EXPECT_TRUE(s.texture_packs);
    EXPECT_FALSE(s.texture_dump);
    EXPECT_EQ(s.aspect, "auto");
    EXPECT_EQ(s.model_detail, "max");
    EXPECT_EQ(s.blood, "more");
    EXPECT_TRUE(s.skip_boot_waits);
    EXPECT_EQ(s.language, "en");
    EXPECT_FLOAT_EQ(s.fov_horizontal, 0.0f);
    EXPECT_EQ(s.fps_limit, 60);
    EXPECT_EQ(s.vsync, "on");
    EXPECT_EQ(s.window_mode, "windowed");
}

// Every key holding a value of a type the reader does not take for it.
const char* const kEveryKeyWrongType = R"(
[graphics]
internal_scale = "4"
upscaler = 3
sharpening = true
aa = ["fxaa"]
texture_filter = 2
anisotropy = "8"
lod_bias = [1]
shader_cache = "false"
ssao = 1.0
ssao_strength = "50"
bloom = "no"
bloom_strength = {}
texture_packs = "off"
texture_dump = 1.5
aspect = 1.5
model_detail = false
[game]
skip_boot_waits = "no"
language = 1
[fov]
horizontal = "100"
[gore]
blood = 0
[display]
fps_limit = "144"
vsync = false
mode = 2
)";

TEST(SettingsDefaults, EveryKeyTakesItsDefaultWhenTheFileGivesNothingUsable) {
    struct Case {
        const char* name;
        std::string toml;
    };
    // Every case here must give exactly the defaults. Malformed text of any kind, such as a
    // duplicate key, invalid UTF-8, or nesting and dotted chains far deeper than the bound, yields
    // nothing. Sections or keys of the wrong type or in the wrong place are ignored.
    const std::vector<Case> cases = {
        {"missing or empty file", ""},
        {"comments only", "# nothing here\n\n"},
        {"broken TOML", "[graphics\ninternal_scale = 4\n"},
        // A parse error anywhere discards the whole document, also the valid keys before it.
        {"valid keys before a parse error", "[graphics]\ninternal_scale = 4\nssao = false\n[display]\nfps_limit = = 3\n"},
        {"duplicate key", "[graphics]\naa = \"fxaa\"\naa = \"fxaa\"\n"},
        {"invalid UTF-8", std::string("[graphics]\naspect = \"\xff\xfe\"\n")},
        // Deep nesting must end in a parse error, not in a stack overflow.
        {"arrays nested beyond any sensible depth", "a = " + std::string(100000, '[')},
        {"a table header of 100000 dotted parts", dotted("[graphics", 100000) + "]\ninternal_scale = 4\n"},
        {"a dotted key of 100000 parts", dotted("graphics", 100000) + " = 4\n"},
        {"sections of the wrong type", "graphics = 5\ngame = \"x\"\nfov = [1]\ngore = true\ndisplay = 1.0\n"},
        {"keys at the top level instead of in their tables", "internal_scale = 4\nfps_limit = 30\nhorizontal = 100\n"},
        {"every key of the wrong type", kEveryKeyWrongType},
        {"unrelated tables only", "[controls]\ndeadzone = 10\n[controls.keyboard]\nup = \"W\"\n[online]\nname = \"x\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SCOPED_TRACE adds the case name to every failure raised inside expect_defaults, which
        // otherwise would not tell which text failed.
        expect_defaults(read(c.toml));
    }
}

TEST(SettingsDefaults, DefaultFileOfTheLauncherLeavesTheGameView) {
    // The launcher stores 90 as its default field of view: that is the game's own view.
    const auto r = read("[fov]\nhorizontal = 90\n[graphics]\nsharpening = 30\nssao_strength = 100\n");
    expect_defaults(r);
}

// Each case carries its own TOML text and environment, and check receives only the settings record
// of the reading.
struct Case {
    const char* name;
    std::string toml;
    Env env;
    std::function<void(const RuntimeSettings&)> check;
};

void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks use EXPECT, so every case runs even after an earlier one fails, and the trace
        // names the failing case.
        c.check(read(c.toml, c.env).settings);
    }
}

TEST(SettingsNumbers, InternalScaleKeepsZeroAndClampsTheRest) {
    auto scale_is = [](float expected) {
        return [expected](const RuntimeSettings& s) { EXPECT_FLOAT_EQ(s.internal_scale, expected); };
    };
    // A value at or below 0 becomes 0, meaning match the window. Anything else is clamped to 1..8,
    // so 0.5 gives 1 and 12 gives 8. NaN, and integers beyond ±2^53 that a double cannot hold
    // exactly, fall back to 2. ZR4_RES_SCALE replaces the file value and follows the same rule,
    // with an empty value read as 0.
    run_cases({
        {"0 matches the window", "[graphics]\ninternal_scale = 0\n", {}, scale_is(0)},
        {"negative matches the window", "[graphics]\ninternal_scale = -3\n", {}, scale_is(0)},
        {"12 is cut to 8", "[graphics]\ninternal_scale = 12\n", {}, scale_is(8)},
        {"0.5 is raised to 1", "[graphics]\ninternal_scale = 0.5\n", {}, scale_is(1)},
        {"fraction inside the range", "[graphics]\ninternal_scale = 3.5\n", {}, scale_is(3.5f)},
        {"bounds", "[graphics]\ninternal_scale = 1\n", {}, scale_is(1)},
        {"upper bound", "[graphics]\ninternal_scale = 8.0\n", {}, scale_is(8)},
        {"2^53 is a number", "[graphics]\ninternal_scale = 9007199254740992\n", {}, scale_is(8)},
        {"-2^53 is a number", "[graphics]\ninternal_scale = -9007199254740992\n", {}, scale_is(0)},
        {"beyond 2^53 gives the default", "[graphics]\ninternal_scale = 9007199254740993\n", {}, scale_is(2)},
        {"below -2^53 gives the default", "[graphics]\ninternal_scale = -9007199254740993\n", {}, scale_is(2)},
        {"inf is cut to 8", "[graphics]\ninternal_scale = inf\n", {}, scale_is(8)},
        {"-inf matches the window", "[graphics]\ninternal_scale = -inf\n", {}, scale_is(0)},
        {"nan gives the default", "[graphics]\ninternal_scale = nan\n", {}, scale_is(2)},
        {"ZR4_RES_SCALE replaces the file", "[graphics]\ninternal_scale = 4\n", {{"ZR4_RES_SCALE", "1.5"}}, scale_is(1.5f)},
        {"ZR4_RES_SCALE is clamped", "", {{"ZR4_RES_SCALE", "16"}}, scale_is(8)},
        {"ZR4_RES_SCALE empty reads as 0", "[graphics]\ninternal_scale = 4\n", {{"ZR4_RES_SCALE", ""}}, scale_is(0)},
        {"ZR4_RES_SCALE nan gives the default", "", {{"ZR4_RES_SCALE", "nan"}}, scale_is(2)},
    });
}

TEST(SettingsNumbers, PercentagesAreDividedAndClamped) {
    // Each value is divided by 100, then sharpening is clamped to 0..1 and both strengths to 0..2.
    // So 25.5 gives 0.255, 250 gives 2 and -5 gives 0. Environment values replace the file ones,
    // and text that is not a number, empty or "x", reads as 0.
    run_cases({
        {"in range", "[graphics]\nsharpening = 50\nssao_strength = 150\nbloom_strength = 25.5\n", {},
         [](const RuntimeSettings& s) {
             EXPECT_FLOAT_EQ(s.sharpening, 0.5f);
             EXPECT_FLOAT_EQ(s.ssao_strength, 1.5f);
             EXPECT_FLOAT_EQ(s.bloom_strength, 0.255f);
         }},
        {"at the bounds", "[graphics]\nsharpening = 100\nssao_strength = 200\nbloom_strength = 0\n", {},
         [](const RuntimeSettings& s) {
             EXPECT_FLOAT_EQ(s.sharpening, 1.0f);
             EXPECT_FLOAT_EQ(s.ssao_strength, 2.0f);
             EXPECT_FLOAT_EQ(s.bloom_strength, 0.0f);
         }},
        {"beyond the bounds", "[graphics]\nsharpening = 101\nssao_strength = 250\nbloom_strength = -1\n", {},
         [](const RuntimeSettings& s) {
             EXPECT_FLOAT_EQ(s.sharpening, 1.0f);
             EXPECT_FLOAT_EQ(s.ssao_strength, 2.0f);
             EXPECT_FLOAT_EQ(s.bloom_strength, 0.0f);
         }},
        {"below the bounds", "[graphics]\nsharpening = -5\nssao_strength = -5\nbloom_strength = 999\n", {},
         [](const RuntimeSettings& s) {
             EXPECT_FLOAT_EQ(s.sharpening, 0.0f);
             EXPECT_FLOAT_EQ(s.ssao_strength, 0.0f);
             EXPECT_FLOAT_EQ(s.bloom_strength, 2.0f);
         }},
        {"environment replaces the file",
         "[graphics]\nsharpening = 50\nssao_strength = 150\nbloom_strength = 25\n",
         {{"ZR4_SHARPEN", "80"}, {"ZR4_SSAO_STRENGTH", "50"}, {"ZR4_BLOOM_STRENGTH", "300"}},
         [](const RuntimeSettings& s) {
             EXPECT_FLOAT_EQ(s.sharpening, 0.8f);
             EXPECT_FLOAT_EQ(s.ssao_strength, 0.5f);
             EXPECT_FLOAT_EQ(s.bloom_strength, 2.0f);
         }},
        {"empty environment values read as 0", "",
         {{"ZR4_SHARPEN", ""}, {"ZR4_SSAO_STRENGTH", ""}, {"ZR4_BLOOM_STRENGTH", "x"}},
         [](const RuntimeSettings& s) {
             EXPECT_FLOAT_EQ(s.sharpening, 0.0f);
             EXPECT_FLOAT_EQ(s.ssao_strength, 0.0f);
             EXPECT_FLOAT_EQ(s.bloom_strength, 0.0f);
         }},
    });
}

TEST(SettingsNumbers, EnvironmentOnlyValues) {
    // These two values come only from the environment; a file value is ignored. The radius is
    // clamped to 4..512, with NaN giving 80. The threshold is divided by 100 and clamped to
    // 0.05..1, so 1 becomes 0.01 and then 0.05.
    run_cases({
        {"radius in range", "", {{"ZR4_SSAO_RADIUS", "100"}},
         [](const RuntimeSettings& s) { EXPECT_FLOAT_EQ(s.ssao_radius, 100); }},
        {"radius raised to 4", "", {{"ZR4_SSAO_RADIUS", "2"}},
         [](const RuntimeSettings& s) { EXPECT_FLOAT_EQ(s.ssao_radius, 4); }},
        {"radius cut to 512", "", {{"ZR4_SSAO_RADIUS", "1000"}},
         [](const RuntimeSettings& s) { EXPECT_FLOAT_EQ(s.ssao_radius, 512); }},
        {"radius nan gives the default", "", {{"ZR4_SSAO_RADIUS", "nan"}},
         [](const RuntimeSettings& s) { EXPECT_FLOAT_EQ(s.ssao_radius, 80); }},
        {"radius is not read from the file", "[graphics]\nssao_radius = 100\n", {},
         [](const RuntimeSettings& s) { EXPECT_FLOAT_EQ(s.ssao_radius, 80); }},
        {"threshold 1 is 0.01, raised to 0.05", "", {{"ZR4_BLOOM_THRESHOLD", "1"}},
         [](const RuntimeSettings& s) { EXPECT_FLOAT_EQ(s.bloom_threshold, 0.05f); }},
        {"threshold in range", "", {{"ZR4_BLOOM_THRESHOLD", "50"}},
         [](const RuntimeSettings& s) { EXPECT_FLOAT_EQ(s.bloom_threshold, 0.5f); }},
        {"threshold cut to 1", "", {{"ZR4_BLOOM_THRESHOLD", "200"}},
         [](const RuntimeSettings& s) { EXPECT_FLOAT_EQ(s.bloom_threshold, 1.0f); }},
        {"threshold is not read from the file", "[graphics]\nbloom_threshold = 90\n", {},
         [](const RuntimeSettings& s) { EXPECT_FLOAT_EQ(s.bloom_threshold, 0.6f); }},
    });
}

TEST(SettingsNumbers, AnisotropyAndLodBias) {
    // Anisotropy is clamped to 1..16 and LOD bias to -4..4. NaN of either sign gives the defaults
    // 16 and 0.
    run_cases({
        {"in range", "[graphics]\nanisotropy = 4\nlod_bias = 1.5\n", {},
         [](const RuntimeSettings& s) {
             EXPECT_FLOAT_EQ(s.anisotropy, 4);
             EXPECT_FLOAT_EQ(s.lod_bias, 1.5f);
         }},
        {"below", "[graphics]\nanisotropy = 0\nlod_bias = -10\n", {},
         [](const RuntimeSettings& s) {
             EXPECT_FLOAT_EQ(s.anisotropy, 1);
             EXPECT_FLOAT_EQ(s.lod_bias, -4);
         }},
        {"above", "[graphics]\nanisotropy = 32\nlod_bias = 10\n", {},
         [](const RuntimeSettings& s) {
             EXPECT_FLOAT_EQ(s.anisotropy, 16);
             EXPECT_FLOAT_EQ(s.lod_bias, 4);
         }},
        {"nan gives the defaults", "[graphics]\nanisotropy = nan\nlod_bias = -nan\n", {},
         [](const RuntimeSettings& s) {
             EXPECT_FLOAT_EQ(s.anisotropy, 16);
             EXPECT_FLOAT_EQ(s.lod_bias, 0);
         }},
    });
}

TEST(SettingsNumbers, FieldOfView) {
    auto fov_is = [](float expected) {
        return [expected](const RuntimeSettings& s) { EXPECT_FLOAT_EQ(s.fov_horizontal, expected); };
    };
    // 0 means the game's own view. It results from a missing key or table, a wrong type, NaN, an
    // explicit 0, or a value within 0.005 of 90: 89.995 and 90.005 give 0, but 90.02 is kept.
    // Other values, negative ones included, are clamped to 60..130. ZR4_FOV replaces the file and
    // follows the same rule, with empty reading as 0.
    run_cases({
        // No key at all: 0 leaves the game's own view and must not be raised to the lower bound.
        {"missing key leaves the game's view", "[fov]\n", {}, fov_is(0)},
        {"missing table leaves the game's view", "[graphics]\nssao = true\n", {}, fov_is(0)},
        {"wrong type leaves the game's view", "[fov]\nhorizontal = \"wide\"\n", {}, fov_is(0)},
        {"explicit 0 leaves the game's view", "[fov]\nhorizontal = 0\n", {}, fov_is(0)},
        {"90 is the game's view", "[fov]\nhorizontal = 90\n", {}, fov_is(0)},
        {"90.005 is the game's view", "[fov]\nhorizontal = 90.005\n", {}, fov_is(0)},
        {"89.995 is the game's view", "[fov]\nhorizontal = 89.995\n", {}, fov_is(0)},
        {"90.02 is a wish", "[fov]\nhorizontal = 90.02\n", {}, fov_is(90.02f)},
        {"45 is raised to 60", "[fov]\nhorizontal = 45\n", {}, fov_is(60)},
        {"negative is raised to 60", "[fov]\nhorizontal = -10\n", {}, fov_is(60)},
        {"200 is cut to 130", "[fov]\nhorizontal = 200\n", {}, fov_is(130)},
        {"bounds are kept", "[fov]\nhorizontal = 130\n", {}, fov_is(130)},
        {"lower bound is kept", "[fov]\nhorizontal = 60.0\n", {}, fov_is(60)},
        {"nan leaves the game's view", "[fov]\nhorizontal = nan\n", {}, fov_is(0)},
        {"ZR4_FOV replaces the file", "[fov]\nhorizontal = 100\n", {{"ZR4_FOV", "75"}}, fov_is(75)},
        {"ZR4_FOV 90 is the game's view", "[fov]\nhorizontal = 100\n", {{"ZR4_FOV", "90"}}, fov_is(0)},
        {"ZR4_FOV empty is 0", "[fov]\nhorizontal = 100\n", {{"ZR4_FOV", ""}}, fov_is(0)},
        {"ZR4_FOV is clamped", "", {{"ZR4_FOV", "500"}}, fov_is(130)},
    });
}

TEST(SettingsNumbers, FrameRateLimit) {
    auto fps_is = [](int expected) {
        return [expected](const RuntimeSettings& s) { EXPECT_EQ(s.fps_limit, expected); };
    };
    // Integers and whole floats count. Fractional, infinite or NaN floats and strings give 60,
    // true is 1 and false is 0. Results at or below 0 become 0, meaning no limit, and the top is
    // 1000. ZR4_FPS_LIMIT is parsed as decimal, so 0144 is 144, and empty or non-numeric text
    // reads as 0.
    run_cases({
        {"integer", "[display]\nfps_limit = 144\n", {}, fps_is(144)},
        {"whole float", "[display]\nfps_limit = 144.0\n", {}, fps_is(144)},
        {"fractional float gives 60", "[display]\nfps_limit = 59.5\n", {}, fps_is(60)},
        {"infinite float gives 60", "[display]\nfps_limit = inf\n", {}, fps_is(60)},
        {"nan gives 60", "[display]\nfps_limit = nan\n", {}, fps_is(60)},
        {"true gives 1", "[display]\nfps_limit = true\n", {}, fps_is(1)},
        {"false gives no limit", "[display]\nfps_limit = false\n", {}, fps_is(0)},
        {"0 is no limit", "[display]\nfps_limit = 0\n", {}, fps_is(0)},
        {"-5 is no limit", "[display]\nfps_limit = -5\n", {}, fps_is(0)},
        {"1 is kept", "[display]\nfps_limit = 1\n", {}, fps_is(1)},
        {"1000 is kept", "[display]\nfps_limit = 1000\n", {}, fps_is(1000)},
        {"1001 is cut", "[display]\nfps_limit = 1001\n", {}, fps_is(1000)},
        // Beyond 32 bits the value saturates: 2^32 must not wrap to 0 (no limit) nor 2^32+1 to 1.
        {"2^32 is cut, not wrapped", "[display]\nfps_limit = 4294967296\n", {}, fps_is(1000)},
        {"2^32+1 is cut, not wrapped", "[display]\nfps_limit = 4294967297\n", {}, fps_is(1000)},
        {"-2^32+1 is no limit", "[display]\nfps_limit = -4294967295\n", {}, fps_is(0)},
        {"huge whole float is cut", "[display]\nfps_limit = 1e30\n", {}, fps_is(1000)},
        {"string gives 60", "[display]\nfps_limit = \"30\"\n", {}, fps_is(60)},
        {"ZR4_FPS_LIMIT 5000 gives 1000", "[display]\nfps_limit = 30\n", {{"ZR4_FPS_LIMIT", "5000"}}, fps_is(1000)},
        {"ZR4_FPS_LIMIT replaces the file", "[display]\nfps_limit = 30\n", {{"ZR4_FPS_LIMIT", "75"}}, fps_is(75)},
        {"ZR4_FPS_LIMIT is decimal", "", {{"ZR4_FPS_LIMIT", "0144"}}, fps_is(144)},
        {"ZR4_FPS_LIMIT empty is no limit", "", {{"ZR4_FPS_LIMIT", ""}}, fps_is(0)},
        {"ZR4_FPS_LIMIT text is no limit", "", {{"ZR4_FPS_LIMIT", "fast"}}, fps_is(0)},
        {"ZR4_FPS_LIMIT beyond 32 bits is cut", "", {{"ZR4_FPS_LIMIT", "4294967297"}}, fps_is(1000)},
    });
}

TEST(SettingsSwitches, BooleanKeysTakeBooleansAndIntegers) {
    // Each switch takes a boolean or an integer, where 0 is false and any other integer, -1
    // included, is true. A string, even "false", is a wrong type and leaves the default.
    run_cases({
        {"booleans", "[graphics]\nshader_cache = false\nssao = false\nbloom = false\ntexture_packs = false\n"
                     "texture_dump = true\n[game]\nskip_boot_waits = false\n", {},
         [](const RuntimeSettings& s) {
             EXPECT_FALSE(s.shader_cache);
             EXPECT_FALSE(s.ssao);
             EXPECT_FALSE(s.bloom);
             EXPECT_FALSE(s.texture_packs);
             EXPECT_TRUE(s.texture_dump);
             EXPECT_FALSE(s.skip_boot_waits);
         }},
        {"integers: 0 false, other true", "[graphics]\nshader_cache = 0\nssao = 0\nbloom = -1\n"
                                          "texture_packs = 0\ntexture_dump = 5\n[game]\nskip_boot_waits = 0\n", {},
         [](const RuntimeSettings& s) {
             EXPECT_FALSE(s.shader_cache);
             EXPECT_FALSE(s.ssao);
             EXPECT_TRUE(s.bloom);
             EXPECT_FALSE(s.texture_packs);
             EXPECT_TRUE(s.texture_dump);
             EXPECT_FALSE(s.skip_boot_waits);
         }},
        {"the string \"false\" is a wrong type", "[graphics]\nshader_cache = \"false\"\n", {},
         [](const RuntimeSettings& s) { EXPECT_TRUE(s.shader_cache); }},
    });
}

TEST(SettingsSwitches, EnvironmentSwitches) {
    run_cases({
        {"ZR4_SSAO 1 turns it on over the file", "[graphics]\nssao = false\nbloom = false\n",
         {{"ZR4_SSAO", "1"}, {"ZR4_BLOOM", "10"}},
         [](const RuntimeSettings& s) {
             EXPECT_TRUE(s.ssao);
             EXPECT_TRUE(s.bloom);
         }},
        {"only a leading 1 turns it on", "", {{"ZR4_SSAO", "yes"}, {"ZR4_BLOOM", "true"}},
         [](const RuntimeSettings& s) {
             EXPECT_FALSE(s.ssao);
             EXPECT_FALSE(s.bloom);
         }},
        {"empty turns it off", "", {{"ZR4_SSAO", ""}, {"ZR4_BLOOM", ""}},
         [](const RuntimeSettings& s) {
             EXPECT_FALSE(s.ssao);
             EXPECT_FALSE(s.bloom);
         }},
    });
    // ZR4_SHADER_CACHE and ZR4_SKIP_BOOT_WAITS are off-switches. A value starting with 0, or
    // exactly "off" or "false", turns the feature off, here over a file that turned it on.
    for (const char* off : {"off", "0", "false", "0abc", "00"}) {
        SCOPED_TRACE(off);
        const auto s = read("[graphics]\nshader_cache = true\n",
                            {{"ZR4_SHADER_CACHE", off}, {"ZR4_SKIP_BOOT_WAITS", off}}).settings;
        EXPECT_FALSE(s.shader_cache);
        EXPECT_FALSE(s.skip_boot_waits);
    }
    // Other letter cases, a leading blank, an empty value, "1", and words that merely begin with
    // off or false do not count, so the default of on stays.
    for (const char* not_off : {"no", "Off", "FALSE", "", "1", " 0", "offline", "falsey"}) {
        SCOPED_TRACE(not_off);
        const auto s = read("", {{"ZR4_SHADER_CACHE", not_off}, {"ZR4_SKIP_BOOT_WAITS", not_off}}).settings;
        EXPECT_TRUE(s.shader_cache);
        EXPECT_TRUE(s.skip_boot_waits);
    }
    // An off-switch cannot turn a feature on that the file turned off.
    const auto kept_off = read("[graphics]\nshader_cache = false\n[game]\nskip_boot_waits = false\n",
                               {{"ZR4_SHADER_CACHE", "on"}, {"ZR4_SKIP_BOOT_WAITS", "1"}}).settings;
    // "on" and "1" are not off values, so the variables change nothing and the file's false
    // stands.
    EXPECT_FALSE(kept_off.shader_cache);
    EXPECT_FALSE(kept_off.skip_boot_waits);
}

TEST(SettingsStrings, TextsAndTheirCodes) {
    struct CodeCase {
        const char* upscaler;
        int upscaler_mode;
        const char* aa;
        int aa_mode;
        const char* filter;
        int filter_mode;
    };
    // Only bilinear 0, nearest 1, integer 2, bicubic 3 and lanczos 4, in exact lower case, get
    // their own upscaler code. Everything else, "nis", "" and "Bilinear" included, gets 5, the
    // code of fsr1. Anti-aliasing: fxaa gives 1; smaa, msaa, msaa8 and msaax give 2; "msa", "off",
    // "SMAA" and "" give 0. Texture filter: bilinear 1, trilinear 2, anything else 0. The text
    // itself is kept as given.
    const std::vector<CodeCase> cases = {
        {"bilinear", 0, "fxaa", 1, "bilinear", 1},
        {"nearest", 1, "smaa", 2, "trilinear", 2},
        {"integer", 2, "msaa", 2, "default", 0},
        {"bicubic", 3, "msaa8", 2, "anisotropic", 0},
        {"lanczos", 4, "msaax", 2, "Trilinear", 0},
        {"fsr1", 5, "off", 0, "", 0},
        {"nis", 5, "msa", 0, "bilinear ", 0},
        {"Bilinear", 5, "SMAA", 0, "BILINEAR", 0},
        {"", 5, "", 0, "nearest", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.upscaler) + " / " + c.aa + " / " + c.filter);
        const std::string toml = std::string("[graphics]\nupscaler = \"") + c.upscaler + "\"\naa = \"" + c.aa +
                                 "\"\ntexture_filter = \"" + c.filter + "\"\n";
        const auto r = read(toml);
        EXPECT_EQ(r.settings.upscaler, c.upscaler);
        EXPECT_EQ(r.settings.upscaler_mode, c.upscaler_mode);
        EXPECT_EQ(r.settings.aa, c.aa);
        EXPECT_EQ(r.settings.aa_mode, c.aa_mode);
        EXPECT_EQ(r.texture_filter, c.filter);
        EXPECT_EQ(r.settings.texture_filter_mode, c.filter_mode);

        // The same texts given through the environment give the same codes.
        const auto e = read("[graphics]\nupscaler = \"bilinear\"\naa = \"fxaa\"\n",
                            {{"ZR4_UPSCALER", c.upscaler}, {"ZR4_AA", c.aa}});
        EXPECT_EQ(e.settings.upscaler, c.upscaler);
        EXPECT_EQ(e.settings.upscaler_mode, c.upscaler_mode);
        EXPECT_EQ(e.settings.aa, c.aa);
        EXPECT_EQ(e.settings.aa_mode, c.aa_mode);
    }
}

TEST(SettingsStrings, LanguageIsOneOfTheGamesLanguages) {
    for (const char* kept : {"en", "fr", "de", "es", "it"}) {
        // Only these five exact lower-case codes are kept. Any other text, including changed case
        // and trailing blanks, becomes "en".
        EXPECT_EQ(read(std::string("[game]\nlanguage = \"") + kept + "\"\n").settings.language, kept);
    }
    for (const char* replaced : {"ja", "EN", "", "english", "de "}) {
        SCOPED_TRACE(replaced);
        EXPECT_EQ(read(std::string("[game]\nlanguage = \"") + replaced + "\"\n").settings.language, "en");
    }
}

TEST(SettingsStrings, FileTextsAndTheirEnvironmentReplacements) {
    const std::string file =
        "[graphics]\naspect = \"16:9\"\nmodel_detail = \"low\"\n[gore]\nblood = \"none\"\n"
        "[display]\nvsync = \"off\"\nmode = \"fullscreen\"\n";
    // These five texts are taken as written, with no list of allowed values, so "mailbox" and
    // "borderless" from the environment are kept too.
    const auto from_file = read(file).settings;
    EXPECT_EQ(from_file.aspect, "16:9");
    EXPECT_EQ(from_file.model_detail, "low");
    EXPECT_EQ(from_file.blood, "none");
    EXPECT_EQ(from_file.vsync, "off");
    EXPECT_EQ(from_file.window_mode, "fullscreen");

    const auto replaced = read(file, {{"ZR4_ASPECT", "4:3"},
                                      {"ZR4_MODEL_DETAIL", "high"},
                                      {"ZR4_BLOOD", "normal"},
                                      {"ZR4_VSYNC", "mailbox"},
                                      {"ZR4_WINDOW_MODE", "borderless"}}).settings;
    EXPECT_EQ(replaced.aspect, "4:3");
    EXPECT_EQ(replaced.model_detail, "high");
    EXPECT_EQ(replaced.blood, "normal");
    EXPECT_EQ(replaced.vsync, "mailbox");
    EXPECT_EQ(replaced.window_mode, "borderless");

    // A variable that is set counts even when it is empty.
    const auto emptied = read(file, {{"ZR4_ASPECT", ""},
                                     {"ZR4_MODEL_DETAIL", ""},
                                     {"ZR4_BLOOD", ""},
                                     {"ZR4_VSYNC", ""},
                                     {"ZR4_WINDOW_MODE", ""}}).settings;
    EXPECT_EQ(emptied.aspect, "");
    EXPECT_EQ(emptied.model_detail, "");
    EXPECT_EQ(emptied.blood, "");
    EXPECT_EQ(emptied.vsync, "");
    EXPECT_EQ(emptied.window_mode, "");
}

TEST(SettingsSummary, DefaultsLine) {
    // The line lists graphics values first, then display values after the first "; ", then game
    // values after the second.
    EXPECT_EQ(zr4rt::settings_summary_line(read("")),
              "gpu: graphics: internal resolution 2x, upscaler fsr1, sharpening 30%, anti-aliasing smaa, "
              "ambient occlusion on, 100%, bloom on, 100%, anisotropy 16x, LOD bias 0, texture filter default, "
              "shader cache on, aspect auto; frame rate limit 60, vsync on, window windowed; boot waits skipped, "
              "blood more");
}

TEST(SettingsSummary, ChosenValuesAndNotes) {
    const auto r = read(
        "[graphics]\ninternal_scale = 0\nupscaler = \"nis\"\nsharpening = 55.4\naa = \"msaa8\"\nssao = false\n"
        "bloom_strength = 150\nanisotropy = 2.5\nlod_bias = -1.5\ntexture_filter = \"Trilinear\"\n"
        "shader_cache = false\naspect = \"21:9\"\n[display]\nfps_limit = 0\nvsync = \"off\"\nmode = \"fullscreen\"\n"
        "[game]\nskip_boot_waits = false\n[gore]\nblood = \"none\"\n");
    // A scale of 0 prints "match window". Nis and msaa8 share the codes of fsr1 and smaa, so the
    // line adds a not-available note naming those. Ambient occlusion off drops its percentage, and
    // sharpening 55.4 prints 55%.
    EXPECT_EQ(zr4rt::settings_summary_line(r),
              "gpu: graphics: internal resolution match window, upscaler nis (not available: FSR 1), "
              "sharpening 55%, anti-aliasing msaa8 (not available: SMAA), ambient occlusion off, bloom on, 150%, "
              "anisotropy 2.5x, LOD bias -1.5, texture filter Trilinear, shader cache off, aspect 21:9; "
              "frame rate limit 0, vsync off, window fullscreen; boot waits kept, blood none");
}

TEST(SettingsSummary, WholeNumberPartOfTheScaleAndRoundedPercentages) {
    // The scale is cut to its whole part, so 3.9 gives 3x. Percentages are rounded: 99.6 gives
    // 100% and 12.5 gives 13%.
    const auto r = read("[graphics]\ninternal_scale = 3.9\nsharpening = 99.6\nssao_strength = 12.5\n"
                        "bloom = false\n");
    const std::string line = zr4rt::settings_summary_line(r);
    EXPECT_NE(line.find("internal resolution 3x, "), std::string::npos) << line;
    EXPECT_NE(line.find("sharpening 100%, "), std::string::npos) << line;
    EXPECT_NE(line.find("ambient occlusion on, 13%, bloom off, "), std::string::npos) << line;
}

TEST(SettingsPaths, ConfigAndCacheFolders) {
    struct PathCase {
        const char* name;
        Env env;
        const char* settings_file;
        const char* cache;
    };
    // The settings file is XDG_CONFIG_HOME/zr4-native/settings.toml, or else
    // HOME/.config/zr4-native/settings.toml. The cache folder follows the same pattern with
    // XDG_CACHE_HOME and .cache. An empty variable counts as unset, and with no usable HOME both
    // paths start at ".".
    const std::vector<PathCase> cases = {
        {"XDG folders", {{"XDG_CONFIG_HOME", "/x/conf"}, {"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/home/p"}},
         "/x/conf/zr4-native/settings.toml", "/x/cache/zr4-native"},
        {"home folder", {{"HOME", "/home/p"}}, "/home/p/.config/zr4-native/settings.toml",
         "/home/p/.cache/zr4-native"},
        {"empty XDG folders fall back to the home folder",
         {{"XDG_CONFIG_HOME", ""}, {"XDG_CACHE_HOME", ""}, {"HOME", "/home/p"}},
         "/home/p/.config/zr4-native/settings.toml", "/home/p/.cache/zr4-native"},
        {"no home folder", {}, "./.config/zr4-native/settings.toml", "./.cache/zr4-native"},
        // An empty HOME must not put the folders at the file-system root.
        {"empty home folder", {{"HOME", ""}}, "./.config/zr4-native/settings.toml", "./.cache/zr4-native"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zr4rt::settings_file_path(lookup_in(c.env)), c.settings_file);
        EXPECT_EQ(zr4rt::cache_dir_path(lookup_in(c.env)), c.cache);
    }
}

TEST(SettingsEnvOff, ValuesThatCountAsOff) {
    // An unset variable is not an off-switch. Off means a value starting with 0, such as "0x", or
    // exactly "off" or "false". Empty values, other letter cases, leading or trailing blanks and
    // longer words are not off.
    EXPECT_FALSE(zr4rt::is_off_switch_value(nullptr));
    for (const char* off : {"0", "0x", "off", "false"}) EXPECT_TRUE(zr4rt::is_off_switch_value(off)) << off;
    for (const char* on : {"", "1", "no", "Off", "False", "off ", "offf", " 0"}) {
        EXPECT_FALSE(zr4rt::is_off_switch_value(on)) << on;
    }

    // The process-environment form, on names no other code reads.
    ::setenv("ZR4_TEST_SETTINGS_SWITCH", "off", 1);
    // env_off reads the real process environment and keeps the same rule: "off" is off, while an
    // empty or unset variable is not.
    EXPECT_TRUE(zr4rt::env_off("ZR4_TEST_SETTINGS_SWITCH"));
    ::setenv("ZR4_TEST_SETTINGS_SWITCH", "", 1);
    EXPECT_FALSE(zr4rt::env_off("ZR4_TEST_SETTINGS_SWITCH"));
    ::unsetenv("ZR4_TEST_SETTINGS_SWITCH");
    EXPECT_FALSE(zr4rt::env_off("ZR4_TEST_SETTINGS_SWITCH"));
}

}  // namespace
