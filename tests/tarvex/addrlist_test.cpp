// Address-list files: every accepted and refused line form, line ends, Unicode white space, and the
// whole-file failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "addrlist.h"
#include "driver.h"

using namespace tarvex;
namespace fs = std::filesystem;

namespace {

// One row of the table. addresses is compared only when error is empty; a failing read is checked
// by its message alone.
struct ListCase {
    const char* label;
    std::string text;
    std::vector<uint32_t> addresses;
    std::string error;  // non-empty: the read fails with this text
};

// Each call gets a fresh file name built from the process id and a counter, so successive cases
// and concurrent test processes never share a file. The caller removes the file afterwards.
fs::path write_temp(const std::string& text) {
    static int counter = 0;
    const fs::path path = fs::temp_directory_path() /
                          ("zr4-addrlist-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".txt");
    // Binary mode writes the text byte for byte, so the CRLF rows and the raw non-ASCII bytes
    // reach the reader unchanged.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

}  // namespace

TEST(AddressList, LinesOfEveryForm) {
    const std::vector<ListCase> cases = {
        {"empty file", "", {}, ""},
        {"comments and blank lines", "# header\n\n   \n\t# indented comment\n", {}, ""},
        {"prefixes and sign", "0x80012345\n80012345\n0X80012345\n+80012345\n0x+80012345\n",
         {0x80012345, 0x80012345, 0x80012345, 0x80012345, 0x80012345}, ""},
        {"comment after the number", "  0x1A2b # note\n", {0x1A2B}, ""},
        {"leading zeros", "000000001A\n0x00000000000000ff\n", {0x1A, 0xFF}, ""},
        {"top of the range", "ffffffff\n0\n", {0xFFFFFFFF, 0}, ""},
        {"duplicates stay", "10\n10\n", {0x10, 0x10}, ""},
        {"CRLF line ends", "0x10\r\n# c\r\n\r\n0x20\r\n", {0x10, 0x20}, ""},
        {"last line without newline", "0x10\n0x20", {0x10, 0x20}, ""},
        {"runtime's hints.txt form", "0x0001f00c\n0x00011000\n", {0x1F00C, 0x11000}, ""},
        {"non-breaking and other Unicode spaces", "\xC2\xA0" "0x10\xC2\xA0\n\xE3\x80\x80" "20\xE2\x80\x83\n\xC2\x85" "30\n",
         {0x10, 0x20, 0x30}, ""},
        {"0x alone", "0x\n", {}, "bad hint address '0x'"},
        {"negative", "-1\n", {}, "bad hint address '-1'"},
        {"sign before prefix", "+0x10\n", {}, "bad hint address '+0x10'"},
        {"above 32 bits", "100000000\n", {}, "bad hint address '100000000'"},
        {"lone plus", "  +  # x\n", {}, "bad hint address '+'"},
        {"two signs", "++10\n", {}, "bad hint address '++10'"},
        {"inner blank", "0x10 20\n", {}, "bad hint address '0x10 20'"},
        {"underscore", "0x8001_0000\n", {}, "bad hint address '0x8001_0000'"},
        {"trimmed text reported, prefix kept", "\xC2\xA0 0xZZ \t\n", {}, "bad hint address '0xZZ'"},
        {"first bad line wins, nothing used", "0x10\nnope\nworse\n", {}, "bad hint address 'nope'"},
        {"non-ASCII digit", "\xEF\xBC\x91\n", {}, "bad hint address '\xEF\xBC\x91'"},
    };
    for (const ListCase& c : cases) {
        const fs::path path = write_temp(c.text);
        auto result = read_address_list(path.string());
        // The file is removed before the assertions, because an ASSERT failure returns from the
        // test and would otherwise leave it behind.
        fs::remove(path);
        if (c.error.empty()) {
            // ASSERT ends the whole test at the first failing row; the label says which row it
            // was.
            ASSERT_TRUE(result) << c.label << ": " << result.error();
            EXPECT_EQ(*result, c.addresses) << c.label;
        } else {
            ASSERT_FALSE(result) << c.label;
            EXPECT_EQ(result.error(), c.error) << c.label;
        }
    }
}

TEST(AddressList, FileFailures) {
    // No path means no list was asked for: the read succeeds and yields an empty vector.
    auto none = read_address_list(std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    const std::string missing = (fs::temp_directory_path() / "zr4-no-such-hints.txt").string();
    auto absent = read_address_list(missing);
    ASSERT_FALSE(absent);
    // Failures to open are reported as the path, a colon and the system's error text.
    EXPECT_EQ(absent.error(), missing + ": No such file or directory");

    // A byte that is not valid UTF-8 fails the whole file, even inside a comment and after a valid
    // first line.
    const fs::path latin1 = write_temp("0x10\n# caf\xE9\n");
    auto invalid = read_address_list(latin1.string());
    fs::remove(latin1);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), latin1.string() + ": stream did not contain valid UTF-8");

    // Passing the temp directory itself checks that a directory is refused with the system's text
    // rather than being read as an empty list.
    auto folder = read_address_list(fs::temp_directory_path().string());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), fs::temp_directory_path().string() + ": Is a directory");
}

TEST(Utf8Text, ValidationAndTrimming) {
    // Each string here must be refused on its own; "\xC3" checks a sequence cut off at the end of
    // the text.
    for (const char* bad : {"\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "a\xFF"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
    EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
    // Only the ends are trimmed: the white space between a and b stays.
    EXPECT_EQ(trim_unicode_space("\xE2\x80\xA8 a\xC2\xA0" "b \xE3\x80\x80"), "a\xC2\xA0" "b");
    // A string made only of white space trims to empty.
    EXPECT_EQ(trim_unicode_space("\xC2\xA0\t"), "");
    // U+200B (zero width space) has no White_Space property.
    EXPECT_EQ(trim_unicode_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
}

// Listed addresses that already have an entry only gain trace, keeping name and hle. An unknown
// address gets a new entry named "f_" plus eight lowercase hex digits, so 0x1F00C becomes
// "f_0001f00c". Addresses that repeat in the list add no further entries, which leaves the size at
// 2.
TEST(TraceList, MarksListedFunctionsAndAddsOthers) {
    Profile profile;
    profile.functions[0x11000].name = "known";
    profile.functions[0x11000].hle = "handler";
    apply_trace_list(profile, {0x11000, 0x0001F00C, 0x11000, 0x0001F00C});
    ASSERT_EQ(profile.functions.size(), 2u);
    EXPECT_EQ(profile.functions.at(0x11000).name, "known");
    EXPECT_EQ(profile.functions.at(0x11000).hle, "handler");
    EXPECT_TRUE(profile.functions.at(0x11000).trace);
    const FuncSpec& added = profile.functions.at(0x1F00C);
    EXPECT_EQ(added.name, "f_0001f00c");
    EXPECT_TRUE(added.trace);
    // The added entry carries nothing except the trace mark.
    EXPECT_FALSE(added.hle || added.hook || added.hook_exit || added.flags_live_out);
}
