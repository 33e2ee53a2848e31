// Run-time library exports through the kernel dispatcher with their records in guest memory: counted
// strings and conversions (allocating from the kernel pool), comparisons, the status table and the
// calendar conversions, the latter checked against Python's datetime.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zr4rt/log.hpp"
#include "zr4test/child.hpp"
#include "zr4test/kernel_world.hpp"

using namespace kworld;

namespace {

// Statuses these conversions are expected to return. kInvalidParameter, used below, comes from the
// included kernel_world header.
constexpr uint32_t kBufferOverflow = 0x80000005u, kNoMemory = 0xC0000017u;

// Each test runs after a fresh init_runtime. host calls kernel exports by name and returns their
// result as a 32-bit value.
struct Rtl : ::testing::Test {
    void SetUp() override { init_runtime(); }
    HostCaller host;
};

// Builds a counted-string record in guest memory (16-bit length at offset 0, 16-bit maximum at 2,
// 32-bit buffer address at 4) and returns its guest address, which the exports take as the string
// argument.
uint32_t counted(uint16_t length, uint16_t maximum, uint32_t buffer) {
    const uint32_t at = galloc(8);
    M16(at) = length;
    M16(at + 2) = maximum;
    M32(at + 4) = buffer;
    return at;
}

// Copies the text into a guest block 16 bytes larger than it. The copy adds no terminator, so
// callers that need a NUL put it in the text themselves.
uint32_t bytes(const std::string& text) {
    const uint32_t at = galloc(uint32_t(text.size()) + 16);
    std::memcpy(zr4_mem + at, text.data(), text.size());
    return at;
}

// Each case gives the source pointer and the length and maximum the call must store. For the
// 70001-byte text the length is capped at 65534 and the maximum at 65535. An embedded NUL ends the
// count at 3, with maximum 4. A null source gives 0, 0.
TEST_F(Rtl, InitAnsiStringCountsToTheTerminatorCappedAt65534) {
    std::string big(70000, 'x');
    const uint32_t long_text = bytes(big + std::string(1, '\0'));
    // The one record is reused for every case and seeded with 0xAA bytes, so a field the call
    // failed to write would show.
    const uint32_t s = counted(0xAAAA, 0xAAAA, 0xAAAAAAAA);
    struct {
        uint32_t source;
        uint16_t length, maximum;
    } cases[] = {{long_text, 65534, 65535}, {bytes(std::string("abc\0def", 8)), 3, 4}, {bytes(std::string(1, '\0')), 0, 1}, {0, 0, 0}};
    // The buffer field must be the source pointer itself; the text is not copied.
    for (const auto& c : cases) {
        EXPECT_EQ(host.call("RtlInitAnsiString", {s, c.source}), 0u);
        EXPECT_EQ(M16(s), c.length);
        EXPECT_EQ(M16(s + 2), c.maximum);
        EXPECT_EQ(M32(s + 4), c.source);
    }
}

TEST_F(Rtl, AnsiToUnicodeWidensWithOrWithoutAPoolBuffer) {
    // Three bytes, the middle one above 0x7F, to show that widening zero-extends rather than
    // sign-extends.
    const uint32_t abc = counted(3, 4, bytes("a\xE9z"));
    // With allocation: a pool block the game can give back, terminated.
    const uint32_t dest = counted(0, 0, 0);
    // With allocation the length is 3 units × 2 = 6 bytes, the maximum 8 (2 more for the
    // terminator), and the pool must report a 16-byte block.
    ASSERT_EQ(host.call("RtlAnsiStringToUnicodeString", {dest, abc, 0x101}), 0u) << "only the flag's low byte counts";
    EXPECT_EQ(M16(dest), 6);
    EXPECT_EQ(M16(dest + 2), 8);
    const uint32_t block = M32(dest + 4);
    EXPECT_EQ(host.call("ExQueryPoolBlockSize", {block}), 16u);
    EXPECT_EQ(M16(block), 'a');
    EXPECT_EQ(M16(block + 2), 0xE9) << "bytes are zero-extended";
    EXPECT_EQ(M16(block + 4), 'z');
    EXPECT_EQ(M16(block + 6), 0);
    host.call("ExFreePool", {block});

    // Into the caller's buffer: exactly 6 bytes gives no terminator; 4 bytes is too small.
    const uint32_t buffer = galloc(16);
    // The 0xEE fill tells the bytes the call wrote from those it left alone.
    std::memset(zr4_mem + buffer, 0xEE, 16);
    // A maximum of 6 fits the three units exactly, so the call succeeds but leaves the terminator
    // out.
    const uint32_t six = counted(0, 6, buffer);
    ASSERT_EQ(host.call("RtlAnsiStringToUnicodeString", {six, abc, 0x100}), 0u);
    EXPECT_EQ(M16(six), 6);
    EXPECT_EQ(M32(six + 4), buffer);
    EXPECT_EQ(M16(buffer + 4), 'z');
    EXPECT_EQ(M16(buffer + 6), 0xEEEE) << "no room for a terminator";
    // A maximum of 4 is below the 6 bytes needed. Flag 0 means no allocation, so the call refuses
    // and sets the length to 0.
    const uint32_t four = counted(0, 4, buffer);
    EXPECT_EQ(host.call("RtlAnsiStringToUnicodeString", {four, abc, 0}), kBufferOverflow);
    EXPECT_EQ(M16(four), 0);

    // 0x7FFF bytes widen to 0xFFFE bytes. The terminator would make the maximum 0x10000, which
    // overflows 16 bits, so the call is invalid. 0x7FFE bytes widen to 0xFFFC, with a maximum of
    // 0xFFFE, and succeed.
    EXPECT_EQ(host.call("RtlAnsiStringToUnicodeString", {dest, counted(0x7FFF, 0x7FFF, galloc(0x8000)), 1}), kInvalidParameter);
    EXPECT_EQ(host.call("RtlAnsiStringToUnicodeString", {dest, counted(0x7FFE, 0x7FFE, galloc(0x8000)), 1}), 0u);
    EXPECT_EQ(M16(dest), 0xFFFC);
}

TEST_F(Rtl, UnicodeToAnsiNarrowsAndReplacesUnitsFrom0x100) {
    const uint32_t units = galloc(16);
    // 'A' and 0xFF narrow to their own byte. 0x100 and 0x3A9 become '?'.
    const uint16_t text[] = {'A', 0xFF, 0x100, 0x3A9};
    std::memcpy(zr4_mem + units, text, sizeof text);
    // 9 bytes are 4 whole units plus half a unit. The half is dropped, so the result has length 4
    // and maximum 5.
    const uint32_t source = counted(9, 10, units);  // an odd length drops the half unit
    const uint32_t dest = counted(0, 0, 0);
    ASSERT_EQ(host.call("RtlUnicodeStringToAnsiString", {dest, source, 1}), 0u);
    EXPECT_EQ(M16(dest), 4);
    EXPECT_EQ(M16(dest + 2), 5);
    EXPECT_EQ(std::memcmp(zr4_mem + M32(dest + 4), "A\xFF??\0", 5), 0);

    const uint32_t buffer = galloc(8);
    std::memset(zr4_mem + buffer, 0xEE, 8);
    // A maximum of 4 holds the four narrowed bytes exactly, so the fifth byte keeps its 0xEE fill.
    const uint32_t exact = counted(0, 4, buffer);
    ASSERT_EQ(host.call("RtlUnicodeStringToAnsiString", {exact, source, 0}), 0u);
    EXPECT_EQ(std::memcmp(zr4_mem + buffer, "A\xFF??\xEE", 5), 0) << "no terminator without room";
    // A maximum of 3 cannot hold the 4 bytes.
    EXPECT_EQ(host.call("RtlUnicodeStringToAnsiString", {counted(0, 3, buffer), source, 0}), kBufferOverflow);
}

// A destination buffer may overlap the source text at any offset, before or after it: the whole source is
// taken before the first unit is written, as the console's conversions read their input.
TEST_F(Rtl, ConversionsIntoABufferOverlappingTheSourceAtAnyOffset) {
    const std::string text = "Vantor";
    const uint32_t n = uint32_t(text.size());
    // The widened text plus terminator takes 2 × 6 + 2 = 14 bytes. So d = -14 ends the destination
    // just before the source, every d from -13 to 5 overlaps it, and d = 0 writes over it in
    // place.
    for (const int d : {-14, -12, -7, -4, -3, -2, -1, 0, 1, 2, 5}) {
        SCOPED_TRACE("destination at source " + std::to_string(d));
        const uint32_t region = galloc(64);
        std::memset(zr4_mem + region, 0xEE, 64);
        // The source sits 24 bytes into a 64-byte region, leaving room on both sides. The offset
        // is added in 64-bit arithmetic so that a negative d does not wrap.
        const uint32_t source = region + 24, buffer = uint32_t(int64_t(source) + d);
        std::memcpy(zr4_mem + source, text.data(), n);
        const uint32_t dest = counted(0, uint16_t(2 * n + 2), buffer);
        ASSERT_EQ(host.call("RtlAnsiStringToUnicodeString", {dest, counted(uint16_t(n), uint16_t(n), source), 0}), 0u);
        EXPECT_EQ(M16(dest), 2 * n);
        std::string widened;
        for (uint32_t i = 0; i < n; ++i) widened.push_back(char(M16(buffer + 2 * i)));
        EXPECT_EQ(widened, text);
        EXPECT_EQ(M16(buffer + 2 * n), 0);
    }
    // Here the source is 12 bytes of units and the destination 7 bytes. d = -7 ends the
    // destination at the source, and d = 11 starts it on the high byte of the last unit.
    for (const int d : {-7, -3, -1, 0, 1, 2, 3, 6, 11}) {
        SCOPED_TRACE("destination at source " + std::to_string(d));
        const uint32_t region = galloc(64);
        std::memset(zr4_mem + region, 0xEE, 64);
        const uint32_t source = region + 24, buffer = uint32_t(int64_t(source) + d);
        for (uint32_t i = 0; i < n; ++i) M16(source + 2 * i) = uint16_t(uint8_t(text[i]));
        // n + 1 = 7 bytes hold the narrowed text and its terminator.
        const uint32_t dest = counted(0, uint16_t(n + 1), buffer);
        ASSERT_EQ(host.call("RtlUnicodeStringToAnsiString", {dest, counted(uint16_t(2 * n), uint16_t(2 * n), source), 0}), 0u);
        EXPECT_EQ(M16(dest), n);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(zr4_mem + buffer), n), text);
        EXPECT_EQ(zr4_mem[buffer + n], 0);
    }
}

TEST_F(Rtl, ConversionWithAnEmptyPoolFailsAndLeavesTheDestination) {
    // Exhausting the allocators happens in a child process, so the parent's memory pool stays
    // usable for the other tests.
    const ChildResult r = run_in_child([] {
        HostCaller host;
        // Each loop repeats until its call returns 0, with the largest requests first and 16-byte
        // pool blocks last.
        while (host.call("MmAllocateContiguousMemory", {0x10000}) != 0) {}
        while (host.call("MmAllocateContiguousMemory", {0x1000}) != 0) {}
        while (host.call("ExAllocatePoolWithTag", {16, 0}) != 0) {}
        const uint32_t dest = counted(0x1111, 0x2222, 0x33333333);
        // Flag 1 asks for a pool block, and none is left.
        EXPECT_EQ(host.call("RtlAnsiStringToUnicodeString", {dest, counted(3, 4, bytes("abc")), 1}), kNoMemory);
        EXPECT_EQ(host.call("RtlUnicodeStringToAnsiString", {dest, counted(6, 6, bytes("a\0b\0c\0")), 1}), kNoMemory);
        EXPECT_EQ(M16(dest), 0x1111);
        EXPECT_EQ(M16(dest + 2), 0x2222);
        EXPECT_EQ(M32(dest + 4), 0x33333333u);
        // A failed expectation in the child becomes its exit code, and the parent checks that code
        // along with the child's output.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(r.code, 0) << r.out << r.err;
}

// A destination too small for the text is refused before the text is read: a text pointer that would
// fault (the unmapped page at 0) or run past 4 GiB still gives the status.
TEST_F(Rtl, ConversionsRefusedForSizeNeverReadTheText) {
    // Every maximum is short of the need. Widening 3 bytes needs 8 > 5, and 0x100 bytes need 0x202
    // > 0x1FF. Narrowing 6 bytes needs 4 > 2, and 0x200 bytes need 0x101 > 0xFF. Text 0 is
    // unmapped, and 0xFFFFFFF0 plus the length passes 4 GiB.
    struct Case {
        const char* routine;
        uint16_t length, maximum;
        uint32_t text;
    } cases[] = {
        {"RtlAnsiStringToUnicodeString", 3, 5, 0},          {"RtlAnsiStringToUnicodeString", 0x100, 0x1FF, 0xFFFFFFF0u},
        {"RtlUnicodeStringToAnsiString", 6, 2, 0},          {"RtlUnicodeStringToAnsiString", 0x200, 0xFF, 0xFFFFFFF0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.routine) + " from " + std::to_string(c.text));
        // A fault reading the text would end only the child, by a signal. The parent then sees it
        // as a failure rather than an exit code of 0.
        const ChildResult r = run_in_child([&c] {
            HostCaller host;
            const uint32_t dest = counted(0x1111, c.maximum, galloc(0x200));
            const uint32_t status = host.call(c.routine, {dest, counted(c.length, c.length, c.text), 0});
            // The child succeeds only on the overflow status with the seeded length 0x1111 left
            // unwritten.
            return status == kBufferOverflow && M16(dest) == 0x1111 ? 0 : 1;
        });
        EXPECT_TRUE(r.exited && r.code == 0) << (r.exited ? "exit " : "signal ") << r.code << "\n" << r.err;
    }
}

// The comparison result is the difference of the first unequal bytes, folded to upper case when
// asked, or the length difference when one string is a prefix of the other. So "ab" against "abc"
// gives -1 and "abcd" against "ab" gives 2.
TEST_F(Rtl, CompareAndEqualString) {
    struct Case {
        const char *a, *b;
        bool fold;
        int32_t compare;
        uint32_t equal;
    } cases[] = {
        {"abc", "ABD", true, 0x43 - 0x44, 0}, {"ab", "abc", true, -1, 0},   {"abc", "ABC", true, 0, 1},
        {"abc", "ABC", false, 0x61 - 0x41, 0}, {"b", "a", false, 1, 0},      {"", "", false, 0, 1},
        {"a{", "A[", true, 0x7B - 0x5B, 0},    // only a-z are folded
        {"\xE9", "\xC9", true, 0x20, 0},       {"\xFF", "a", false, 0xFF - 0x61, 0},  // bytes are unsigned
        {"abcd", "ab", false, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        // The lengths come from strlen, so no terminator is counted, and each maximum equals its
        // length.
        const uint16_t la = uint16_t(std::strlen(c.a)), lb = uint16_t(std::strlen(c.b));
        const uint32_t a = counted(la, la, bytes(c.a)), b = counted(lb, lb, bytes(c.b));
        // The unfolded comparison passes 0x100, so a flag read beyond its low byte would wrongly
        // fold.
        EXPECT_EQ(int32_t(host.call("RtlCompareString", {a, b, c.fold ? 1u : 0x100u})), c.compare);
        EXPECT_EQ(host.call("RtlEqualString", {a, b, c.fold ? 1u : 0u}), c.equal);
    }
}

// Word 3 (offset 12) has a different low byte, so the run of matching words stops there. The
// length is taken in whole words: 3 gives 0, 7 gives 4 and 11 gives 8. Any length of 12 or more
// gives 12.
TEST_F(Rtl, CompareMemoryUlongCountsMatchingBytesOfWholeWords) {
    const uint32_t words = galloc(32);
    for (int i = 0; i < 8; ++i) M32(words + 4 * i) = 0x5A5A5A5A;
    M32(words + 12) = 0x5A5A5A00;
    struct {
        uint32_t length, matched;
    } cases[] = {{0, 0}, {3, 0}, {7, 4}, {8, 8}, {11, 8}, {12, 12}, {32, 12}};
    for (const auto& c : cases)
        EXPECT_EQ(host.call("RtlCompareMemoryUlong", {words, c.length, 0x5A5A5A5A}), c.matched) << c.length;
    // The first word already differs, so no bytes match.
    EXPECT_EQ(host.call("RtlCompareMemoryUlong", {words, 32, 0x12345678}), 0u);
}

// 0xFFFFFFF8 plus 16 bytes reaches 0x100000008, past the top of the 32-bit guest space. The child
// must stop with exit code 74 and name the buffer.
TEST_F(Rtl, CompareMemoryUlongPastFourGiBStopsTheRun) {
    const ChildResult r = run_in_child([] {
        HostCaller host;
        host.call("RtlCompareMemoryUlong", {0xFFFFFFF8u, 16, 0});
        return 0;
    });
    EXPECT_EQ(r.code, 74) << r.err;
    EXPECT_NE(r.err.find("RtlCompareMemoryUlong: the guest buffer at 0xfffffff8 (16 bytes) runs past the end of guest memory"),
              std::string::npos) << r.err;
}

// Each row pairs a status with the error RtlNtStatusToDosError must return.
TEST_F(Rtl, StatusToErrorTableAndItsFallbacks) {
    struct {
        uint32_t status, error;
    } rows[] = {
        {0x00000000, 0},    {0x00000103, 997},  {0x00000102, 258},  {0x80000005, 234},  {0x80000006, 18},
        {0xC0000001, 31},   {0xC0000002, 1},    {0xC0000003, 87},   {0xC0000004, 24},   {0xC0000008, 6},
        {0xC000000D, 87},   {0xC000000F, 2},    {0xC0000010, 1},    {0xC0000011, 38},   {0xC0000017, 8},
        {0xC0000018, 487},  {0xC0000022, 5},    {0xC0000023, 122},  {0xC0000024, 6},    {0xC0000032, 1393},
        {0xC0000033, 123},  {0xC0000034, 2},    {0xC0000035, 183},  {0xC000003A, 3},    {0xC000003E, 23},
        {0xC000003F, 23},   {0xC0000045, 87},   {0xC000007F, 112},  {0xC000009A, 1450}, {0xC000009D, 1167},
        {0xC00000A0, 487},  {0xC00000A2, 19},   {0xC00000A3, 21},   {0xC00000BA, 5},    {0xC0000101, 145},
        {0xC0000102, 1392}, {0xC0000103, 267},  {0xC0000121, 5},    {0xC0000178, 21},
        // Win32 errors carried in a status, with or without the error bit pattern's second bit.
        {0xC0070005, 5},    {0x80070057, 0x57}, {0xC007FFFF, 0xFFFF},
        // Successes and informational codes without a row give 0; errors without one give 317.
        {0x00000001, 0},    {0x40000000, 0},    {0x7FFFFFFF, 0},    {0xC0000000, 317},  {0xC0001234, 317},
        {0x80001234, 317},  {0xC0060005, 317},  {0xFFFFFFFF, 317},
    };
    for (const auto& row : rows) EXPECT_EQ(host.call("RtlNtStatusToDosError", {row.status}), row.error) << std::hex << row.status;

    // Only the statuses that fall through to 317 are logged.
    const std::string log = ::testing::TempDir() + "rtl_status.log";
    // The log is opened in a child so that logging stays off in the parent. Of the two statuses,
    // 0x80070057 maps by its carried error and 0xC0001234 falls through to 317.
    const ChildResult r = run_in_child([log] {
        std::string error;
        if (!zr4rt::log_open(log, error)) return 2;
        HostCaller host;
        host.call("RtlNtStatusToDosError", {0x80070057});
        host.call("RtlNtStatusToDosError", {0xC0001234});
        return 0;
    });
    ASSERT_EQ(r.code, 0) << r.err;
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("] RtlNtStatusToDosError: no mapping for 0xc0001234\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("0x80070057"), std::string::npos) << text;
}

// ---- calendar ------------------------------------------------------------------------------------

struct Fields {
    // Eight 16-bit fields, 16 bytes in all, in the order the calendar record keeps in guest
    // memory. Weekday 0 is Sunday: the script's (weekday() + 1) % 7 turns Python's Monday 0 into 1
    // and Sunday 6 into 0.
    int16_t year, month, day, hour, minute, second, ms, weekday;
};

// write_fields and read_fields copy all 16 bytes, the weekday included.
uint32_t write_fields(const Fields& f) {
    const uint32_t at = galloc(16);
    std::memcpy(zr4_mem + at, &f, 16);
    return at;
}
Fields read_fields(uint32_t at) {
    Fields f;
    std::memcpy(&f, zr4_mem + at, 16);
    return f;
}

// Ticks and fields of dates from Python's datetime (the oracle): every leap day from 1604 to 9996 and
// a spread of times up to the last millisecond of 9999.
std::vector<std::pair<int64_t, Fields>> python_dates() {
    // The fixed seed 22 repeats the same random dates on every run. Ticks are 100 ns units since
    // 1601-01-01, computed as microseconds × 10. The random spread reaches 262 × 10^12 ms, about
    // 8300 years, and the script prints about 3700 lines in all.
    const char* script =
        "import datetime as d, random\n"
        "r = random.Random(22)\n"
        "e = d.datetime(1601, 1, 1)\n"
        "xs = [e, d.datetime(9999, 12, 31, 23, 59, 59, 999000), d.datetime(1970, 1, 1), d.datetime(2000, 2, 29, 12)]\n"
        "xs += [d.datetime(y, 2, 29, 23, 59, 59, 1000) for y in range(1604, 10000, 4) if y % 100 or y % 400 == 0]\n"
        "xs += [d.datetime(y, 3, 1) for y in range(1601, 10000, 7)]\n"
        "xs += [e + d.timedelta(microseconds=1000 * r.randrange(0, 262 * 10**12)) for _ in range(500)]\n"
        "for x in xs:\n"
        "    t = (x - e) // d.timedelta(microseconds=1) * 10\n"
        "    print(t, x.year, x.month, x.day, x.hour, x.minute, x.second, x.microsecond // 1000, (x.weekday() + 1) % 7)\n";
    // The script is quoted for the shell with single quotes and contains none itself.
    std::string command = "python3 -c '" + std::string(script) + "'";
    std::vector<std::pair<int64_t, Fields>> out;
    FILE* p = popen(command.c_str(), "r");
    // If popen fails, the empty result then fails the size assertion in the test.
    if (p == nullptr) return out;
    long long t;
    int v[8];
    // Reads nine numbers per line and stops at the first line that does not parse.
    while (std::fscanf(p, "%lld %d %d %d %d %d %d %d %d", &t, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) == 9)
        out.push_back({t, Fields{int16_t(v[0]), int16_t(v[1]), int16_t(v[2]), int16_t(v[3]), int16_t(v[4]),
                                 int16_t(v[5]), int16_t(v[6]), int16_t(v[7])}});
    pclose(p);
    return out;
}

TEST_F(Rtl, TimeConversionsAgreeWithPythonDatetime) {
    // Fewer than 2500 dates means python3 did not run or failed partway.
    const auto dates = python_dates();
    ASSERT_GT(dates.size(), 2500u) << "python3 is needed as the calendar oracle";
    const uint32_t time = galloc(8), fields = galloc(16);
    for (const auto& [ticks, expected] : dates) {
        SCOPED_TRACE(ticks);
        M64(time) = uint64_t(ticks);
        EXPECT_EQ(host.call("RtlTimeToTimeFields", {time, fields}), 0u);
        const Fields f = read_fields(fields);
        EXPECT_EQ(std::memcmp(&f, &expected, sizeof f), 0)
            << f.year << "-" << f.month << "-" << f.day << " " << f.hour << ":" << f.minute << ":" << f.second << "."
            << f.ms << " wd " << f.weekday;
        M64(time) = 0;
        // The time is cleared first, so a call that reports success but writes nothing fails the
        // tick comparison.
        ASSERT_EQ(host.call("RtlTimeFieldsToTime", {write_fields(expected), time}), 1u);
        EXPECT_EQ(int64_t(M64(time)), ticks);
    }
}

TEST_F(Rtl, TimeFieldsAreValidatedUpToTheLastTimeThatFits) {
    struct Case {
        Fields f;
        bool valid;
    } cases[] = {
        {{1601, 1, 1, 0, 0, 0, 0, 3}, true},       {{1600, 12, 31, 23, 59, 59, 999, 0}, false},
        {{1604, 2, 29, 0, 0, 0, 0, 0}, true},      {{1700, 2, 29, 0, 0, 0, 0, 0}, false},
        {{2000, 2, 29, 0, 0, 0, 0, 0}, true},      {{2001, 2, 29, 0, 0, 0, 0, 0}, false},
        {{2001, 4, 31, 0, 0, 0, 0, 0}, false},     {{2001, 13, 1, 0, 0, 0, 0, 0}, false},
        {{2001, 0, 1, 0, 0, 0, 0, 0}, false},      {{2001, 1, 0, 0, 0, 0, 0, 0}, false},
        {{2001, 1, 1, 24, 0, 0, 0, 0}, false},     {{2001, 1, 1, 0, 60, 0, 0, 0}, false},
        {{2001, 1, 1, 0, 0, 60, 0, 0}, false},     {{2001, 1, 1, 0, 0, 0, 1000, 0}, false},
        {{2001, 1, 1, 0, -1, 0, 0, 0}, false},     {{-1, 1, 1, 0, 0, 0, 0, 0}, false},
        {{30827, 12, 31, 23, 59, 59, 999, 0}, true}, {{30828, 1, 1, 0, 0, 0, 0, 0}, true},
        // The last millisecond whose time fits the signed 64-bit count, and the first that does not.
        {{30828, 9, 14, 2, 48, 5, 477, 0}, true},    {{30828, 9, 14, 2, 48, 5, 478, 0}, false},
        {{30828, 12, 31, 23, 59, 59, 999, 0}, false}, {{32767, 12, 31, 23, 59, 59, 999, 0}, false},
    };
    const uint32_t time = galloc(8), back = galloc(16);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.f.year) + "-" + std::to_string(c.f.month) + "-" + std::to_string(c.f.day));
        // The 0xDD fill shows that a rejected set of fields leaves the time unwritten.
        M64(time) = 0xDDDDDDDDDDDDDDDDull;
        EXPECT_EQ(host.call("RtlTimeFieldsToTime", {write_fields(c.f), time}), c.valid ? 1u : 0u);
        if (!c.valid) {
            EXPECT_EQ(M64(time), 0xDDDDDDDDDDDDDDDDull) << "nothing written";
            continue;
        }
        // A valid time must come out non-negative as a signed count. The 30828-09-14 02:48:05.477
        // case is the last millisecond allowed, and .478 is the first one rejected.
        EXPECT_GE(int64_t(M64(time)), 0) << "no overflow";
        host.call("RtlTimeToTimeFields", {time, back});
        const Fields f = read_fields(back);
        // Only the first 14 bytes are compared. The weekday is left out because the input weekdays
        // here are arbitrary, and the conversion from fields to ticks does not check them.
        EXPECT_EQ(std::memcmp(&f, &c.f, 14), 0) << "round trip";
    }
    // Every year's first and last day through 30827 goes round unchanged.
    const uint32_t in = galloc(16);
    // The first and last day of every year from 1601 through 30827 must round-trip, which covers
    // every leap-year rule in that range.
    for (int16_t year = 1601; year > 0 && year <= 30827; ++year) {
        for (const Fields f : {Fields{year, 1, 1, 0, 0, 0, 0, 0}, Fields{year, 12, 31, 23, 59, 59, 999, 0}}) {
            std::memcpy(zr4_mem + in, &f, 16);
            ASSERT_EQ(host.call("RtlTimeFieldsToTime", {in, time}), 1u) << year;
            host.call("RtlTimeToTimeFields", {time, back});
            const Fields g = read_fields(back);
            ASSERT_EQ(std::memcmp(&f, &g, 14), 0) << year;
        }
    }
}

}  // namespace
