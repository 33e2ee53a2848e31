// What the game learns about the console it runs on, and the ways it can end the run: the kernel's
// platform data exports (disk identity, image name, versions, keys, the disk channel), the HAL, AV, PHY
// and section exports, the console settings store, two object-manager exports and the debug print.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>

#include "core/boot_services.hpp"
#include "services/guest_span.hpp"
#include "services/platform.hpp"
#include "zr4rt/config.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/objects.hpp"
#include "zr4rt/settings.hpp"

namespace zr4rt::services {

namespace {

constexpr uint32_t kStatusInvalidParameter = 0xC000000Du;
constexpr uint32_t kStatusBufferTooSmall = 0xC0000023u;
constexpr uint32_t kStatusNameNotFound = 0xC0000034u;

// Guest memory through the window, by address; addresses wrap at 4 GiB so no read leaves it.
uint8_t rd8(uint32_t a) { return zr4_mem[a]; }
uint16_t rd16(uint32_t a) { return uint16_t(rd8(a) | rd8(a + 1) << 8); }
uint32_t rd32(uint32_t a) { return uint32_t{rd16(a)} | uint32_t{rd16(a + 2)} << 16; }
void wr8(uint32_t a, uint8_t v) { zr4_mem[a] = v; }
void wr16(uint32_t a, uint16_t v) {
    wr8(a, uint8_t(v));
    wr8(a + 1, uint8_t(v >> 8));
}
void wr32(uint32_t a, uint32_t v) {
    wr16(a, uint16_t(v));
    wr16(a + 2, uint16_t(v >> 16));
}

void put32(uint8_t* host, uint32_t value) { std::memcpy(host, &value, 4); }
void put16(uint8_t* host, uint16_t value) { std::memcpy(host, &value, 2); }

// ---- data exports ----------------------------------------------------------------------------------

// A counted 8-bit string whose text sits in its own block at offset 16.
void counted_string(uint8_t* host, uint32_t guest, uint32_t size, const char* text) {
    const uint16_t length = uint16_t(std::strlen(text));
    if (size < 16u + length + 1) return;
    put16(host, length);
    put16(host + 2, uint16_t(length + 1));
    put32(host + 4, guest + 16);
    std::memcpy(host + 16, text, length + 1u);
}

void init_disk_model(uint8_t* h, uint32_t g, uint32_t s) { counted_string(h, g, s, "ZR4-NATIVE VIRTUAL DISK"); }
void init_disk_serial(uint8_t* h, uint32_t g, uint32_t s) { counted_string(h, g, s, "ZR4N00000001"); }
void init_image_name(uint8_t* h, uint32_t g, uint32_t s) { counted_string(h, g, s, "\\Device\\CdRom0\\default.xbe"); }

void init_partition_count(uint8_t* h, uint32_t, uint32_t) { put32(h, 3); }
void init_launch_data_page(uint8_t* h, uint32_t, uint32_t) { put32(h, 0); }
void init_hardware_info(uint8_t* h, uint32_t, uint32_t) {
    put32(h, 0);
    h[4] = 0xA3;  // GPU revision
    h[5] = 0xB2;  // MCP revision
}
void init_kernel_version(uint8_t* h, uint32_t, uint32_t) {
    put16(h, 1);
    put16(h + 2, 0);
    put16(h + 4, 5838);
    put16(h + 6, 1);
}
void init_smc_video_mode(uint8_t* h, uint32_t, uint32_t) { put32(h, 1); }

void init_hd_key(uint8_t* h, uint32_t, uint32_t s) { fill_key_bytes(kKeySeeds.hd_key, h, s); }
void init_signature_key(uint8_t* h, uint32_t, uint32_t s) { fill_key_bytes(kKeySeeds.signature_key, h, s); }
void init_lan_key(uint8_t* h, uint32_t, uint32_t s) { fill_key_bytes(kKeySeeds.lan_key, h, s); }
void init_alternate_keys(uint8_t* h, uint32_t, uint32_t s) { fill_key_bytes(kKeySeeds.alternate_signature_keys, h, s); }

void init_public_key(uint8_t* h, uint32_t, uint32_t s) {
    if (s < 284) return;
    std::memcpy(h, "RSA1", 4);
    put32(h + 4, 264);
    put32(h + 8, 2048);
    put32(h + 12, 255);
    put32(h + 16, 65537);
    fill_key_bytes(kKeySeeds.public_modulus, h + 20, 256);
    h[275] |= 0x80;  // a full 2048-bit modulus
    h[20] |= 0x01;   // and an odd one
}

void init_channel_object(uint8_t* h, uint32_t g, uint32_t s) {
    if (s < 0x30) return;
    h[0x24] = 0x14;
    h[0x25] = 0x0C;
    h[0x27] = 0;
    put32(h + 0x28, g + 0x28);  // an empty list head points at itself
    put32(h + 0x2C, g + 0x28);
}

// ---- shared state ----------------------------------------------------------------------------------

struct PlatformState {
    std::mutex mutex;
    std::set<uint32_t> shutdown_notifications;  // registered records; never called, the run just ends
    uint32_t saved_av_data = 0;
};

PlatformState& state() {
    static PlatformState* s = new PlatformState;  // lives for the process; no destructor at exit
    return *s;
}

// ---- handlers --------------------------------------------------------------------------------------

const char* firmware_routine_name(uint32_t routine) {
    static const char* const kNames[] = {"Halt", "Reboot", "QuickReboot", "KdReboot", "FatalErrorReboot"};
    return routine < std::size(kNames) ? kNames[routine] : "?";
}

uint64_t hal_return_to_firmware(GuestContext&, const KArgs& a) {
    const uint32_t routine = a.arg(0);
    std::string text = std::string("HalReturnToFirmware(") + firmware_routine_name(routine) + ")";
    if (routine <= 2) print_fatal_line(text + ": the game quit");
    fatal(72, text + ": the game ended abnormally");
}

uint64_t hal_initiate_shutdown(GuestContext&, const KArgs&) {
    print_fatal_line("HalInitiateShutdown: the game shut the console down");
}

uint64_t hal_is_reset_or_shutdown_pending(GuestContext&, const KArgs&) { return 0; }

uint64_t hal_register_shutdown_notification(GuestContext&, const KArgs& a) {
    const uint32_t record = a.arg(0);
    const bool registering = (a.arg(1) & 0xFF) != 0;
    PlatformState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (registering) {
        s.shutdown_notifications.insert(record);
    } else {
        s.shutdown_notifications.erase(record);
    }
    return 0;
}

uint64_t hal_get_interrupt_vector(GuestContext&, const KArgs& a) {
    const uint32_t level = a.arg(0), irql = a.arg(1);
    if (level > 15) return 0;
    if (irql != 0) wr8(irql, uint8_t(27 - level));
    return 0x30 + level;
}

uint64_t hal_read_write_pci_space(GuestContext&, const KArgs& a) {
    const uint32_t bus = a.arg(0), slot = a.arg(1), reg = a.arg(2), buffer = a.arg(3), length = a.arg(4);
    const bool write = (a.arg(5) & 0xFF) != 0;
    log("HalReadWritePCISpace(bus %u, slot 0x%x, reg 0x%x, len %u, %s)", bus, slot, reg, length,
        write ? "write" : "read");
    // No device answers: reads see all ones, writes go nowhere.
    if (!write) {
        if (!span_in_guest(buffer, length)) {
            log("HalReadWritePCISpace: buffer 0x%08x of %u bytes runs past guest memory; nothing read", buffer, length);
            return kStatusInvalidParameter;
        }
        std::memset(guest_bytes(buffer), 0xFF, length);
    }
    return 0;
}

uint64_t av_get_saved_data_address(GuestContext&, const KArgs&) {
    PlatformState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.saved_av_data;
}

uint64_t av_set_saved_data_address(GuestContext&, const KArgs& a) {
    PlatformState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.saved_av_data = a.arg(0);
    return 0;
}

uint64_t av_send_tv_encoder_option(GuestContext&, const KArgs& a) {
    const uint32_t option = a.arg(1), parameter = a.arg(2), result = a.arg(3);
    uint32_t value = 0;
    if (option == 6) {
        value = 0x00400104;
    } else if (option == 16 || option == 17) {
        value = 1;
    } else {
        log("AvSendTVEncoderOption(option %u, param 0x%x)", option, parameter);
    }
    if (result != 0) wr32(result, value);
    return 0;
}

uint64_t av_set_display_mode(GuestContext&, const KArgs& a) {
    char text[160];
    std::snprintf(text, sizeof text, "milestone: AvSetDisplayMode(mode=0x%08x, format=0x%x, pitch=%u, fb=0x%08x)",
                  a.arg(2), a.arg(3), a.arg(4), a.arg(5));
    log("%s", text);
    if (config().stop_at_display_mode) print_fatal_line(text);
    return 0;
}

uint64_t phy_initialize(GuestContext&, const KArgs&) { return 0; }

uint64_t phy_get_link_state(GuestContext&, const KArgs&) { return net::enabled() ? 11 : 0; }

// XBE section header: u32 reference count at 24, addresses of the head and tail shared-page counts
// (u16 each) at 28 and 32.
void adjust_shared_pages(uint32_t header, int delta) {
    for (uint32_t offset : {28u, 32u}) {
        const uint32_t count = rd32(header + offset);
        if (count != 0) wr16(count, uint16_t(rd16(count) + delta));
    }
}

uint64_t xe_load_section(GuestContext&, const KArgs& a) {
    const uint32_t header = a.arg(0);
    const uint32_t references = rd32(header + 24);
    wr32(header + 24, references + 1);
    if (references == 0) adjust_shared_pages(header, +1);
    return 0;
}

uint64_t xe_unload_section(GuestContext&, const KArgs& a) {
    const uint32_t header = a.arg(0);
    const uint32_t references = rd32(header + 24);
    if (references == 0) return kStatusInvalidParameter;
    wr32(header + 24, references - 1);
    if (references == 1) adjust_shared_pages(header, -1);
    return 0;
}

uint64_t ex_query_non_volatile_setting(GuestContext&, const KArgs& a) {
    const uint32_t index = a.arg(0), type_out = a.arg(1), buffer = a.arg(2), buffer_length = a.arg(3),
                   length_out = a.arg(4);
    SettingValue value;
    if (!console_setting(index, value)) {
        log("ExQueryNonVolatileSetting(0x%x): unknown setting", index);
        return kStatusNameNotFound;
    }
    // Type and length are reported even when the buffer turns out too small, so the game can size it.
    if (type_out != 0) wr32(type_out, value.type);
    if (length_out != 0) wr32(length_out, value.length);
    if (buffer_length < value.length) return kStatusBufferTooSmall;
    for (uint32_t i = 0; i < value.length; ++i) wr8(buffer + i, value.bytes[i]);
    return 0;
}

uint64_t obf_dereference_object(GuestContext&, const KArgs& a) {
    kernel::ob_dereference(a.arg(0));
    return 0;
}

uint64_t ob_reference_object_by_name(GuestContext&, const KArgs& a) {
    const uint32_t name = a.arg(0), type = a.arg(2), object_out = a.arg(4);
    const uint16_t length = rd16(name);
    const uint32_t text = rd32(name + 4);
    std::string host_name(length, '\0');
    for (uint32_t i = 0; i < length; ++i) host_name[i] = char(rd8(text + i));
    uint32_t object = 0;
    const uint32_t status = kernel::reference_by_name(host_name, type, &object);
    if (status != 0) {
        log("ObReferenceObjectByName(%s): 0x%08x", host_name.c_str(), status);
        object = 0;
    }
    if (object_out != 0) wr32(object_out, object);
    return status;
}

uint64_t dbg_print(GuestContext&, const KArgs& a) {
    std::string text = format_guest_printf(a.arg(0), a.stack_args + 4);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    log("DbgPrint: %s", text.c_str());
    return 0;
}

// ---- the debug-print formatter ---------------------------------------------------------------------

// What one conversion may add to the text.
constexpr uint32_t kMaxConversion = 511;
// Widths and precisions the game gives are cut so that the host formatter never sees a number it would
// fail on, yet stay large enough that the first kMaxConversion characters come out as with the game's
// number: past a 1,024-character string, a double's 309 integer and 1,074 fraction digits and the
// kMaxConversion characters kept, a larger number only adds padding or zeros that are cut off anyway.
constexpr uint32_t kMaxField = 4096;
constexpr size_t kMaxText = 4095;
constexpr uint32_t kMaxStringUnits = 1024;

struct ArgReader {
    uint32_t at;
    uint32_t next32() {
        const uint32_t v = rd32(at);
        at += 4;
        return v;
    }
};

// A number made of an optional "*" argument and the digits that follow it: `present` whether anything was
// there, `negative` for a negative "*" value.
struct FieldNumber {
    bool present = false;
    bool negative = false;
    uint64_t magnitude = 0;  // the game's number (at most 2^40)
    std::string text;  // as the game wrote it: the "*" value's decimal text, then the digits
};

FieldNumber read_field(uint32_t& f, ArgReader& args) {
    FieldNumber n;
    uint64_t magnitude = 0;
    if (rd8(f) == '*') {
        ++f;
        const int32_t v = int32_t(args.next32());
        n.present = true;
        n.negative = v < 0;
        magnitude = v < 0 ? uint64_t(-int64_t(v)) : uint64_t(v);
        n.text = std::to_string(v);
    }
    // The digits extend the "*" value's decimal text, as if written after it.
    for (uint8_t c = rd8(f); c >= '0' && c <= '9'; c = rd8(++f)) {
        n.present = true;
        magnitude = std::min<uint64_t>(magnitude * 10 + (c - '0'), uint64_t{1} << 40);
        n.text.push_back(char(c));
    }
    n.magnitude = magnitude;
    return n;
}

// The width the host formatter gets for the game's width and precision (0 without one): past kMaxField it
// keeps its distance from the precision (itself cut to kMaxField), which decides how much of the text is
// padding, so the kept characters come out as with the game's numbers.
uint64_t field_width(uint64_t width, uint64_t precision) {
    if (width <= precision) return std::min<uint64_t>(width, kMaxField);
    return std::min<uint64_t>(precision, kMaxField) + std::min<uint64_t>(width - precision, kMaxField);
}

void append_formatted(std::string& text, const char* spec, ...) {
    char out[kMaxConversion + 1];
    va_list list;
    va_start(list, spec);
    const int n = std::vsnprintf(out, sizeof out, spec, list);
    va_end(list);
    // A failed or cut conversion adds only what the buffer holds.
    if (n > 0) text.append(out, std::min<size_t>(size_t(n), kMaxConversion));
}

}  // namespace

void fill_key_bytes(uint32_t seed, uint8_t* out, uint32_t size) {
    uint32_t x = seed;
    for (uint32_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = uint8_t(x);
    }
}

int console_language() {
    const std::string& language = settings().language;
    if (language == "de") return 3;
    if (language == "fr") return 4;
    if (language == "es") return 5;
    if (language == "it") return 6;
    return 1;
}

bool console_setting(uint32_t index, SettingValue& value) {
    std::memset(value.bytes, 0, sizeof value.bytes);
    value.type = 4;
    value.length = 4;
    auto number = [&](uint32_t v) { std::memcpy(value.bytes, &v, 4); };
    const uint64_t mac = net::mac();
    uint8_t online_key[16];
    fill_key_bytes(kKeySeeds.online_key, online_key, sizeof online_key);
    static constexpr char kSerial[] = "000000000001";
    switch (index) {
    case 0x00: case 0x03: case 0x06:
    case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x0F: case 0x10: case 0x11:
        number(0);
        return true;
    case 0x01: case 0x04:
        value.type = 3;
        std::memcpy(value.bytes, "UTC", 4);
        return true;
    case 0x02: case 0x05:
        value.type = 3;
        return true;
    case 0x07:
        number(uint32_t(console_language()));
        return true;
    case 0x12:
    case 0x104:
        number(1);
        return true;
    case 0x103:
        number(0x00400100);
        return true;
    case 0x100:
        value.type = 3;
        value.length = 12;
        std::memcpy(value.bytes, kSerial, 12);
        return true;
    case 0x101:
        value.type = 3;
        value.length = 6;
        for (int i = 0; i < 6; ++i) value.bytes[i] = uint8_t(mac >> (8 * i));
        return true;
    case 0x102:
        value.type = 3;
        value.length = 16;
        std::memcpy(value.bytes, online_key, 16);
        return true;
    case 0xFF: {
        value.type = 3;
        value.length = 256;
        uint8_t* b = value.bytes;
        put32(b + 0x2C, 1);  // game region
        std::memcpy(b + 0x34, kSerial, 12);
        for (int i = 0; i < 6; ++i) b[0x40 + i] = uint8_t(mac >> (8 * i));
        std::memcpy(b + 0x48, online_key, 16);
        put32(b + 0x58, 0x00400100);  // AV region
        std::memcpy(b + 0x68, "UTC", 4);
        std::memcpy(b + 0x6C, "UTC", 4);
        put32(b + 0x90, uint32_t(console_language()));
        put32(b + 0xBC, 1);  // DVD region
        return true;
    }
    default:
        return false;
    }
}

std::string format_guest_printf(uint32_t format, uint32_t arguments) {
    std::string text;
    ArgReader args{arguments};
    uint32_t f = format;
    while (text.size() <= kMaxText) {
        uint8_t c = rd8(f++);
        if (c == 0) break;
        if (c != '%') {
            text.push_back(char(c));
            continue;
        }
        std::string spec = "%";
        for (c = rd8(f); c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; c = rd8(++f)) spec.push_back(char(c));
        const FieldNumber width = read_field(f, args);
        // What an unknown conversion writes back: its text as the game gave it, not the one
        // tamed for the host formatter.
        std::string literal = spec + width.text;
        if (width.present) {
            // A negative "*" width is a left-justified one.
            if (width.negative) spec.push_back('-');
            // A "*" value of 0 with digits after it reads as the zero flag ("05"); a written width
            // never begins with 0, as the flags take every 0 before it.
            if (width.text.size() > 1 && width.text[0] == '0') spec.push_back('0');
        }
        std::string precision_text;
        uint64_t precision_magnitude = 0;
        if (rd8(f) == '.') {
            ++f;
            const FieldNumber precision = read_field(f, args);
            literal += "." + precision.text;
            // A negative precision counts as none (the host formatter would reject the text).
            if (!precision.negative) {
                precision_magnitude = precision.magnitude;
                precision_text = ".";
                if (precision.present)
                    precision_text += std::to_string(std::min<uint64_t>(precision_magnitude, kMaxField));
            }
        }
        if (width.present) spec += std::to_string(field_width(width.magnitude, precision_magnitude));
        spec += precision_text;
        bool wide = false, is64 = false;
        for (c = rd8(f++); c == 'h' || c == 'l' || c == 'L' || c == 'w' || c == 'I'; c = rd8(f++)) {
            if (c == 'l') {
                if (rd8(f) == 'l') {
                    is64 = true;
                    ++f;
                } else {
                    wide = true;
                }
            } else if (c == 'w') {
                wide = true;
            } else if (c == 'I' && rd8(f) == '6' && rd8(f + 1) == '4') {
                is64 = true;
                f += 2;
            }
        }
        switch (c) {
        case 0:
            return text;  // the format ends inside a specification, which is dropped
        case '%':
            text.push_back('%');
            break;
        case 'c':
        case 'C':
            text.push_back(char(args.next32() & 0xFF));
            break;
        case 's':
        case 'S': {
            const uint32_t address = args.next32();
            std::string s;
            if (address == 0) {
                s = "(null)";
            } else if (c == 'S' || wide) {
                for (uint32_t i = 0; i < kMaxStringUnits; ++i) {
                    const uint16_t unit = rd16(address + 2 * i);
                    if (unit == 0) break;
                    s.push_back(char(unit & 0xFF));
                }
            } else {
                for (uint32_t i = 0; i < kMaxStringUnits; ++i) {
                    const uint8_t byte = rd8(address + i);
                    if (byte == 0) break;
                    s.push_back(char(byte));
                }
            }
            append_formatted(text, (spec + "s").c_str(), s.c_str());
            break;
        }
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            const bool is_signed = c == 'd' || c == 'i';
            if (is64) {
                const uint64_t low = args.next32();
                const uint64_t v = low | uint64_t{args.next32()} << 32;
                if (is_signed) {
                    append_formatted(text, (spec + "ll" + char(c)).c_str(), static_cast<long long>(v));
                } else {
                    append_formatted(text, (spec + "ll" + char(c)).c_str(), static_cast<unsigned long long>(v));
                }
            } else {
                const uint32_t v = args.next32();
                if (is_signed) {
                    append_formatted(text, (spec + char(c)).c_str(), static_cast<int>(int32_t(v)));
                } else {
                    append_formatted(text, (spec + char(c)).c_str(), static_cast<unsigned>(v));
                }
            }
            break;
        }
        case 'e':
        case 'f':
        case 'g': {
            const uint64_t low = args.next32();
            const uint64_t bits = low | uint64_t{args.next32()} << 32;
            double v;
            std::memcpy(&v, &bits, sizeof v);
            append_formatted(text, (spec + char(c)).c_str(), v);
            break;
        }
        case 'Z': {
            const uint32_t address = args.next32();
            if (address != 0) {
                const uint16_t length = rd16(address);
                const uint32_t buffer = rd32(address + 4);
                for (uint32_t i = 0; i < length; ++i) text.push_back(char(rd8(buffer + i)));
            }
            break;
        }
        case 'p': {
            char out[16];
            std::snprintf(out, sizeof out, "%08X", args.next32());
            text += out;
            break;
        }
        default:
            text += literal;
            text.push_back(char(c));
            break;
        }
    }
    return text;
}

[[noreturn]] void print_fatal_line(const std::string& text) {
    log("%s", text.c_str());
    std::fprintf(stderr, "zr4-run: %s\n", text.c_str());
    log_close();
    std::fflush(nullptr);
    _exit(0);
}

namespace {

const bool g_bound = [] {
    kernel::register_kdata("HalDiskCachePartitionCount", 0, &init_partition_count);
    // The counted strings keep their text after the 8-byte header, which the table's size would cut off.
    kernel::register_kdata("HalDiskModelNumber", 64, &init_disk_model);
    kernel::register_kdata("HalDiskSerialNumber", 64, &init_disk_serial);
    kernel::register_kdata("XeImageFileName", 64, &init_image_name);
    kernel::register_kdata("LaunchDataPage", 0, &init_launch_data_page);
    kernel::register_kdata("XboxHardwareInfo", 0, &init_hardware_info);
    kernel::register_kdata("XboxKrnlVersion", 0, &init_kernel_version);
    kernel::register_kdata("HalBootSMCVideoMode", 0, &init_smc_video_mode);
    kernel::register_kdata("XboxHDKey", 0, &init_hd_key);
    kernel::register_kdata("XboxSignatureKey", 0, &init_signature_key);
    kernel::register_kdata("XboxLANKey", 0, &init_lan_key);
    kernel::register_kdata("XboxAlternateSignatureKeys", 0, &init_alternate_keys);
    kernel::register_kdata("XePublicKeyData", 0, &init_public_key);
    kernel::register_kdata("IdexChannelObject", 0, &init_channel_object);

    state();
    kernel::register_handler("HalReturnToFirmware", &hal_return_to_firmware);
    kernel::register_handler("HalInitiateShutdown", &hal_initiate_shutdown);
    kernel::register_handler("HalIsResetOrShutdownPending", &hal_is_reset_or_shutdown_pending);
    kernel::register_handler("HalRegisterShutdownNotification", &hal_register_shutdown_notification);
    kernel::register_handler("HalGetInterruptVector", &hal_get_interrupt_vector);
    kernel::register_handler("HalReadWritePCISpace", &hal_read_write_pci_space);
    kernel::register_handler("AvGetSavedDataAddress", &av_get_saved_data_address);
    kernel::register_handler("AvSetSavedDataAddress", &av_set_saved_data_address);
    kernel::register_handler("AvSendTVEncoderOption", &av_send_tv_encoder_option);
    kernel::register_handler("AvSetDisplayMode", &av_set_display_mode);
    kernel::register_handler("PhyInitialize", &phy_initialize);
    kernel::register_handler("PhyGetLinkState", &phy_get_link_state);
    kernel::register_handler("XeLoadSection", &xe_load_section);
    kernel::register_handler("XeUnloadSection", &xe_unload_section);
    kernel::register_handler("ExQueryNonVolatileSetting", &ex_query_non_volatile_setting);
    kernel::register_handler("ObfDereferenceObject", &obf_dereference_object);
    kernel::register_handler("ObReferenceObjectByName", &ob_reference_object_by_name);
    kernel::register_handler("DbgPrint", &dbg_print);
    return true;
}();

}  // namespace
}  // namespace zr4rt::services
