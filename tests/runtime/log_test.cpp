/*
 * Tests the runtime log and the fatal stop built on it. Lines passed to log reach a file only
 * between log_open and log_close, and each carries a stamp that starts near zero. Lines are cut to
 * 2047 characters, and lines from many threads are written whole. A failed open keeps the earlier
 * file. fatal is run in child processes to check its exit code, its single line on stderr and in
 * the log, and that it skips exit handlers. The config record's data folder is checked against
 * XDG_DATA_HOME and HOME.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "test_files.hpp"
#include "zr4rt/config.hpp"
#include "zr4rt/log.hpp"

using zr4test::read_lines;
using zr4test::read_text;
using zr4test::ScratchDir;

namespace {

// "[%9.3f] text": a stamp of nine characters, a blank, the text.
const std::regex kLine(R"(\[ *\d+\.\d{3}\] (.*))");

// Returns the text after the stamp, or a marked copy of a line that lacks the expected shape.
// Checking the size before reading line[10] keeps the index in range, and requiring the bracket
// there fixes the stamp at nine characters, e.g. "[    1.234] boot" gives "boot".
std::string text_of(const std::string& line) {
    std::smatch m;
    if (line.size() < 12 || line[10] != ']' || !std::regex_match(line, m, kLine)) return "<malformed: " + line + ">";
    return m[1];
}

// Reads the nine stamp characters between the brackets as seconds; stod skips the leading blanks.
double stamp_of(const std::string& line) { return std::stod(line.substr(1, 9)); }

class LogTest : public ::testing::Test {
protected:
    // Closing after every test stops a log a test left open from taking lines written by the next
    // test.
    void TearDown() override { zr4rt::log_close(); }
    ScratchDir dir;
};

TEST_F(LogTest, LinesBeforeAnyOpenAndAfterCloseAreDropped) {
    // No file is open yet, so this line must not appear in the file opened next.
    zr4rt::log("dropped before open %d", 1);
    std::string error;
    ASSERT_TRUE(zr4rt::log_open(dir / "run.log", error)) << error;
    zr4rt::log("kept %s", "line");
    zr4rt::log_close();
    zr4rt::log("dropped after close");
    auto lines = read_lines(dir / "run.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(text_of(lines[0]), "kept line");
}

TEST_F(LogTest, OpenCreatesMissingFoldersAndStampsFromZero) {
    std::string path = dir / "a/b/c/run.log";
    std::string error;
    ASSERT_TRUE(zr4rt::log_open(path, error)) << error;
    zr4rt::log("boot: first");
    auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(text_of(lines[0]), "boot: first");
    // A stamp this small and not negative shows a time counted from about the open, not the wall
    // clock.
    EXPECT_LT(stamp_of(lines[0]), 5.0);
    EXPECT_GE(stamp_of(lines[0]), 0.0);
}

TEST_F(LogTest, SecondOpenMovesLinesToTheNewFile) {
    std::string error;
    ASSERT_TRUE(zr4rt::log_open(dir / "one.log", error)) << error;
    zr4rt::log("to one");
    ASSERT_TRUE(zr4rt::log_open(dir / "two.log", error)) << error;
    zr4rt::log("to two");
    // The first file still holds the line written before the switch, so reopening leaves the old
    // file's content in place.
    EXPECT_EQ(read_lines(dir / "one.log").size(), 1u);
    auto two = read_lines(dir / "two.log");
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(text_of(two[0]), "to two");
}

TEST_F(LogTest, FailedOpenKeepsTheEarlierLog) {
    std::string error;
    ASSERT_TRUE(zr4rt::log_open(dir / "kept.log", error)) << error;
    zr4test::write_text(dir / "plainfile", "x");

    // A parent that is a file cannot be created as a folder.
    EXPECT_FALSE(zr4rt::log_open(dir / "plainfile/run.log", error));
    // The message names the parent that could not be made a folder, followed by the system's
    // reason.
    EXPECT_EQ(error.rfind("cannot create " + (dir / "plainfile") + ": ", 0), 0u) << error;
    // A folder cannot be opened as the log file.
    EXPECT_FALSE(zr4rt::log_open(dir.path().string(), error));
    // Opening a folder as the log gives an exact message whose tail is the system's text for that
    // error.
    EXPECT_EQ(error, "cannot open log " + dir.path().string() + ": Is a directory");

    // After both failed opens, lines still go to the file that was open before them.
    zr4rt::log("still here");
    auto lines = read_lines(dir / "kept.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(text_of(lines[0]), "still here");
}

TEST_F(LogTest, LongLinesAreCutTo2047Characters) {
    std::string error;
    ASSERT_TRUE(zr4rt::log_open(dir / "run.log", error)) << error;
    std::string long_text(3000, 'x');
    // A repeating alphabet makes a cut at the wrong place show up as wrong letters, not just as a
    // wrong length.
    for (size_t i = 0; i < long_text.size(); ++i) long_text[i] = char('a' + i % 26);
    zr4rt::log("%s", long_text.c_str());
    auto lines = read_lines(dir / "run.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(text_of(lines[0]), long_text.substr(0, 2047));
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleave) {
    std::string error;
    ASSERT_TRUE(zr4rt::log_open(dir / "run.log", error)) << error;
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Each line ends with 100 copies of a letter unique to its thread, so a line mixing
            // two threads fails either the parse or the tail check.
            for (int i = 0; i < kLines; ++i) zr4rt::log("thread %d line %d %s", t, i, std::string(100, 'a' + t).c_str());
        });
    for (auto& th : threads) th.join();
    auto lines = read_lines(dir / "run.log");
    // An exact count of 2400 shows that no line was lost and none was split into extra lines.
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
        int t = -1, i = -1;
        std::string text = text_of(line);
        ASSERT_EQ(std::sscanf(text.c_str(), "thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        // next[t] counts the lines seen from thread t; lines of different threads may alternate,
        // but each thread's numbers must come out 0, 1, 2, ....
        EXPECT_EQ(i, next[t]++) << "lines of one thread stay in order";
        EXPECT_EQ(text.substr(text.size() - 100), std::string(100, 'a' + t));
    }
}

// The fatal context function returns text that fatal appends to its message; an empty string
// appends nothing.
std::string kernel_call_context() { return " in kernel call NtClose"; }
std::string empty_context() { return ""; }

TEST(FatalTest, EndsWithItsCodeAndWritesStderrAndLog) {
    ScratchDir dir;
    std::string log_path = dir / "fatal.log";
    // The block runs in a child process, and _exit(99) turns a failed open into an exit code the
    // test does not expect.
    EXPECT_EXIT(
        {
            std::string error;
            if (!zr4rt::log_open(log_path, error)) _exit(99);
            zr4rt::set_fatal_context(kernel_call_context);
            zr4rt::fatal(71, "indirect miss at 0x00012345");
        },
        ::testing::ExitedWithCode(71), "^zr4-run: fatal: indirect miss at 0x00012345 in kernel call NtClose\n$");
    // The parent reads the file the child wrote; the log line holds the message with its context
    // but without the "zr4-run: fatal: " prefix that stderr has.
    auto lines = read_lines(log_path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(text_of(lines[0]), "indirect miss at 0x00012345 in kernel call NtClose");
}

TEST(FatalTest, EmptyContextAndNoLogLeaveTheMessageAlone) {
    EXPECT_EXIT(
        {
            zr4rt::set_fatal_context(empty_context);
            zr4rt::fatal(74, "thread: out of host threads");
        },
        ::testing::ExitedWithCode(74), "^zr4-run: fatal: thread: out of host threads\n$");
    // This child has no context function set and no log open, so only the plain message is
    // printed.
    EXPECT_EXIT(zr4rt::fatal(70, "plain"), ::testing::ExitedWithCode(70), "^zr4-run: fatal: plain\n$");
}

// Static destructors must not run on a fatal stop: runtime threads still use what they would free.
struct Witness {
    // Prints to stderr if it runs, which the anchored pattern below would reject.
    ~Witness() { std::fputs("destructor ran\n", stderr); }
};

TEST(FatalTest, RunsNoExitHandlersOrDestructors) {
    // The pattern is anchored at both ends, so any output from the atexit handler or the static
    // destructor makes the test fail.
    EXPECT_EXIT(
        {
            static Witness witness;
            (void)witness;
            std::atexit([] { std::fputs("atexit ran\n", stderr); });
            zr4rt::fatal(72, "bad registration");
        },
        ::testing::ExitedWithCode(72), "^zr4-run: fatal: bad registration\n$");
}

struct EnvCase {
    const char* xdg;   // null: unset
    const char* home;  // null: unset
    const char* expected;
};

TEST(ConfigTest, DataDirFollowsTheEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing has built the record yet
    // XDG_DATA_HOME is used as given when not empty; when it is empty or unset, HOME/.local/share
    // is used; and when HOME is also empty or unset, "." is used in place of HOME.
    const EnvCase cases[] = {
        {"/x/data", "/home/u", "/x/data/zr4-native"},
        {"", "/home/u", "/home/u/.local/share/zr4-native"},
        {nullptr, "/home/u", "/home/u/.local/share/zr4-native"},
        {"", nullptr, "./.local/share/zr4-native"},
        {nullptr, "", "./.local/share/zr4-native"},
    };
    for (const EnvCase& c : cases) {
        // The record is built once per process, so each case runs in a child of its own.
        EXPECT_EXIT(
            {
                c.xdg ? setenv("XDG_DATA_HOME", c.xdg, 1) : unsetenv("XDG_DATA_HOME");
                c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
                const zr4rt::Config& config = zr4rt::config();
                bool ok = config.data_dir == c.expected && config.quantum_us == 2000 &&
                          !config.stop_at_display_mode && !config.dump_textures;
                if (!ok) std::fprintf(stderr, "got %s\n", config.data_dir.c_str());
                _exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << "XDG_DATA_HOME=" << (c.xdg ? c.xdg : "(unset)") << " HOME=" << (c.home ? c.home : "(unset)");
    }
}

}  // namespace
