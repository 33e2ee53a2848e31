// The per-game profile: every failure text and the order in which failures win, the accepted forms of
// values and entries, loading by digest, and the search for the profiles folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "profile.h"

using namespace tarvex;
namespace fs = std::filesystem;

namespace {

const std::string kSha = "0123456789abcdef0123456789abcdef01234567";
const std::string kHeader = "name = \"g\"\nxbe_sha1 = \"" + kSha + "\"\n";

// Returns the error text of a profile that fails to build, checking on the way that the failure is
// of the Invalid kind; a profile that loads yields the marker (loaded), which no expected message
// equals, so the case fails with a readable value.
std::string build_error(const std::string& text) {
    auto built = build_profile(text, "p.toml");
    if (built) return "(loaded)";
    EXPECT_EQ(built.error().kind, ProfileError::Kind::Invalid);
    return built.error().text();
}

// One row of the failure table: a label for the failure output, the TOML text, the expected
// message and how much of it must match.
struct FailureCase {
    const char* label;
    std::string toml;
    std::string message;  // the whole message after "invalid profile p.toml: "
    bool prefix = false;  // mapping errors may go on with where the value stands
};

}  // namespace

TEST(ProfileBuild, EveryFailureTextAndWhichFailureWins) {
    // Within each group the cases follow the builder's order of checks, so cases with two faults
    // show which wins: a missing name beats a missing xbe_sha1 and a bad key; a hle that clashes
    // with a hook is reported as the clash before its own name is checked; 0x0100 sorts before
    // 0x20 as text, so its hook fails first and prints as 0x100; 0x10 and 0x010 are one address,
    // so the same hle on both counts twice; functions are checked before any allow entry.
    const std::vector<FailureCase> cases = {
        // Record mapping.
        {"missing name", "xbe_sha1 = \"" + kSha + "\"\n", "missing field `name`"},
        {"both missing: name reported", "code_sections = []\n", "missing field `name`"},
        {"missing xbe_sha1", "name = \"g\"\n", "missing field `xbe_sha1`"},
        {"name not a string", "name = 5\nxbe_sha1 = \"" + kSha + "\"\n", "invalid type: integer `5`, expected a string", true},
        {"code_sections not an array", kHeader + "code_sections = \".text\"\n",
         "invalid type: string \".text\", expected a sequence", true},
        {"code_sections element not a string", kHeader + "code_sections = [1]\n",
         "invalid type: integer `1`, expected a string", true},
        {"negative extra entry", kHeader + "extra_entries = [-1]\n", "invalid value: integer `-1`, expected u32", true},
        {"string extra entry", kHeader + "extra_entries = [\"0x10\"]\n", "invalid type: string \"0x10\", expected u32", true},
        {"float extra entry", kHeader + "extra_entries = [1.5]\n", "invalid type: floating point `1.5`, expected u32", true},
        {"excluded above 32 bits", kHeader + "exclude_functions = [4294967296]\n",
         "invalid value: integer `4294967296`, expected u32", true},
        {"functions not a table", kHeader + "functions = 5\n", "invalid type: integer `5`, expected a map", true},
        {"function entry a string", kHeader + "[functions]\n\"0x10\" = \"abc\"\n",
         "invalid type: string \"abc\", expected struct RawFunc", true},
        {"function entry a number", kHeader + "[functions]\n\"0x10\" = 7\n",
         "invalid type: integer `7`, expected struct RawFunc", true},
        {"function entry a boolean", kHeader + "[functions]\n\"0x10\" = true\n",
         "invalid type: boolean `true`, expected struct RawFunc", true},
        {"function entry an empty array", kHeader + "[functions]\n\"0x10\" = []\n",
         "invalid length 0, expected struct RawFunc with 6 elements", true},
        {"function entry without name", kHeader + "[functions.0x10]\nhle = \"h\"\n", "missing field `name`", true},
        {"function hle not a string", kHeader + "[functions.0x10]\nname = \"f\"\nhle = 5\n",
         "invalid type: integer `5`, expected a string", true},
        {"function flag not a boolean", kHeader + "[functions.0x10]\nname = \"f\"\ntrace = \"yes\"\n",
         "invalid type: string \"yes\", expected a boolean", true},
        {"function array element of the wrong type", kHeader + "[functions]\n\"0x10\" = [\"f\", 1]\n",
         "invalid type: integer `1`, expected a boolean", true},
        {"allow array of two", kHeader + "allow = [[\"entry_flag_livein\", 5]]\n",
         "invalid length 2, expected struct Allow with 3 elements", true},
        {"allow element a string", kHeader + "allow = [\"x\"]\n", "invalid type: string \"x\", expected struct Allow", true},
        {"allow a table", kHeader + "allow = { check = \"entry_flag_livein\" }\n",
         "invalid type: map, expected a sequence", true},
        {"allow with unknown key", kHeader + "[[allow]]\ncheck = \"entry_flag_livein\"\naddr = 1\nreason = \"r\"\nnote = 1\n",
         "unknown field `note`, expected one of `check`, `addr`, `reason`", true},
        {"allow missing reason", kHeader + "[[allow]]\ncheck = \"entry_flag_livein\"\naddr = 1\n", "missing field `reason`", true},
        {"allow missing addr", kHeader + "[[allow]]\ncheck = \"entry_flag_livein\"\nreason = \"r\"\n", "missing field `addr`", true},
        {"allow addr above 32 bits", kHeader + "[[allow]]\ncheck = \"entry_flag_livein\"\naddr = 4294967296\nreason = \"r\"\n",
         "invalid value: integer `4294967296`, expected u32", true},
        {"mapping before function keys", "[functions.4096]\nname = \"f\"\n", "missing field `name`"},
        // Function keys.
        {"key 0x", kHeader + "[functions.\"0x\"]\nname = \"f\"\n", "bad function address '0x'"},
        {"key 0x+", kHeader + "[functions.\"0x+\"]\nname = \"f\"\n", "bad function address '0x+'"},
        {"key 0x-1", kHeader + "[functions.\"0x-1\"]\nname = \"f\"\n", "bad function address '0x-1'"},
        {"key 0x++1", kHeader + "[functions.\"0x++1\"]\nname = \"f\"\n", "bad function address '0x++1'"},
        {"key 0x1_0", kHeader + "[functions.0x1_0]\nname = \"f\"\n", "bad function address '0x1_0'"},
        {"key 0x1 0", kHeader + "[functions.\"0x1 0\"]\nname = \"f\"\n", "bad function address '0x1 0'"},
        {"decimal key", kHeader + "[functions.4096]\nname = \"f\"\n", "bad function address '4096'"},
        {"key above 32 bits", kHeader + "[functions.0x100000000]\nname = \"f\"\n", "bad function address '0x100000000'"},
        // One function entry, in the order of its checks.
        {"hook not an identifier", kHeader + "[functions.0x10]\nname = \"f\"\nhook = \"9a\"\n",
         "hook name '9a' of 0x10 is not an identifier"},
        {"hook and hle", kHeader + "[functions.0x10]\nname = \"f\"\nhook = \"a\"\nhle = \"b\"\n", "0x10 has both hle and hook"},
        {"hook and a bad hle", kHeader + "[functions.0x10]\nname = \"f\"\nhook = \"a\"\nhle = \"b-\"\n",
         "0x10 has both hle and hook"},
        {"hook_exit not an identifier", kHeader + "[functions.0x10]\nname = \"f\"\nhook_exit = \"a-b\"\n",
         "hook_exit name 'a-b' of 0x10 is not an identifier"},
        {"hook_exit and hle", kHeader + "[functions.0x10]\nname = \"f\"\nhook_exit = \"a\"\nhle = \"b\"\n",
         "0x10 has both hle and hook_exit"},
        {"empty hle", kHeader + "[functions.0x11000]\nname = \"f\"\nhle = \"\"\n", "hle name '' of 0x11000 is not an identifier"},
        {"non-ASCII hle", kHeader + "[functions.0x10]\nname = \"f\"\nhle = \"caf\xC3\xA9\"\n",
         "hle name 'caf\xC3\xA9' of 0x10 is not an identifier"},
        {"hle used twice", kHeader + "[functions.0x10]\nname = \"f\"\nhle = \"h\"\n[functions.0x20]\nname = \"g\"\nhle = \"h\"\n",
         "hle name 'h' is used twice"},
        {"hle twice on one address written twice", kHeader + "[functions.0x10]\nname = \"f\"\nhle = \"h\"\n[functions.0x010]\nname = \"g\"\nhle = \"h\"\n",
         "hle name 'h' is used twice"},
        {"hle on an excluded address", kHeader + "exclude_functions = [0x11000]\n[functions.0x11000]\nname = \"f\"\nhle = \"h\"\n",
         "0x11000 is both hle and excluded"},
        {"key order, not address order", kHeader + "[functions.0x20]\nname = \"f\"\nhook = \"x-\"\n[functions.0x0100]\nname = \"g\"\nhook = \"y-\"\n",
         "hook name 'y-' of 0x100 is not an identifier"},
        // Allow entries.
        {"unknown check", kHeader + "[[allow]]\ncheck = \"Entry_flag_livein\"\naddr = 1\nreason = \"r\"\n",
         "[[allow]] names unknown check 'Entry_flag_livein'"},
        {"blank reason", kHeader + "[[allow]]\ncheck = \"fallthrough_splits\"\naddr = 0\nreason = \"  \"\n",
         "[[allow]] fallthrough_splits 0x0 has no reason"},
        {"reason of Unicode spaces", kHeader + "[[allow]]\ncheck = \"calls_flags_live_after\"\naddr = 0x11000\nreason = \"\\u00a0\\u3000\\t\"\n",
         "[[allow]] calls_flags_live_after 0x11000 has no reason"},
        {"check name before reason", kHeader + "allow = [[\"nope\", 1, \"\"]]\n", "[[allow]] names unknown check 'nope'"},
        {"allow entries in file order", kHeader + "allow = [[\"int3_terminated_after_int2d\", 2, \" \"], [\"nope\", 1, \"r\"]]\n",
         "[[allow]] int3_terminated_after_int2d 0x2 has no reason"},
        {"function before allow", kHeader + "[[allow]]\ncheck = \"nope\"\naddr = 1\nreason = \"r\"\n[functions.0x10]\nname = \"f\"\nhle = \"\"\n",
         "hle name '' of 0x10 is not an identifier"},
    };
    // A prefix case compares only the first expected.size() characters of the error and ignores
    // the rest; any other case must match the whole text, and the label names the failing row.
    for (const FailureCase& c : cases) {
        const std::string expected = "invalid profile p.toml: " + c.message;
        const std::string got = build_error(c.toml);
        if (c.prefix) {
            EXPECT_EQ(got.substr(0, expected.size()), expected) << c.label;
        } else {
            EXPECT_EQ(got, expected) << c.label;
        }
    }
}

// A TOML syntax error is also Invalid; rfind at position 0 tests only whether the text starts with
// the prefix, and the size check requires some parser message after it.
TEST(ProfileBuild, TomlSyntaxErrorIsInvalid) {
    const std::string got = build_error(kHeader + "name = \n");
    EXPECT_EQ(got.rfind("invalid profile p.toml: ", 0), 0u) << got;
    EXPECT_GT(got.size(), std::string("invalid profile p.toml: ").size());
}

// A damaged profile with a very long dotted key or table header is an invalid profile, not a stack
// overflow in the TOML reader.
TEST(ProfileBuild, VeryLongDottedKeysAreInvalid) {
    // The chain has 100001 segments; it is used once as a dotted key and once as a table header,
    // and each must give the invalid-profile prefix.
    std::string chain = "a";
    for (int i = 0; i < 100000; ++i) chain += ".a";
    for (const std::string& text : {kHeader + chain + " = 1\n", kHeader + "[" + chain + "]\n"}) {
        const std::string got = build_error(text);
        EXPECT_EQ(got.rfind("invalid profile p.toml: ", 0), 0u) << got;
    }
}

TEST(ProfileBuild, AcceptedFormsAndValues) {
    // Every accepted form in one file: unknown keys at the top level and inside a function are
    // ignored, and 0x8001_0000, 0o17 and 0b101 read as 0x80010000, 15 and 5.
    const std::string text =
        "\xEF\xBB\xBF"  // a byte-order mark is skipped
        "name = \"Zr4 Game\"\n"
        "xbe_sha1 = \"0123456789ABCDEF0123456789ABCDEF01234567\"\n"
        "code_sections = [\".text\", \"CODE\", \".text\"]\n"
        "extra_entries = [0x8001_0000, 0o17, 0b101, 4294967295, 7, 7]\n"
        "exclude_functions = [0x20]\n"
        "future_key = { anything = [1, \"x\"] }\n"
        "[functions]\n"
        "\"0X1f\" = { name = \"first\" }\n"
        "\"0x+1F\" = { name = \"second\" }\n"
        "\"0x00000000001f\" = { name = \"third\", trace = true }\n"
        "\"0x40\" = [\"solo\"]\n"
        "\"0x41\" = [\"full\", true, \"handler_a\", true]\n"
        "[functions.0x20]\n"
        "name = \"\xC3\xA9 any name\"\n"
        "hook = \"on_enter\"\n"
        "hook_exit = \"on_enter\"\n"
        "flags_live_out = true\n"
        "unknown = 3\n"
        "[functions.0x10]\nname = \"ten\"\n"
        "[functions.0x010]\nname = \"ten again\"\n"
        "[[allow]]\ncheck = \"fallthrough_splits\"\naddr = 0x11000\nreason = \"known\"\n"
        "[[allow]]\ncheck = \"entry_flag_livein\"\naddr = 0\nreason = \"x\"\n";
    auto built = build_profile(text, "p.toml");
    ASSERT_TRUE(built) << built.error().text();
    const Profile& p = *built;
    EXPECT_EQ(p.name, "Zr4 Game");
    // The upper-case digest in the file is stored in lower case, so it equals kSha.
    EXPECT_EQ(p.xbe_sha1, kSha);
    // Duplicates in code_sections and extra_entries are kept, in file order.
    EXPECT_EQ(p.code_sections, (std::vector<std::string>{".text", "CODE", ".text"}));
    EXPECT_EQ(p.extra_entries, (std::vector<uint32_t>{0x80010000u, 15, 5, 0xFFFFFFFFu, 7, 7}));
    EXPECT_EQ(p.exclude_functions, (std::vector<uint32_t>{0x20}));
    // Seven function keys name five addresses: 0X1f, 0x+1F and 0x00000000001f are all 0x1F, and
    // 0x10 and 0x010 are both 0x10.
    ASSERT_EQ(p.functions.size(), 5u);
    // As text, X sorts before x and + before 0, so 0x00000000001f is last of the three; for 0x10
    // the key 0x10 sorts after 0x010, so ten wins.
    EXPECT_EQ(p.functions.at(0x1F).name, "third");  // the key that sorts last wins
    EXPECT_TRUE(p.functions.at(0x1F).trace);
    EXPECT_EQ(p.functions.at(0x10).name, "ten");
    // The array form needs only the name; every later field left out takes its default, so no
    // hook, hle or flag is set.
    const FuncSpec& solo = p.functions.at(0x40);
    EXPECT_EQ(solo.name, "solo");
    EXPECT_FALSE(solo.hle || solo.hook || solo.hook_exit || solo.trace || solo.flags_live_out);
    // With four elements, the booleans at positions 1 and 3 turn on both flags and position 2
    // gives the hle, while the hook fields past the end stay unset.
    const FuncSpec& full = p.functions.at(0x41);
    EXPECT_TRUE(full.flags_live_out && full.trace);
    EXPECT_EQ(full.hle, "handler_a");
    EXPECT_FALSE(full.hook || full.hook_exit);
    const FuncSpec& hooked = p.functions.at(0x20);  // hooks on an excluded address are fine
    EXPECT_EQ(hooked.name, "\xC3\xA9 any name");
    EXPECT_EQ(hooked.hook, "on_enter");
    // hook and hook_exit may carry the same name; only hle is checked against each of them.
    EXPECT_EQ(hooked.hook_exit, "on_enter");
    EXPECT_FALSE(hooked.hle);
    EXPECT_TRUE(hooked.flags_live_out);
    ASSERT_EQ(p.allow.size(), 2u);
    EXPECT_EQ(p.allow[0].check, "fallthrough_splits");
    // allow entries keep file order, and address 0 is accepted.
    EXPECT_EQ(p.allow[0].addr, 0x11000u);
    EXPECT_EQ(p.allow[1].check, "entry_flag_livein");

    // Array positions 2 and 4 are hle and hook; elements after the sixth are ignored, whatever their type.
    EXPECT_EQ(build_error(kHeader + "[functions]\n\"0x41\" = [\"full\", false, \"h\", false, \"in\", \"out\", 42]\n"),
              "invalid profile p.toml: 0x41 has both hle and hook");
}

// Accepted are names that start with a letter or underscore and go on with letters, digits or
// underscores; rejected are empty text, a leading digit, a hyphen, space or dot, and any non-ASCII
// byte.
TEST(ProfileBuild, IdentifierRule) {
    for (const char* good : {"a", "_", "_a9", "Zr4_handler"}) EXPECT_TRUE(is_identifier(good)) << good;
    for (const char* bad : {"", "9a", "a-b", "a b", "caf\xC3\xA9", "\xC3\xA9", "a.b"}) EXPECT_FALSE(is_identifier(bad)) << bad;
}

class ProfileFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name carries the process id and the test name so concurrent runs and separate
        // tests do not share it; remove_all first clears anything left by an earlier run with the
        // same name.
        dir_ = fs::temp_directory_path() / ("zr4-profile-test-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Files are written in binary mode so the bytes under test, such as a Latin-1 byte, reach disk
    // with no newline translation.
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
    fs::path dir_;
};

TEST_F(ProfileFiles, LoadByDigest) {
    // No file, or no folder: no profile.
    auto none = load_profile(kSha, dir_.string());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto no_dir = load_profile(kSha, (dir_ / "missing").string());
    ASSERT_TRUE(no_dir);
    EXPECT_FALSE(*no_dir);

    // Upper-case xbe_sha1 in the file, upper-case digest from the caller: both compared in lower case.
    std::string upper = kSha;
    // The caller's digest is upper-cased too; the loader still finds the lower-case file name
    // kSha.toml, and the profile keeps the digest in lower case.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    write(kSha + ".toml", "name = \"g\"\nxbe_sha1 = \"" + upper + "\"\n");
    auto loaded = load_profile(upper, dir_.string());
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ((*loaded)->xbe_sha1, kSha);
}

TEST_F(ProfileFiles, DigestMismatchComesLast) {
    const std::string other = "ffffffffffffffffffffffffffffffffffffffff";
    const std::string path = (dir_ / (kSha + ".toml")).string();
    write(kSha + ".toml", "name = \"g\"\nxbe_sha1 = \"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\"\n");
    // The file's digest differs from its name; the message quotes the file's digest in lower case
    // and uses the full path built from the folder and name.
    auto mismatch = load_profile(kSha, dir_.string());
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().text(), "invalid profile " + path + ": xbe_sha1 '" + other + "' does not match file name");

    // This file has both a bad function key and the mismatch; the key is reported, because the
    // name comparison runs only after the whole profile builds.
    write(kSha + ".toml", "name = \"g\"\nxbe_sha1 = \"" + other + "\"\n[functions.0x]\nname = \"f\"\n");
    auto earlier = load_profile(kSha, dir_.string());
    ASSERT_FALSE(earlier);
    EXPECT_EQ(earlier.error().text(), "invalid profile " + path + ": bad function address '0x'");
}

TEST_F(ProfileFiles, UnreadableFiles) {
    const std::string path = (dir_ / (kSha + ".toml")).string();
    // Bytes that are not valid UTF-8 make the file unreadable, a CannotRead error, even though the
    // stray byte sits in a comment.
    write(kSha + ".toml", kHeader + "# caf\xE9\n");  // Latin-1, not UTF-8
    auto latin1 = load_profile(kSha, dir_.string());
    ASSERT_FALSE(latin1);
    EXPECT_EQ(latin1.error().kind, ProfileError::Kind::CannotRead);
    EXPECT_EQ(latin1.error().text(), "cannot read profile " + path + ": stream did not contain valid UTF-8");

    fs::remove(path);
    // A folder at the profile's path also gives CannotRead, with the system's error text after the
    // path.
    fs::create_directory(path);
    auto folder = load_profile(kSha, dir_.string());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), "cannot read profile " + path + ": Is a directory");
}

TEST_F(ProfileFiles, DigestThatIsNotHexOpensNoFile) {
    // Both files exist and hold broken TOML, so reading either would fail; a successful empty
    // result shows that an empty or non-hex digest is not turned into a file name.
    write(".toml", "broken =");
    write("xyz.toml", "broken =");
    for (const char* digest : {"", "xyz"}) {
        auto result = load_profile(digest, dir_.string());
        ASSERT_TRUE(result) << digest;
        EXPECT_FALSE(*result) << digest;
    }
}

TEST_F(ProfileFiles, SearchOrder) {
    // ZR4_PROFILES, when set and non-empty, is returned as given without checking that the folder
    // exists; setenv's last argument 1 overwrites earlier values.
    ASSERT_EQ(setenv("ZR4_PROFILES", dir_.c_str(), 1), 0);
    EXPECT_EQ(find_profiles_dir(), dir_.string());  // used as given, existing or not
    ASSERT_EQ(setenv("ZR4_PROFILES", "/no/such/folder", 1), 0);
    EXPECT_EQ(find_profiles_dir(), "/no/such/folder");

    // Empty: the bare file name, in the working directory.
    ASSERT_EQ(setenv("ZR4_PROFILES", "", 1), 0);
    // An empty ZR4_PROFILES yields an empty folder, so load_profile opens the bare file name
    // relative to the working directory.
    EXPECT_EQ(find_profiles_dir(), "");
    write(kSha + ".toml", kHeader);
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    auto here = load_profile(kSha, find_profiles_dir());
    // The working directory is restored before any assertion can end the test early, so a failure
    // here does not leave later tests in the temporary folder.
    fs::current_path(before);
    ASSERT_TRUE(here) << here.error().text();
    EXPECT_TRUE(*here);

    // Unset: this test program has no share/zr4-native/profiles beside it, so the repository's folder.
    ASSERT_EQ(unsetenv("ZR4_PROFILES"), 0);
    // Comparing as fs::path rather than as strings checks the two folders element by element.
    EXPECT_EQ(fs::path(find_profiles_dir()), fs::path(ZR4_REPO_PROFILES_DIR));
}
