// Kernel import slots and data exports in guest memory. The placement of data exports lasts for the
// process, so every case runs in a child of its own; guest RAM is a shared memory file, so the parent
// can still look at it after a child has stopped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "../runtime/test_files.hpp"
#include "zr4test/child.hpp"
#include "guest_call.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/reader.h"
#ifdef ZR4_HAVE_FIXTURES
#include "zr4test/xbe_writer.h"
#endif

namespace {

using namespace kerneltest;
using kworld::ChildResult;
using kworld::run_in_child;
using kworld::run_program;
using namespace zr4rt::kernel;
using zr4rt::mem::kRamView;

// A thunk table for the raw form, in RAM well above what the allocator hands out first.
constexpr uint32_t kThunks = kRamView + 0x02000000;

// Keeps the text after the first "] " of each log line, dropping the time-stamp prefix; a line
// without one is kept whole.
std::vector<std::string> log_texts(const std::string& path) {
    std::vector<std::string> texts;
    for (const std::string& line : zr4test::read_lines(path)) {
        size_t close = line.find("] ");
        texts.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return texts;
}

// The line init_thunks logs for each data object it places; the ", zeros" suffix marks an object
// with no initialiser, which is left as cleared memory.
std::string placed_line(const char* name, uint32_t address, uint32_t size, bool zeros) {
    char text[160];
    std::snprintf(text, sizeof text, "kernel data %s at 0x%08x (%u bytes)%s", name, address, size, zeros ? ", zeros" : "");
    return text;
}

class ImportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Guest memory is also mapped in the parent, so after a child stops the parent can read
        // the slots it left in the shared RAM.
        ensure_guest_memory();
        log_path = dir / "run.log";
    }
    // In the child: a log, a kernel allocator over all of RAM with its first megabyte dirtied, so that a
    // block handed out is only zero if init_thunks cleared it.
    void start_kernel(zr4rt::mem::PhysAlloc& phys) {
        std::string error;
        ASSERT_TRUE(zr4rt::log_open(log_path, error)) << error;
        std::memset(zr4_mem + kRamView, 0xCC, 1u << 20);
        // The allocator is handed to the kernel layer by init; data imports stop with code 74
        // unless this has happened before init_thunks.
        phys.init();
        init(phys);
    }
    void write_slots(const std::vector<uint32_t>& ordinals, uint32_t at = kThunks) {
        // Slots are written in raw form, the ordinal with bit 31 set, which is how an executable's
        // loaded thunk table holds them before the rewrite.
        for (size_t i = 0; i < ordinals.size(); ++i) set_guest_u32(at + 4 * uint32_t(i), ordinals[i] | 0x80000000u);
    }
    uint32_t slot(size_t i, uint32_t at = kThunks) { return guest_u32(at + 4 * uint32_t(i)); }
    // A failed EXPECT in a child never reaches the parent's results, so the child's exit code
    // carries the verdict.
    static int verdict() { return ::testing::Test::HasFailure() ? 1 : 0; }

    zr4test::ScratchDir dir;
    std::string log_path;
};

// KeTickCount takes offset 0 of a page-aligned block and ExEventObjectType comes 16 bytes later,
// because its 4 bytes round up to the 16-byte step.
TEST_F(ImportsTest, DataExportsShareOneClearedPageAtSixteenByteSteps) {
    ChildResult child = run_in_child([&] {
        zr4rt::mem::PhysAlloc phys;
        start_kernel(phys);
        const std::vector<uint32_t> ordinals = {156, 16};  // KeTickCount (4 bytes), ExEventObjectType (28)
        write_slots(ordinals);
        init_thunks(kThunks, ordinals.data(), ordinals.size());

        const uint32_t first = slot(0);
        EXPECT_EQ(first % 4096, 0u);
        EXPECT_GE(first, kRamView);
        EXPECT_LT(first, kRamView + kRamBytes);
        EXPECT_EQ(slot(1), first + 16);
        EXPECT_EQ(kdata_va(156), first);
        EXPECT_EQ(kdata_va(16), first + 16);
        EXPECT_EQ(kdata_va(187), 0u) << "never placed";
        // Either export may already have a runtime initialiser. Only then may its bytes be
        // nonzero: offsets 0..3, and 16..43 since 16 + 28 = 44. Every other byte of the page must
        // have been cleared over the 0xCC fill.
        const bool tick_zeros = !kdata_has_initializer(156), type_zeros = !kdata_has_initializer(16);
        for (uint32_t offset = 0; offset < 4096; ++offset) {
            const bool written_by_initializer = (offset < 4 && !tick_zeros) || (offset >= 16 && offset < 44 && !type_zeros);
            if (!written_by_initializer && zr4_mem[first + offset] != 0) {
                ADD_FAILURE() << "byte at offset " << offset << " of the block was not cleared";
                break;
            }
        }
        const std::vector<std::string> expected = {placed_line("KeTickCount", first, 4, tick_zeros),
                                                   placed_line("ExEventObjectType", first + 16, 28, type_zeros)};
        EXPECT_EQ(log_texts(log_path), expected);
        return verdict();
    });
    EXPECT_EQ(child.code, 0) << child.out << child.err;
}

TEST_F(ImportsTest, ADataExportIsPlacedOncePerProcess) {
    ChildResult child = run_in_child([&] {
        zr4rt::mem::PhysAlloc phys;
        start_kernel(phys);
        const std::vector<uint32_t> ordinals = {324, 187, 324};  // XboxKrnlVersion twice around NtClose
        write_slots(ordinals);
        init_thunks(kThunks, ordinals.data(), ordinals.size());
        const uint32_t placed = kdata_va(324);
        EXPECT_NE(placed, 0u);
        EXPECT_EQ(slot(0), placed);
        EXPECT_EQ(slot(2), placed);

        // A later table importing it again gets the same object; nothing new is placed.
        const std::vector<uint32_t> again = {324};
        write_slots(again, kThunks + 0x100);
        // An unchanged free count shows the second table reused the placed object and took no new
        // memory.
        const uint32_t free_before = phys.free_bytes();
        init_thunks(kThunks + 0x100, again.data(), again.size());
        EXPECT_EQ(slot(0, kThunks + 0x100), placed);
        EXPECT_EQ(phys.free_bytes(), free_before);
        EXPECT_EQ(log_texts(log_path).size(), 1u) << "one placement line";
        return verdict();
    });
    EXPECT_EQ(child.code, 0) << child.out << child.err;
}

TEST_F(ImportsTest, FunctionImportsBecomeKernelThunkAddresses) {
    ChildResult child = run_in_child([&] {
        // Function imports need no kernel allocator.
        const std::vector<uint32_t> ordinals = {1, 366, 187, 51};
        write_slots(ordinals);
        init_thunks(kThunks, ordinals.data(), ordinals.size());
        // Each function slot becomes 0xFFFE0000 + 4 × ordinal: 187 gives 0xFFFE02EC and 51 gives
        // 0xFFFE00CC.
        EXPECT_EQ(slot(0), 0xFFFE0004u);
        EXPECT_EQ(slot(1), 0xFFFE05B8u);
        EXPECT_EQ(slot(2), 0xFFFE02ECu);
        EXPECT_EQ(slot(3), 0xFFFE00CCu);
        EXPECT_EQ(slot(4), 0u) << "the slot past the table is left alone";
        // A count of zero leaves the table as it is.
        init_thunks(kThunks, ordinals.data(), 0);  // nothing to do
        return verdict();
    });
    EXPECT_EQ(child.code, 0) << child.out << child.err;
}

TEST_F(ImportsTest, AnUnknownImportStopsWith73BeforeAnySlotIsWritten) {
    struct Case {
        std::vector<uint32_t> ordinals;
        std::string message;
    };
    const Case cases[] = {
        {{187, 156, 400}, "the XBE imports kernel ordinal 400 (thunk slot 2), which is not in the export table"},
        {{0, 187}, "the XBE imports kernel ordinal 0 (thunk slot 0), which is not in the export table"},
        {{1, 2, 3, 367}, "the XBE imports kernel ordinal 367 (thunk slot 3), which is not in the export table"},
    };
    for (const Case& c : cases) {
        // Slots are written raw in the parent before each child runs. After the child stops, the
        // parent checks that even the valid ordinals before the bad one, such as 187 and 156 in
        // the first case, were not rewritten: every ordinal is checked before any slot changes.
        write_slots(c.ordinals);
        ChildResult child = run_in_child([&] {
            zr4rt::mem::PhysAlloc phys;
            start_kernel(phys);
            init_thunks(kThunks, c.ordinals.data(), c.ordinals.size());
            return 0;
        });
        // Exit code 73, with a message that names both the bad ordinal and its slot index.
        EXPECT_EQ(child.code, 73);
        EXPECT_EQ(child.err, "zr4-run: fatal: " + c.message + "\n");
        for (size_t i = 0; i < c.ordinals.size(); ++i) EXPECT_EQ(slot(i), c.ordinals[i] | 0x80000000u) << i;
    }
}

TEST_F(ImportsTest, DataImportsNeedTheKernelAllocatorAndRoomInIt) {
    // 355 is a 284-byte data export, so this table needs kernel memory; 187 alone would not.
    const std::vector<uint32_t> ordinals = {187, 355};
    ChildResult no_init = run_in_child([&] {
        init_thunks(kThunks, ordinals.data(), ordinals.size());
        return 0;
    });
    EXPECT_EQ(no_init.code, 74);
    EXPECT_EQ(no_init.err, "zr4-run: fatal: kernel::init was not called before init_thunks\n");

    ChildResult full = run_in_child([&] {
        zr4rt::mem::PhysAlloc phys;
        phys.init(2 * 4096);  // page 0 is never handed out: one page to take
        // Taking the only page leaves nothing free, so there is no room for the data object.
        EXPECT_NE(phys.alloc(4096, 0, zr4rt::mem::ram_size(), 4096), zr4rt::mem::kNoPage);
        EXPECT_EQ(phys.free_bytes(), 0u);
        init(phys);
        EXPECT_EQ(kernel_alloc(), &phys);
        if (::testing::Test::HasFailure()) return 1;
        init_thunks(kThunks, ordinals.data(), ordinals.size());
        return 0;
    });
    EXPECT_EQ(full.code, 74) << full.out;
    EXPECT_EQ(full.err, "zr4-run: fatal: no physical memory for the kernel data objects\n");
}

// Initialiser calls seen in the child, in order.
struct InitCall {
    uint8_t* host;
    uint32_t guest;
    uint32_t size;
    uint32_t own_va;  // what kdata_va said from inside the initialiser
};
// Initialisers are plain function pointers with no context, so they report through globals; only
// the child's copy is ever written.
std::vector<InitCall> g_init_calls;
uint32_t g_first_ordinal = 0, g_second_ordinal = 0;

// Records whether kdata_va already gives the object's address while its initialiser runs, then
// fills the object with 0x11 so the bytes it wrote can be told apart.
void record_first(uint8_t* host, uint32_t guest, uint32_t size) {
    // Calling back into the kernel layer must not deadlock: initialisers run outside its lock.
    g_init_calls.push_back({host, guest, size, kdata_va(g_first_ordinal)});
    std::memset(host, 0x11, size);
}
void record_second(uint8_t* host, uint32_t guest, uint32_t size) {
    g_init_calls.push_back({host, guest, size, kdata_va(g_second_ordinal)});
    std::memset(host, 0x22, size);
}

TEST_F(ImportsTest, InitialisersFillTheirObjectsInPlacementOrder) {
    ChildResult child = run_in_child([&] {
        std::vector<uint32_t> free_exports;
        for (uint32_t o = 1; o <= kExportCount; ++o) {
            if (export_row(o)->is_data && !kdata_has_initializer(o)) free_exports.push_back(o);
        }
        // With fewer than two free data exports there is nothing to register, and the child
        // passes.
        if (free_exports.size() < 2) return 0;  // the runtime fills every data export itself
        g_first_ordinal = free_exports[0];
        g_second_ordinal = free_exports[1];
        const ExportRow& first = *export_row(g_first_ordinal);
        const ExportRow& second = *export_row(g_second_ordinal);
        // Size 40 overrides the first export's table size; size 0 keeps the second export's table
        // size, as the check on g_init_calls[1].size shows.
        register_kdata(first.name, 40, &record_first);
        register_kdata(second.name, 0, &record_second);

        zr4rt::mem::PhysAlloc phys;
        start_kernel(phys);
        const std::vector<uint32_t> ordinals = {g_first_ordinal, 187, g_second_ordinal};
        write_slots(ordinals);
        init_thunks(kThunks, ordinals.data(), ordinals.size());

        const uint32_t a = slot(0), b = slot(2);
        // 40 bytes round up to 48 at the 16-byte step; NtClose between them is a function import
        // and takes no space.
        EXPECT_EQ(b, a + 48) << "40 bytes rounded up to 16";
        EXPECT_EQ(slot(1), 0xFFFE02ECu);
        EXPECT_EQ(g_init_calls.size(), 2u);
        if (g_init_calls.size() == 2) {
            EXPECT_EQ(g_init_calls[0].host, zr4_mem + a);
            EXPECT_EQ(g_init_calls[0].guest, a);
            EXPECT_EQ(g_init_calls[0].size, 40u);
            // own_va equal to the object's address shows it was published before the initialiser
            // was called.
            EXPECT_EQ(g_init_calls[0].own_va, a);
            EXPECT_EQ(g_init_calls[1].host, zr4_mem + b);
            EXPECT_EQ(g_init_calls[1].guest, b);
            EXPECT_EQ(g_init_calls[1].size, second.data_size);
            EXPECT_EQ(g_init_calls[1].own_va, b);
        }
        EXPECT_EQ(zr4_mem[a + 39], 0x11);
        // The initialiser is given exactly the object's size, so bytes 40..47 keep the clearing
        // done at placement.
        EXPECT_EQ(zr4_mem[a + 40], 0) << "the gap up to the next object stays clear";
        EXPECT_EQ(zr4_mem[b], 0x22);
        // Neither line ends in ", zeros", because both objects have initialisers.
        const std::vector<std::string> expected = {placed_line(first.name, a, 40, false),
                                                   placed_line(second.name, b, second.data_size, false)};
        EXPECT_EQ(log_texts(log_path), expected);
        return verdict();
    });
    EXPECT_EQ(child.code, 0) << child.out << child.err;
}

#ifdef ZR4_HAVE_FIXTURES
TEST_F(ImportsTest, AnExecutablesThunkTableIsRewrittenInItsLoadedImage) {
    zr4test::XbeSpec spec;
    spec.base = 0x00010000;
    spec.title = "Imports";
    spec.entry = 0x00011000;
    // KeTickCount is imported twice and comes before ExEventObjectType, so it is placed first, and
    // the duplicate slot reuses it.
    spec.kernel_imports = {49, 156, 187, 16, 156};
    spec.sections = {{".text", 0x00011000, 0x1000, std::vector<uint8_t>(0x100, 0xC3)}};
    const std::vector<uint8_t> xbe = zr4test::write_xbe(spec);
    std::filesystem::create_directories(dir.path() / "disc");
    std::ofstream(dir / "disc/default.xbe", std::ios::binary)
        .write(reinterpret_cast<const char*>(xbe.data()), std::streamsize(xbe.size()));

    ChildResult child = run_in_child([&] {
        char err[256] = {};
        Zr4Disc* disc = zr4_disc_open((dir / "disc").c_str(), err, sizeof err);
        EXPECT_NE(disc, nullptr) << err;
        Zr4Xbe* x = disc != nullptr ? zr4_xbe_open(disc, err, sizeof err) : nullptr;
        EXPECT_NE(x, nullptr) << err;
        if (x == nullptr) return 1;
        zr4rt::mem::PhysAlloc phys;
        start_kernel(phys);
        EXPECT_NE(zr4rt::load_xbe(x, phys), zr4rt::mem::kNoPage);
        Zr4XbeInfo info{};
        zr4_xbe_info(x, &info);
        EXPECT_EQ(info.imports, 5u);
        // Before init_thunks the loaded image still holds the raw form, ordinal 49 with bit 31
        // set.
        EXPECT_EQ(guest_u32(info.thunk), 0x80000000u | 49) << "the loaded image before the rewrite";

        // This form takes the table's location and count from the executable and rewrites the
        // slots in place in guest RAM.
        init_thunks(x);
        EXPECT_EQ(guest_u32(info.thunk + 0), 0xFFFE00C4u);  // HalReturnToFirmware
        EXPECT_EQ(guest_u32(info.thunk + 4), kdata_va(156));
        EXPECT_EQ(guest_u32(info.thunk + 8), 0xFFFE02ECu);  // NtClose
        EXPECT_EQ(guest_u32(info.thunk + 12), kdata_va(16));
        EXPECT_EQ(guest_u32(info.thunk + 16), kdata_va(156));
        EXPECT_EQ(kdata_va(16), kdata_va(156) + 16);
        // The slot after the five imports is the table's zero terminator, and it is left
        // untouched.
        EXPECT_EQ(guest_u32(info.thunk + 20), 0u) << "the terminating slot";
        zr4_xbe_free(x);
        zr4_disc_close(disc);
        return verdict();
    });
    EXPECT_EQ(child.code, 0) << child.out << child.err;
}
#endif

}  // namespace
