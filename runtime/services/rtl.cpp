// Run-time library exports: counted strings and their conversions, string and memory comparison, the
// status-to-error table and the calendar conversions. The exception dispatch exports live in seh.cpp and
// are bound here with the rest, so the whole library is registered in one place.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "services/memory.hpp"
#include "services/seh.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"

namespace zr4rt {
namespace {

constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusBufferOverflow = 0x80000005u;
constexpr uint32_t kStatusInvalidParameter = 0xC000000Du;
constexpr uint32_t kStatusNoMemory = 0xC0000017u;

uint16_t g16(uint32_t a) {
    uint16_t v;
    std::memcpy(&v, zr4_mem + a, 2);
    return v;
}
uint32_t g32(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, zr4_mem + a, 4);
    return v;
}
void p16(uint32_t a, uint16_t v) { std::memcpy(zr4_mem + a, &v, 2); }
void p32(uint32_t a, uint32_t v) { std::memcpy(zr4_mem + a, &v, 4); }

// A buffer the game names by address and length must lie inside the 4 GiB window: past its end lies
// host memory. Running off the end is what a guest access there would do, so it stops the run the same way.
void require_span(const char* routine, uint32_t address, uint64_t length) {
    if (uint64_t{address} + length <= (uint64_t{1} << 32)) return;
    char text[160];
    std::snprintf(text, sizeof text, "%s: the guest buffer at 0x%08x (%llu bytes) runs past the end of guest memory",
                  routine, address, static_cast<unsigned long long>(length));
    fatal(74, text);
}

// Counted strings (8-bit and UTF-16 share the layout): u16 Length, u16 MaximumLength, u32 Buffer.
struct Counted {
    uint16_t length, maximum;
    uint32_t buffer;
};
Counted read_counted(uint32_t at) { return {g16(at), g16(at + 2), g32(at + 4)}; }

// The conversions' allocate flag: a pool block of `bytes` becomes the destination string's buffer.
bool allocate_buffer(uint32_t destination, Counted& out, uint32_t bytes) {
    const uint32_t block = services::pool_allocate(bytes);
    if (block == 0) return false;
    out.buffer = block;
    out.maximum = uint16_t(bytes);
    p32(destination + 4, out.buffer);
    p16(destination + 2, out.maximum);
    return true;
}

// ---- strings -------------------------------------------------------------------------------------

uint64_t rtl_init_ansi_string(GuestContext&, const KArgs& args) {
    const uint32_t destination = args.arg(0), source = args.arg(1);
    uint32_t length = 0;
    if (source != 0) {
        // The count stops at the window's end as it stops at 65,534: nothing past it is guest memory.
        const uint64_t limit = std::min<uint64_t>(0xFFFE, (uint64_t{1} << 32) - source);
        while (length < limit && zr4_mem[source + length] != 0) ++length;
    }
    p16(destination, uint16_t(length));
    p16(destination + 2, source != 0 ? uint16_t(length + 1) : 0);
    p32(destination + 4, source);
    return 0;
}

uint64_t rtl_ansi_string_to_unicode_string(GuestContext&, const KArgs& args) {
    const uint32_t destination = args.arg(0), source_at = args.arg(1);
    const bool allocate = (args.arg(2) & 0xFF) != 0;
    const Counted source = read_counted(source_at);
    if (source.length > 0x7FFE) return kStatusInvalidParameter;
    const uint32_t needed = 2u * source.length;
    Counted out = read_counted(destination);
    if (allocate) {
        if (!allocate_buffer(destination, out, needed + 2)) return kStatusNoMemory;
    } else if (out.maximum < needed) {
        return kStatusBufferOverflow;
    }
    // The text is read only once the destination can take it (a refused call never touches it), and then
    // whole before anything is written: the destination buffer may overlap it at any offset, below it as
    // well as above, and a unit written must never reach a byte still to be read.
    require_span("RtlAnsiStringToUnicodeString", source.buffer, source.length);
    const std::vector<uint8_t> text(zr4_mem + source.buffer, zr4_mem + source.buffer + source.length);
    const bool terminate = out.maximum >= needed + 2;
    require_span("RtlAnsiStringToUnicodeString", out.buffer, needed + (terminate ? 2 : 0));
    for (uint32_t i = 0; i < source.length; ++i) p16(out.buffer + 2 * i, text[i]);
    p16(destination, uint16_t(needed));
    if (terminate) p16(out.buffer + needed, 0);
    return kStatusSuccess;
}

uint64_t rtl_unicode_string_to_ansi_string(GuestContext&, const KArgs& args) {
    const uint32_t destination = args.arg(0), source_at = args.arg(1);
    const bool allocate = (args.arg(2) & 0xFF) != 0;
    const Counted source = read_counted(source_at);
    const uint32_t count = source.length / 2u;
    Counted out = read_counted(destination);
    if (allocate) {
        if (!allocate_buffer(destination, out, count + 1)) return kStatusNoMemory;
    } else if (out.maximum < count) {
        return kStatusBufferOverflow;
    }
    // Read once the destination can take it, and whole, as in the widening: a destination above the
    // source's start would otherwise overwrite units before they are read.
    require_span("RtlUnicodeStringToAnsiString", source.buffer, 2ull * count);
    std::vector<uint16_t> units(count);
    if (count != 0) std::memcpy(units.data(), zr4_mem + source.buffer, 2ull * count);
    const bool terminate = count < out.maximum;
    require_span("RtlUnicodeStringToAnsiString", out.buffer, count + (terminate ? 1 : 0));
    for (uint32_t i = 0; i < count; ++i) zr4_mem[out.buffer + i] = units[i] < 256 ? uint8_t(units[i]) : uint8_t('?');
    p16(destination, uint16_t(count));
    if (terminate) zr4_mem[out.buffer + count] = 0;
    return kStatusSuccess;
}

uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 'a' + 'A') : c; }

int32_t compare_counted_strings(uint32_t first, uint32_t second, bool case_insensitive) {
    const Counted a = read_counted(first), b = read_counted(second);
    const uint32_t n = std::min(a.length, b.length);
    require_span("RtlCompareString", a.buffer, n);
    require_span("RtlCompareString", b.buffer, n);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t x = zr4_mem[a.buffer + i], y = zr4_mem[b.buffer + i];
        if (case_insensitive) {
            x = upper(x);
            y = upper(y);
        }
        if (x != y) return int32_t(x) - int32_t(y);
    }
    return int32_t(a.length) - int32_t(b.length);
}

uint64_t rtl_compare_string(GuestContext&, const KArgs& args) {
    return uint32_t(compare_counted_strings(args.arg(0), args.arg(1), (args.arg(2) & 0xFF) != 0));
}

uint64_t rtl_equal_string(GuestContext&, const KArgs& args) {
    if (g16(args.arg(0)) != g16(args.arg(1))) return 0;
    return compare_counted_strings(args.arg(0), args.arg(1), (args.arg(2) & 0xFF) != 0) == 0 ? 1 : 0;
}

uint64_t rtl_compare_memory_ulong(GuestContext&, const KArgs& args) {
    const uint32_t source = args.arg(0), length = args.arg(1), pattern = args.arg(2);
    if (length < 4) return 0;
    const uint32_t rounded = length & ~3u;
    require_span("RtlCompareMemoryUlong", source, rounded);
    for (uint32_t offset = 0; offset < rounded; offset += 4)
        if (g32(source + offset) != pattern) return offset;
    return rounded;
}

// ---- status to error -----------------------------------------------------------------------------

struct StatusRow {
    uint32_t status, error;
};
constexpr StatusRow kStatusTable[] = {
    {0x00000000, 0},    {0x00000103, 997},  {0x00000102, 258},  {0x80000005, 234},  {0x80000006, 18},
    {0xC0000001, 31},   {0xC0000002, 1},    {0xC0000003, 87},   {0xC0000004, 24},   {0xC0000008, 6},
    {0xC000000D, 87},   {0xC000000F, 2},    {0xC0000010, 1},    {0xC0000011, 38},   {0xC0000017, 8},
    {0xC0000018, 487},  {0xC0000022, 5},    {0xC0000023, 122},  {0xC0000024, 6},    {0xC0000032, 1393},
    {0xC0000033, 123},  {0xC0000034, 2},    {0xC0000035, 183},  {0xC000003A, 3},    {0xC000003E, 23},
    {0xC000003F, 23},   {0xC0000045, 87},   {0xC000007F, 112},  {0xC000009A, 1450}, {0xC000009D, 1167},
    {0xC00000A0, 487},  {0xC00000A2, 19},   {0xC00000A3, 21},   {0xC00000BA, 5},    {0xC0000101, 145},
    {0xC0000102, 1392}, {0xC0000103, 267},  {0xC0000121, 5},    {0xC0000178, 21},
};
static_assert(sizeof kStatusTable / sizeof kStatusTable[0] == 39);

uint64_t rtl_nt_status_to_dos_error(GuestContext&, const KArgs& args) {
    const uint32_t status = args.arg(0);
    for (const StatusRow& row : kStatusTable)
        if (row.status == status) return row.error;
    // Win32 errors wrapped into a status carry the error number in their low half.
    if (((status | 0x40000000u) >> 16) == 0xC007) return status & 0xFFFF;
    if ((status & 0x80000000u) == 0) return 0;
    log("RtlNtStatusToDosError: no mapping for 0x%08x", status);
    return 317;
}

// ---- calendar ------------------------------------------------------------------------------------

constexpr int64_t kTicksPerDay = 864000000000LL;

bool leap(int64_t year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }
int64_t month_days(int64_t year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}
int64_t leaps_through(int64_t year) { return year / 4 - year / 100 + year / 400; }

uint64_t rtl_time_to_time_fields(GuestContext&, const KArgs& args) {
    const uint32_t time_at = args.arg(0), fields = args.arg(1);
    const int64_t t = int64_t(uint64_t(g32(time_at)) | uint64_t(g32(time_at + 4)) << 32);
    int64_t days = t / kTicksPerDay;
    const int64_t rest = t % kTicksPerDay;
    const int64_t weekday = (days + 1) % 7;
    const int64_t milliseconds = (rest / 10000) % 1000, second = (rest / 10000000) % 60;
    const int64_t minute = (rest / 600000000) % 60, hour = rest / 36000000000LL;
    int64_t year = 1601;
    while (days >= (leap(year) ? 366 : 365)) days -= leap(year++) ? 366 : 365;
    int month = 1;
    while (month < 12 && days >= month_days(year, month)) days -= month_days(year, month++);
    const int64_t values[8] = {year, month, days + 1, hour, minute, second, milliseconds, weekday};
    for (int i = 0; i < 8; ++i) p16(fields + 2 * i, uint16_t(int16_t(values[i])));
    return 0;
}

uint64_t rtl_time_fields_to_time(GuestContext&, const KArgs& args) {
    const uint32_t fields = args.arg(0), time_at = args.arg(1);
    int16_t f[7];
    for (int i = 0; i < 7; ++i) f[i] = int16_t(g16(fields + 2 * i));
    const int64_t year = f[0], month = f[1], day = f[2], hour = f[3], minute = f[4], second = f[5], ms = f[6];
    if (year <= 1600) return 0;
    if (month < 1 || month > 12 || day < 1 || day > month_days(year, int(month))) return 0;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || ms < 0 || ms > 999)
        return 0;
    int64_t days = 365 * (year - 1601) + leaps_through(year - 1) - leaps_through(1600);
    for (int m = 1; m < month; ++m) days += month_days(year, m);
    days += day - 1;
    // Past 30828-09-14 02:48:05.477 the count of 100 ns units no longer fits the signed 64-bit time.
    const int64_t within_day = ((hour * 3600 + minute * 60 + second) * 1000 + ms) * 10000;
    int64_t t;
    if (__builtin_mul_overflow(days, kTicksPerDay, &t) || __builtin_add_overflow(t, within_day, &t)) return 0;
    p32(time_at, uint32_t(uint64_t(t)));
    p32(time_at + 4, uint32_t(uint64_t(t) >> 32));
    return 1;
}

const bool g_rtl_bound = [] {
    kernel::register_handler("RtlInitAnsiString", &rtl_init_ansi_string);
    kernel::register_handler("RtlAnsiStringToUnicodeString", &rtl_ansi_string_to_unicode_string);
    kernel::register_handler("RtlUnicodeStringToAnsiString", &rtl_unicode_string_to_ansi_string);
    kernel::register_handler("RtlCompareString", &rtl_compare_string);
    kernel::register_handler("RtlEqualString", &rtl_equal_string);
    kernel::register_handler("RtlCompareMemoryUlong", &rtl_compare_memory_ulong);
    kernel::register_handler("RtlNtStatusToDosError", &rtl_nt_status_to_dos_error);
    kernel::register_handler("RtlTimeToTimeFields", &rtl_time_to_time_fields);
    kernel::register_handler("RtlTimeFieldsToTime", &rtl_time_fields_to_time);
    kernel::register_handler("RtlRaiseException", &services::seh::rtl_raise_exception);
    kernel::register_handler("RtlUnwind", &services::seh::rtl_unwind);
    kernel::register_handler("KeBugCheck", &services::seh::ke_bug_check);
    return true;
}();

}  // namespace
}  // namespace zr4rt
