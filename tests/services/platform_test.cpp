// The platform exports as the game calls them: the data exports' bytes, the console settings store, the
// HAL, AV, PHY, section and object exports, the debug-print formatter, and the exports that end the run
// (watched from outside, in forked children).
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zr4test/child.hpp"
#include "zr4test/kernel_world.hpp"
#include "services/platform.hpp"
#include "test_files.hpp"
#include "zr4rt/config.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/objects.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using kworld::galloc;
namespace fs = std::filesystem;

// Every run of this program reads its own settings file, whose language comes from ZR4_TEST_LANGUAGE
// (default "fr"): set before main, so before the runtime reads its settings.
const zr4test::ScratchDir g_scratch;
// Runs during static initialization, after g_scratch above it in this file, so the settings file
// and XDG_CONFIG_HOME exist before main; setenv overwrites any inherited value, and each process,
// the children started below included, gets its own scratch directory and file.
const fs::path g_home = [] {
    const fs::path home = g_scratch.path();
    fs::create_directories(home / "zr4-native");
    const char* language = std::getenv("ZR4_TEST_LANGUAGE");
    std::ofstream(home / "zr4-native/settings.toml") << "[game]\nlanguage = \"" << (language ? language : "fr")
                                                      << "\"\n";
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    return home;
}();

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Copies n bytes of guest memory starting at guest address at.
Bytes get(uint32_t at, size_t n) { return Bytes(zr4_mem + at, zr4_mem + at + n); }
// Places text and its NUL in newly allocated guest memory and returns their guest address.
uint32_t put_text(const std::string& text) {
    const uint32_t at = galloc(uint32_t(text.size()) + 1);
    std::memcpy(zr4_mem + at, text.c_str(), text.size() + 1);
    return at;
}

class Platform : public ::testing::Test {
protected:
    // run.log is opened before the suite's tests and collects what every call logs, so checks look
    // for a line with find rather than compare the whole file.
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(zr4rt::log_open((g_home / "run.log").string(), error)) << error;
    }
    static std::string run_log() { return read_file(g_home / "run.log"); }
    kworld::HostCaller host;
};

// ---- data exports ----------------------------------------------------------------------------------

Bytes export_block(const char* name, uint32_t guest) {
    // Builds a data export's bytes as they would be placed at guest address guest: the row gives
    // the ordinal, kdata_size the block length, and the initializer fills a zeroed block,
    // computing any addresses inside it from guest.
    const zr4rt::kernel::ExportRow* row = zr4rt::kernel::find_export(name);
    EXPECT_NE(row, nullptr) << name;
    const uint32_t size = zr4rt::kernel::kdata_size(row->ordinal);
    Bytes block(size, 0);
    zr4rt::kernel::KdataInitializer init = zr4rt::kernel::kdata_initializer(row->ordinal);
    EXPECT_NE(init, nullptr) << name;
    if (init != nullptr) init(block.data(), guest, size);
    return block;
}

void put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

Bytes counted_string_block(uint32_t guest, const std::string& text) {
    Bytes b(64, 0);
    // The first word packs the text length in its low half and length plus one in its high half,
    // and the second points at the text 16 bytes into the block; for "ZR4N00000001" that gives
    // 0x000D000C and guest + 0x10.
    put32(b, 0, uint32_t(text.size()) | uint32_t(text.size() + 1) << 16);
    put32(b, 4, guest + 16);
    std::memcpy(b.data() + 16, text.data(), text.size());
    return b;
}

TEST_F(Platform, DataExportsHoldTheirBytes) {
    // A fixed placement address, so the pointers expected inside the blocks can be computed.
    const uint32_t g = 0x80123450;
    Bytes channel(512, 0);
    channel[0x24] = 0x14;
    channel[0x25] = 0x0C;
    // Both words hold the guest address of offset 0x28 itself.
    put32(channel, 0x28, g + 0x28);
    put32(channel, 0x2C, g + 0x28);
    // XboxKrnlVersion's eight bytes read as 16-bit little-endian words 1, 0, 0x16CE and 1, which
    // the end-to-end guest prints as 1.0.5838.1.
    const std::map<std::string, Bytes> golden = {
        {"HalDiskCachePartitionCount", {3, 0, 0, 0}},
        {"HalDiskModelNumber", counted_string_block(g, "ZR4-NATIVE VIRTUAL DISK")},
        {"HalDiskSerialNumber", counted_string_block(g, "ZR4N00000001")},
        {"XeImageFileName", counted_string_block(g, "\\Device\\CdRom0\\default.xbe")},
        {"LaunchDataPage", {0, 0, 0, 0}},
        {"XboxHardwareInfo", {0, 0, 0, 0, 0xA3, 0xB2, 0, 0}},
        {"XboxKrnlVersion", {1, 0, 0, 0, 0xCE, 0x16, 1, 0}},
        {"HalBootSMCVideoMode", {1, 0, 0, 0}},
        {"IdexChannelObject", channel},
    };
    for (const auto& [name, bytes] : golden) EXPECT_EQ(export_block(name.c_str(), g), bytes) << name;
    // The placed size of the counted strings leaves room for their text.
    EXPECT_EQ(zr4rt::kernel::kdata_size(41), 64u);
}

TEST_F(Platform, KeyMaterialIsTheSameOnEveryRunAndVersion) {
    // The key generator: every byte the low 8 bits of the next xorshift32 state from the export's seed.
    Bytes hd_key = export_block("XboxHDKey", 0);
    // The expected bytes are regenerated here from the exported seed; only the first 16 bytes of
    // XboxHDKey are checked this way.
    uint32_t x = zr4rt::services::kKeySeeds.hd_key;
    for (int i = 0; i < 16; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        EXPECT_EQ(hd_key[i], uint8_t(x)) << i;
    }
    const Bytes blob = export_block("XePublicKeyData", 0);
    // 284 bytes: a 4-byte tag, four 32-bit header words, 256 bytes (2048 bits) from offset 20 to
    // 275, then 8 zero bytes.
    ASSERT_EQ(blob.size(), 284u);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "RSA1");
    const uint32_t header[] = {264, 2048, 255, 65537};
    EXPECT_EQ(std::memcmp(blob.data() + 4, header, sizeof header), 0);
    // The last of those 256 bytes must have its top bit set and the first must be odd.
    EXPECT_EQ(blob[275] & 0x80, 0x80);
    EXPECT_EQ(blob[20] & 0x01, 0x01);
    EXPECT_EQ(Bytes(blob.begin() + 276, blob.end()), Bytes(8, 0));

    // One digest over all of it, the online key of the settings store included: saves and LAN peers rely
    // on these bytes, so any change here must be deliberate.
    Bytes all;
    for (const char* name : {"XboxHDKey", "XboxSignatureKey", "XboxLANKey", "XboxAlternateSignatureKeys",
                             "XePublicKeyData"}) {
        const Bytes b = export_block(name, 0);
        all.insert(all.end(), b.begin(), b.end());
    }
    zr4rt::services::SettingValue online, block;
    ASSERT_TRUE(zr4rt::services::console_setting(0x102, online));
    ASSERT_TRUE(zr4rt::services::console_setting(0xFF, block));
    // The online key, setting 0x102, must equal the 16 bytes at 0x48 of the whole settings block
    // 0xFF.
    EXPECT_EQ(std::memcmp(online.bytes, block.bytes + 0x48, 16), 0);
    all.insert(all.end(), online.bytes, online.bytes + 16);
    uint8_t digest[20];
    SHA1(all.data(), all.size(), digest);
    char hex[41];
    for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(std::string(hex), "7e8184e2acd09c3bf21aa926685f529184c29563");
}

// ---- settings store --------------------------------------------------------------------------------

struct SettingQuery {
    // status is the export's return value; type and length are read back from guest memory after
    // the call.
    uint32_t status, type, length;
    Bytes buffer;
};

class PlatformSettings : public Platform {
protected:
    // Seeds the type and length slots with 0xDDDDDDDD and the 300-byte buffer with 0xCC so
    // anything the export leaves unwritten stays recognizable, then reads back 260 bytes, four
    // past the largest length asked for, to catch writes beyond it.
    SettingQuery query(uint32_t index, uint32_t buffer_length) {
        const uint32_t type = galloc(4), length = galloc(4), buffer = galloc(300);
        M32(type) = M32(length) = 0xDDDDDDDD;
        std::memset(zr4_mem + buffer, 0xCC, 300);
        SettingQuery q;
        // The arguments follow the export's order: index, type address, buffer, buffer length,
        // result length address.
        q.status = host.call("ExQueryNonVolatileSetting", {index, type, buffer, buffer_length, length});
        q.type = M32(type);
        q.length = M32(length);
        q.buffer = get(buffer, 260);
        return q;
    }
};

TEST_F(PlatformSettings, TableGivesTypeLengthAndValue) {
    struct Case {
        uint32_t index, type;
        Bytes value;
    };
    // Value lengths differ by index (4, 6 or 12 bytes); index 0x07 gives 4 because this process
    // runs with the default language fr.
    const Case cases[] = {
        {0x00, 4, {0, 0, 0, 0}},     {0x11, 4, {0, 0, 0, 0}},       {0x01, 3, {'U', 'T', 'C', 0}},
        {0x05, 3, {0, 0, 0, 0}},     {0x07, 4, {4, 0, 0, 0}},       {0x12, 4, {1, 0, 0, 0}},
        {0x103, 4, {0, 1, 0x40, 0}}, {0x104, 4, {1, 0, 0, 0}},      {0x101, 3, {0x00, 0x50, 0xF2, 0x00, 0x00, 0x01}},
        {0x100, 3, Bytes{'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '1'}},
    };
    for (const Case& c : cases) {
        const SettingQuery q = query(c.index, 256);
        EXPECT_EQ(q.status, 0u) << c.index;
        EXPECT_EQ(q.type, c.type) << c.index;
        EXPECT_EQ(q.length, c.value.size()) << c.index;
        EXPECT_EQ(Bytes(q.buffer.begin(), q.buffer.begin() + long(c.value.size())), c.value) << c.index;
        // The byte just past the value must keep its 0xCC fill.
        EXPECT_EQ(q.buffer[c.value.size()], 0xCC) << "nothing past the value, index " << c.index;
    }
}

TEST_F(PlatformSettings, WholeBlockSmallBufferAndUnknownIndex) {
    // Index 0xFF returns the whole 256-byte block as type 3.
    const SettingQuery block = query(0xFF, 256);
    EXPECT_EQ(block.status, 0u);
    EXPECT_EQ(block.type, 3u);
    EXPECT_EQ(block.length, 256u);
    zr4rt::services::SettingValue online;
    zr4rt::services::console_setting(0x102, online);
    // The block is rebuilt from the single settings: 0x00400100 at 0x58 is index 0x103's bytes {0,
    // 1, 0x40, 0} read little-endian, 4 at 0x90 is the language, and the serial, MAC and online
    // key sit at 0x34, 0x40 and 0x48.
    Bytes expected(256, 0);
    put32(expected, 0x2C, 1);
    std::memcpy(expected.data() + 0x34, "000000000001", 12);
    const uint8_t mac[6] = {0x00, 0x50, 0xF2, 0x00, 0x00, 0x01};
    std::memcpy(expected.data() + 0x40, mac, 6);
    std::memcpy(expected.data() + 0x48, online.bytes, 16);
    put32(expected, 0x58, 0x00400100);
    std::memcpy(expected.data() + 0x68, "UTC", 4);
    std::memcpy(expected.data() + 0x6C, "UTC", 4);
    put32(expected, 0x90, 4);
    put32(expected, 0xBC, 1);
    EXPECT_EQ(Bytes(block.buffer.begin(), block.buffer.begin() + 256), expected);

    const SettingQuery small = query(0x100, 4);
    // A 4-byte buffer for the 12-byte serial fails, yet still reports the type and the 12 bytes
    // needed.
    EXPECT_EQ(small.status, 0xC0000023u);
    EXPECT_EQ(small.type, 3u);
    EXPECT_EQ(small.length, 12u);
    EXPECT_EQ(small.buffer, Bytes(260, 0xCC)) << "the buffer is not touched";

    const SettingQuery unknown = query(0x105, 256);
    // An unknown index fails without writing type or length, which keep their 0xDD fill, and is
    // logged.
    EXPECT_EQ(unknown.status, 0xC0000034u);
    EXPECT_EQ(unknown.type, 0xDDDDDDDDu);
    EXPECT_EQ(unknown.length, 0xDDDDDDDDu);
    EXPECT_NE(run_log().find("ExQueryNonVolatileSetting(0x105): unknown setting"), std::string::npos);

    // Both report addresses may be 0.
    EXPECT_EQ(host.call("ExQueryNonVolatileSetting", {0x07, 0, galloc(4), 4, 0}), 0u);
}

// Setting 7 follows the settings file's language; run once per language in a process of its own, since
// the runtime reads its settings once.
TEST(PlatformLanguage, SettingSevenFollowsTheLanguage) {
    const std::map<std::string, uint32_t> numbers = {{"fr", 4}, {"de", 3}, {"es", 5}, {"it", 6}, {"en", 1}, {"pt", 1}};
    const char* language = std::getenv("ZR4_TEST_LANGUAGE");
    // Checks this process's language, whose settings file was written from ZR4_TEST_LANGUAGE
    // before main; en and pt both give 1.
    EXPECT_EQ(zr4rt::services::console_language(), int(numbers.at(language ? language : "fr")));
    // Only the parent run, which has no ZR4_TEST_LANGUAGE, starts children, so a child never
    // starts more.
    if (language != nullptr) return;
    for (const auto& [name, number] : numbers) {
        if (name == "fr") continue;
        // Each other language reruns this test binary, filtered to this suite, with the variable
        // set, so the child writes and reads a settings file in that language.
        const kworld::ChildResult child =
            kworld::run_program({"/proc/self/exe", "--gtest_filter=PlatformLanguage.*"}, {"ZR4_TEST_LANGUAGE=" + name});
        EXPECT_EQ(child.code, 0) << name << child.out << child.err;
    }
}

// ---- HAL, AV, PHY, sections, objects ---------------------------------------------------------------

TEST_F(Platform, InterruptVectorsEncoderOptionsAndPci) {
    const uint32_t irql = galloc(4);
    M32(irql) = 0xEEEEEEEE;
    // The expected values fit vector 0x30 + n and IRQL 27 - n: n = 3 gives 0x33 and 24, n = 15
    // gives 0x3F and 12.
    EXPECT_EQ(host.call("HalGetInterruptVector", {3, irql}), 0x33u);
    EXPECT_EQ(M32(irql), 0xEEEEEE18u) << "IRQL 24 in the byte only";
    EXPECT_EQ(host.call("HalGetInterruptVector", {15, irql}), 0x3Fu);
    EXPECT_EQ(zr4_mem[irql], 12);
    // 16 is out of range: the result is 0 and the IRQL byte keeps its last value.
    EXPECT_EQ(host.call("HalGetInterruptVector", {16, irql}), 0u);
    EXPECT_EQ(zr4_mem[irql], 12);
    // A null IRQL address still returns the vector.
    EXPECT_EQ(host.call("HalGetInterruptVector", {4, 0}), 0x34u);

    const uint32_t result = galloc(4);
    // Each option writes its fixed value into the result word, reseeded with 0xDEAD before every
    // call; option 9 writes 0 and is logged with its parameter.
    const std::pair<uint32_t, uint32_t> options[] = {{6, 0x00400104}, {16, 1}, {17, 1}, {9, 0}};
    for (const auto& [option, value] : options) {
        M32(result) = 0xDEAD;
        EXPECT_EQ(host.call("AvSendTVEncoderOption", {0xFD680000, option, 0x77, result}), 0u);
        EXPECT_EQ(M32(result), value) << option;
    }
    // A null result address is accepted.
    EXPECT_EQ(host.call("AvSendTVEncoderOption", {0xFD680000, 6, 0, 0}), 0u);
    EXPECT_NE(run_log().find("AvSendTVEncoderOption(option 9, param 0x77)"), std::string::npos);

    const uint32_t pci = galloc(16);
    // The arguments are bus, slot, register, buffer, length and a write flag, as the logged text
    // shows; a 6-byte read fills 0xFF and leaves the two bytes after it alone.
    EXPECT_EQ(host.call("HalReadWritePCISpace", {0, 1, 0x10, pci, 6, 0}), 0u);
    EXPECT_EQ(get(pci, 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}));
    std::memset(zr4_mem + pci, 0x12, 8);
    EXPECT_EQ(host.call("HalReadWritePCISpace", {0, 1, 0x10, pci, 8, 1}), 0u);
    EXPECT_EQ(get(pci, 8), Bytes(8, 0x12)) << "a write changes nothing";
    EXPECT_NE(run_log().find("HalReadWritePCISpace(bus 0, slot 0x1, reg 0x10, len 8, write)"), std::string::npos);
    // A 32-byte buffer starting 16 bytes below the 4 GiB end of guest addresses is refused with a
    // nonzero status.
    EXPECT_NE(host.call("HalReadWritePCISpace", {0, 1, 0x10, 0xFFFFFFF0u, 0x20, 0}), 0u);

    // The saved data address starts at 0 and then returns whatever was last set.
    EXPECT_EQ(host.call("AvGetSavedDataAddress", {}), 0u);
    host.call("AvSetSavedDataAddress", {0x83F00000});
    EXPECT_EQ(host.call("AvGetSavedDataAddress", {}), 0x83F00000u);
    EXPECT_EQ(host.call("PhyInitialize", {0, 0}), 0u);
    EXPECT_EQ(host.call("PhyGetLinkState", {0}), 0u) << "online play is off";
    EXPECT_EQ(host.call("HalIsResetOrShutdownPending", {}), 0u);
    EXPECT_EQ(host.call("HalRegisterShutdownNotification", {galloc(16), 1}), 0u);
}

TEST_F(Platform, SectionsCountLoadsAndSharedPagesOnce) {
    // A 36-byte section header: the reference count at 24, and at 28 and 32 guest pointers to the
    // 16-bit shared-page counts.
    const uint32_t header = galloc(36), head = galloc(2), tail = galloc(2);
    M32(header + 28) = head;
    M32(header + 32) = tail;
    M16(head) = 5;
    M16(tail) = 0;
    EXPECT_EQ(host.call("XeLoadSection", {header}), 0u);
    EXPECT_EQ(host.call("XeLoadSection", {header}), 0u);
    // Two loads give a reference count of 2, yet the shared-page counts rise only on the first
    // load, 5 to 6 and 0 to 1.
    EXPECT_EQ(M32(header + 24), 2u);
    EXPECT_EQ(M16(head), 6);
    EXPECT_EQ(M16(tail), 1);
    EXPECT_EQ(host.call("XeUnloadSection", {header}), 0u);
    // The shared-page counts drop only when the last reference goes.
    EXPECT_EQ(M16(head), 6);
    EXPECT_EQ(host.call("XeUnloadSection", {header}), 0u);
    EXPECT_EQ(M32(header + 24), 0u);
    EXPECT_EQ(M16(head), 5);
    EXPECT_EQ(M16(tail), 0);
    // Unloading at count 0 fails with an error status and changes nothing.
    EXPECT_EQ(host.call("XeUnloadSection", {header}), 0xC000000Du);
    EXPECT_EQ(M16(head), 5);
    // Without shared-page counts only the reference count moves.
    const uint32_t bare = galloc(36);
    EXPECT_EQ(host.call("XeLoadSection", {bare}), 0u);
    EXPECT_EQ(M32(bare + 24), 1u);
}

TEST_F(Platform, ObjectsByNameAndDereference) {
    bool existed = false;
    // Created under a lowercase name and looked up below with different letter case, so the name
    // lookup ignores case.
    const uint32_t event = zr4rt::kernel::create_object(zr4rt::kernel::kObEvent, 16, "\\zr4test\\platformevent", &existed);
    ASSERT_NE(event, 0u);
    zr4rt::kernel::ob_reference(event);  // the test's own reference keeps it alive
    const std::string name = "\\ZR4TEST\\PlatformEvent";
    const uint32_t text = put_text(name), string = galloc(8), out = galloc(4);
    // A counted string: 16-bit length at 0, text pointer at 4; the export reads length bytes, as
    // the shortened lookup below relies on.
    M16(string) = uint16_t(name.size());
    M32(string + 4) = text;
    EXPECT_EQ(host.call("ObReferenceObjectByName", {string, 0, 0, 0, out}), 0u);
    EXPECT_EQ(M32(out), event);
    zr4rt::kernel::ObjectRecord record;
    ASSERT_TRUE(zr4rt::kernel::object_record(event, &record));
    // The lookup adds one reference to the test's own, giving 2.
    EXPECT_EQ(record.pointer_count, 2);
    // ObfDereferenceObject takes its object in ECX, not in the argument list.
    host.ctx.r[ECX] = event;
    EXPECT_EQ(host.call("ObfDereferenceObject", {}), 0u);
    ASSERT_TRUE(zr4rt::kernel::object_record(event, &record));
    EXPECT_EQ(record.pointer_count, 1);

    M16(string) = 5;  // "\ZR4T": no such object
    EXPECT_EQ(host.call("ObReferenceObjectByName", {string, 0, 0, 0, out}), 0xC0000034u);
    // A failed lookup writes 0 to the out address.
    EXPECT_EQ(M32(out), 0u);
    EXPECT_NE(run_log().find("ObReferenceObjectByName(\\ZR4T): 0xc0000034"), std::string::npos);
}

// ---- the debug print -------------------------------------------------------------------------------

TEST_F(Platform, DebugPrintFormatsFromGuestMemory) {
    const uint32_t hello = put_text("hello"), wide = galloc(16);
    const char16_t wide_text[] = u"W\u0141de";  // units reduced to their low byte: 0x141 gives 'A'
    std::memcpy(zr4_mem + wide, wide_text, sizeof wide_text);
    const uint32_t counted = galloc(8), counted_text = put_text("xyzw");
    M16(counted) = 3;
    M32(counted + 4) = counted_text;
    const uint32_t endless = galloc(2000);
    std::memset(zr4_mem + endless, 'e', 2000);
    // The double is split into two 32-bit slots, half[0] first, the order in which %f reads them
    // below.
    double one_and_half = 1.5;
    uint32_t half[2];
    std::memcpy(half, &one_and_half, 8);

    struct Case {
        const char* format;
        std::vector<uint32_t> args;
        std::string expected;
    };
    // Each argument takes one 4-byte slot and 64-bit conversions take two, low word first: %I64x
    // reads 0x89abcdef, 0x01234567 as 0x0123456789abcdef, %lld reads 0xFFFFFFFE, 0xFFFFFFFF as -2,
    // and %I64u reads 7, 1 as 4294967303.
    const Case cases[] = {
        {"%d %s\n", {5, 0}, "5 (null)\n"},
        {"abc%", {}, "abc"},
        {"abc%-08", {}, "abc"},
        {"%5q|%%|%y", {}, "%5q|%|%y"},
        // An unknown conversion is written back as given, "*" values in their decimal text.
        {"%600q|%*7q|%.*q|%-*.*y", {5, uint32_t(-3), 2000, 9}, "%600q|%57q|%.-3q|%-2000.9y"},
        {"[%ls][%S][%ws][%hs]", {wide, wide, wide, hello}, "[WAde][WAde][WAde][hello]"},
        {"%I64x %lld %I64u", {0x89abcdef, 0x01234567, 0xFFFFFFFE, 0xFFFFFFFF, 7, 1}, "123456789abcdef -2 4294967303"},
        {"%x %I32x", {0xff}, "ff %32x"},  // a lone I is passed over; 3 is no conversion
        {"[%Z][%Z]", {counted, 0}, "[xyz][]"},
        {"%p %c%C", {0xbeef, 0x141, 'b'}, "0000BEEF Ab"},
        {"[%*d][%-*d][%*d]", {6, 42, 4, 7, uint32_t(-3), 9}, "[    42][7   ][9  ]"},
        // Digits after a "*" extend its value's text: a 0 from the argument then reads as the zero flag.
        {"[%*5d][%*5d]", {0, 42, 1, 42}, "[00042][             42]"},
        {"[%.*s][%.*d][%08.3f]", {2, hello, uint32_t(-1), 42, half[0], half[1]}, "[he][42][0001.500]"},
        {"[%10.4s][%-6s]", {hello, hello}, "[      hell][hello ]"},
        {"%+d % d %#x %o %X %u %i", {5, 6, 255, 8, 0xabc, 0xFFFFFFFF, uint32_t(-9)}, "+5  6 0xff 10 ABC 4294967295 -9"},
    };
    for (const Case& c : cases) {
        // Each case gets fresh guest copies of its format and arguments.
        const uint32_t format = put_text(c.format), args = galloc(64);
        for (size_t i = 0; i < c.args.size(); ++i) M32(args + 4 * uint32_t(i)) = c.args[i];
        EXPECT_EQ(zr4rt::services::format_guest_printf(format, args), c.expected) << c.format;
    }

    // Huge widths are cut to what one conversion may give, and nothing beyond what it wrote is added.
    const uint32_t args = galloc(16);
    // %*d reads its width, 0x7FFFFFFF, from the first slot; the other formats start at the 1 in
    // the second.
    M32(args) = 0x7FFFFFFF;
    M32(args + 4) = 1;
    for (const char* format : {"%999999999999d", "%*d", "%2147483648d|", "%.99999999999d"}) {
        const std::string text = zr4rt::services::format_guest_printf(put_text(format), format[1] == '*' ? args : args + 4);
        EXPECT_GE(text.size(), 511u) << format;
        EXPECT_LE(text.size(), 512u) << format;
        // The kept characters are all padding: spaces from a width, zeros from a precision.
        EXPECT_EQ(text.substr(0, 511).find_first_not_of(" 0"), std::string::npos) << format;
    }
    // A width or precision past what one conversion keeps still pads as the game wrote it, so the kept
    // characters are all padding, as the host formatter gives them before the cut.
    const uint32_t five = galloc(4), hello_arg = galloc(4);
    // Each format below gets the address of a slot: one holding 5, or one holding the guest
    // address of "hello".
    M32(five) = 5;
    M32(hello_arg) = hello;
    struct Padded {
        const char* format;
        uint32_t args;
        std::string expected;
    };
    const Padded padded[] = {
        {"%600d", five, std::string(511, ' ')},         {"%-600d", five, "5" + std::string(510, ' ')},
        {"%.600d", five, std::string(511, '0')},        {"%20.529d", five, std::string(511, '0')},
        {"%1200s", hello_arg, std::string(511, ' ')},   {"%-1200s", hello_arg, "hello" + std::string(506, ' ')},
        // ... also when width and precision both pass 4,096: the padding is their difference
        {"%5000.4500d", five, std::string(500, ' ') + std::string(11, '0')},
        {"%4200.4100u", five, std::string(100, ' ') + std::string(411, '0')},
        {"%9000.4100x", five, std::string(511, ' ')},   {"%-5000.4500d", five, std::string(511, '0')},
    };
    for (const Padded& p : padded) {
        EXPECT_EQ(zr4rt::services::format_guest_printf(put_text(p.format), p.args), p.expected) << p.format;
    }
    // One conversion gives at most 511 characters, however long the string; the text stops once it holds
    // more than 4,095 bytes.
    M32(args) = endless;
    EXPECT_EQ(zr4rt::services::format_guest_printf(put_text("%s"), args), std::string(511, 'e'));
    // A 5000-byte literal format yields exactly 4096 bytes.
    EXPECT_EQ(zr4rt::services::format_guest_printf(put_text(std::string(5000, 'a')), args).size(), 4096u);

    // Through the export: the arguments follow the format on the stack; trailing line ends are dropped.
    const uint32_t format = put_text("DbgPrint test %d %s\r\n");
    // The export reads the format and then the arguments 5 and 0 that follow it on the stack; the
    // null string prints as (null).
    EXPECT_EQ(host.call("DbgPrint", {format, 5, 0}), 0u);
    EXPECT_NE(run_log().find("DbgPrint: DbgPrint test 5 (null)\n"), std::string::npos);
}

// ---- the ends of a run -----------------------------------------------------------------------------

struct EndCase {
    // routine is passed to HalReturnToFirmware, code is the expected exit status and stderr_text
    // the expected message.
    uint32_t routine;
    int code;
    const char* stderr_text;
};

TEST(PlatformEnds, ReturnToFirmwareEndsTheRun) {
    // Routines 0 to 2 end with status 0; 3, 4 and the unknown 9 end with 72 and a fatal prefix,
    // and 9 is named ?.
    const EndCase cases[] = {
        {0, 0, "zr4-run: HalReturnToFirmware(Halt): the game quit"},
        {1, 0, "zr4-run: HalReturnToFirmware(Reboot): the game quit"},
        {2, 0, "zr4-run: HalReturnToFirmware(QuickReboot): the game quit"},
        {3, 72, "zr4-run: fatal: HalReturnToFirmware(KdReboot): the game ended abnormally"},
        {4, 72, "zr4-run: fatal: HalReturnToFirmware(FatalErrorReboot): the game ended abnormally"},
        {9, 72, "zr4-run: fatal: HalReturnToFirmware(?): the game ended abnormally"},
    };
    for (const EndCase& c : cases) {
        const fs::path log = g_home / ("end-" + std::to_string(c.routine) + ".log");
        // Each routine runs in its own forked child with its own log, since the call ends the
        // process; the returns 3 and 4 mark a failed log open or a call that came back.
        const kworld::ChildResult child = kworld::run_in_child([&] {
            std::string error;
            if (!zr4rt::log_open(log.string(), error)) return 3;
            kworld::HostCaller host;
            host.call("HalReturnToFirmware", {c.routine});
            return 4;  // not reached
        });
        EXPECT_TRUE(child.exited) << c.routine;
        EXPECT_EQ(child.code, c.code) << c.routine << child.err;
        EXPECT_NE(child.err.find(c.stderr_text), std::string::npos) << child.err;
        const std::string logged = read_file(log);
        // strchr from the first 'H' drops the zr4-run and fatal prefixes, so the log must hold the
        // message from HalReturnToFirmware on.
        EXPECT_NE(logged.find(std::strchr(c.stderr_text, 'H')), std::string::npos) << logged;
    }
}

TEST(PlatformEnds, ShutdownAndTheDisplayModeMilestone) {
    kworld::ChildResult child = kworld::run_in_child([] {
        kworld::HostCaller host;
        // Shutdown ends the child with status 0 before its return 4 is reached.
        host.call("HalInitiateShutdown", {});
        return 4;
    });
    EXPECT_EQ(child.code, 0);
    EXPECT_NE(child.err.find("zr4-run: HalInitiateShutdown: the game shut the console down\n"), std::string::npos)
        << child.err;

    // Without the stop the call returns 0 and the child returns 5; with it the process ends inside
    // the call with status 0.
    for (bool stop : {false, true}) {
        child = kworld::run_in_child([stop] {
            // The setting is changed only in the forked child, so the parent's configuration stays
            // as it was.
            zr4rt::config().stop_at_display_mode = stop;
            kworld::HostCaller host;
            const uint32_t status = host.call("AvSetDisplayMode", {0xFD000000, 0, 3, 0x12, 2560, 0x83C00000});
            std::fprintf(stderr, "returned %u\n", status);
            return 5;
        });
        EXPECT_TRUE(child.exited);
        EXPECT_EQ(child.code, stop ? 0 : 5);
        const std::string milestone =
            "milestone: AvSetDisplayMode(mode=0x00000003, format=0x12, pitch=2560, fb=0x83c00000)";
        // The milestone reaches stderr only when the stop is on; the end-to-end test finds it in
        // the run log without the stop.
        EXPECT_EQ(child.err.find("zr4-run: " + milestone) != std::string::npos, stop) << child.err;
        EXPECT_EQ(child.err.find("returned 0") != std::string::npos, !stop) << child.err;
    }
}

}  // namespace
