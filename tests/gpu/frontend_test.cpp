// The push-buffer front end on a real guest memory window: push buffers written into guest RAM with the
// encoder, PUT stored through the device dispatcher, and the recording renderer in place of the real one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "gpu/frontend.hpp"
#include "recording_renderer.hpp"
#include "test_files.hpp"
#include "zr4rt/guest.h"
#include "zr4rt/hw.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4test/kernel_world.hpp"
#include "zr4test/pushbuf.h"

namespace gpu = zr4rt::gpu;
using zr4test::PushBuffer;

namespace {

uint32_t f2u(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// One log per process: CTest runs every case as its own process, many at once.
std::string log_path() {
    return (std::filesystem::temp_directory_path() / ("zr4_gpu_frontend_test." + std::to_string(::getpid()) + ".log")).string();
}

std::string log_text() { return zr4test::read_text(log_path()); }
using zr4test::count_of;

struct Seen {
    unsigned sub, method, data;
    bool operator==(const Seen&) const = default;
};
std::vector<Seen> g_seen;
void observe(unsigned s, unsigned m, unsigned d) { g_seen.push_back({s, m, d}); }

class Frontend : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kworld::init_runtime();
        std::string error;
        ASSERT_TRUE(zr4rt::log_open(log_path(), error)) << error;
        buffer_ = kworld::galloc(kBufferBytes, 4096) - zr4rt::mem::kRamView;
        reports_ = kworld::galloc(4096, 16);
        ASSERT_LT(reports_ - zr4rt::mem::kRamView, 0x01000000u);
    }

    void SetUp() override {
        gpu::detail::reset_front_end();
        gpurec::reset();
        g_seen.clear();
        gpu::set_method_handler(observe);
        for (uint32_t r : {gpu::kPgraphEnableReg, gpu::kPgraphStatus, zr4rt::hw::kPmcEnable, gpu::kUserDmaGet,
                           gpu::kCache1DmaGet, gpu::kCache1DmaPut, gpu::kPgraphSemaphore, gpu::kUserRef})
            M32(r) = 0;
        std::memset(zr4_mem + zr4rt::mem::kRamView + buffer_, 0, kBufferBytes);
        end_ = buffer_;
        store_put(end_);  // the first kick-off only sets the parse origin
    }
    void TearDown() override { gpu::set_method_handler(nullptr); }

    // A guest store to DMA_PUT as generated code makes it: the word lands, then the dispatcher runs.
    static void store_put(uint32_t v) { zr4_store32(zr4rt::hw::kDmaPut, v); }
    static void write(const PushBuffer& pb) {
        uint32_t a = zr4rt::mem::kRamView + pb.start();
        for (uint32_t w : pb.words()) M32(a) = w, a += 4;
    }
    PushBuffer next() const { return PushBuffer(end_); }
    // Writes the words at the end of the buffer and kicks off to their end.
    void run(const PushBuffer& pb) {
        write(pb);
        end_ = pb.here();
        store_put(end_);
    }
    static const gpu::MethodShadow& shadow() { return gpu::method_shadow(); }
    static uint32_t report_word(uint32_t i) { return M32(reports_ + 4 * i); }

    static constexpr uint32_t kBufferBytes = 1u << 20;
    static inline uint32_t buffer_ = 0;   // physical offset of the test push buffer
    static inline uint32_t reports_ = 0;  // guest address of a report area
    uint32_t end_ = 0;
};

TEST_F(Frontend, FirstPutOnlySetsTheOriginAndTheNextParsesWhatLiesBetween) {
    EXPECT_EQ(gpu::methods_seen(), 0u);
    EXPECT_EQ(gpu::kickoffs(), 1u);
    run(next().m(0x1D90, {1, 2, 3}));  // four words: one header, three data
    EXPECT_EQ(gpu::methods_seen(), 3u);
    EXPECT_EQ(shadow().method(0x1D98), 3u);
    for (uint32_t r : {gpu::kUserDmaGet, gpu::kCache1DmaGet, gpu::kCache1DmaPut}) EXPECT_EQ(M32(r), end_);
    const std::string log = log_text();
    EXPECT_NE(log.find("gpu: method sub 0 0x1d90 first seen (data 0x00000001)"), std::string::npos);
    EXPECT_NE(log.find("gpu: kick-off to 0x"), std::string::npos);
}

// The front end fetches the push buffer by physical address: a buffer whose kernel view the game made
// no-access is parsed as before.
TEST_F(Frontend, PushBufferOnAPageTheGameMadeNoAccessInItsKernelView) {
    PushBuffer pb = next();
    pb.m(0x1D90, {1, 2, 3});
    write(pb);
    const uint32_t page = buffer_ & ~0xFFFu;
    zr4rt::mem::map(zr4rt::mem::kRamView + page, page, 4096, zr4rt::mem::kProtNone);
    store_put(pb.here());
    zr4rt::mem::map(zr4rt::mem::kRamView + page, page, 4096, zr4rt::mem::kProtReadWrite);
    EXPECT_EQ(gpu::methods_seen(), 3u);
    EXPECT_EQ(shadow().method(0x1D98), 3u);
}

void throw_at_end(unsigned, unsigned method, unsigned data) {
    if (method == 0x17FC && data == 0) throw std::runtime_error("handler failed");
}

// A parse left by an exception keeps its place: the next kick-off goes on after the words already handled
// instead of drawing them again.
TEST_F(Frontend, ParseLeftByAnExceptionKeepsItsPlace) {
    PushBuffer pb = next();
    pb.m(0x1D90, {1}).m(0x17FC, {5}).m(0x1818, {7});
    const uint32_t mid = pb.here();
    pb.m(0x17FC, {0});
    write(pb);
    gpu::set_method_handler(throw_at_end);
    EXPECT_THROW(store_put(pb.here()), std::runtime_error);
    EXPECT_EQ(gpu::detail::pusher_get(), mid + 8);  // past the end-of-block header and its word
    EXPECT_EQ(gpu::methods_seen(), 4u);
    gpu::set_method_handler(nullptr);
    end_ = pb.here();
    run(next().m(0x17FC, {5}).m(0x1818, {9}).m(0x17FC, {0}));
    EXPECT_EQ(gpu::detail::pusher_get(), end_);
    EXPECT_EQ(gpurec::rec().draws.size(), 2u);  // the first block's (drawn before its handler threw) and the new one
}

void throw_at_first_of_three(unsigned, unsigned method, unsigned data) {
    if (method == 0x1D90 && data == 7) throw std::runtime_error("handler failed");
}

// A throw from the first of a header's three data words: the next parse goes on with the other two as that
// header's data (the second would read as a header for 0x1D98 with the third as its word).
TEST_F(Frontend, ParseLeftByAnExceptionMidHeaderKeepsTheRestAsData) {
    const uint32_t as_header = (1u << 18) | 0x1D98u;
    PushBuffer pb = next();
    pb.m(0x1D90, {7, as_header, 5});
    write(pb);
    gpu::set_method_handler(throw_at_first_of_three);
    EXPECT_THROW(store_put(pb.here()), std::runtime_error);
    gpu::set_method_handler(observe);
    g_seen.clear();
    end_ = pb.here();
    run(next().m(0x1D9C, {4}));
    EXPECT_EQ(g_seen, (std::vector<Seen>{{0, 0x1D94, as_header}, {0, 0x1D98, 5}, {0, 0x1D9C, 4}}));
    EXPECT_EQ(shadow().method(0x1D94), as_header);
    EXPECT_EQ(gpu::detail::pusher_get(), end_);
}

void throw_at_first_inline_word(unsigned, unsigned method, unsigned data) {
    if (method == 0x1818 && data == 7) throw std::runtime_error("handler failed");
}

// A throw from the first word of a non-incrementing header: every word is counted once, the one handled
// before the throw and the two the next kick-off handles.
TEST_F(Frontend, ParseLeftByAnExceptionCountsEveryWordOnce) {
    PushBuffer pb = next();
    pb.same(0, 0x1818, {7, 8, 9});
    write(pb);
    gpu::set_method_handler(throw_at_first_inline_word);
    EXPECT_THROW(store_put(pb.here()), std::runtime_error);
    gpu::set_method_handler(nullptr);
    end_ = pb.here();
    run(next().m(0x1D9C, {4}));
    EXPECT_EQ(shadow().inline_words, (std::vector<uint32_t>{7, 8, 9}));
    EXPECT_EQ(gpu::methods_seen(), 4u);
    gpu::log_histogram();
    EXPECT_NE(log_text().find("gpu: method counts 0:1818=3 0:1d9c=1\n"), std::string::npos);
}

// One case per method action: the words parsed after the origin, then what the shadow, the renderer and
// guest memory must show.
struct ActionCase {
    const char* name;
    std::function<void(PushBuffer&)> words;
    std::function<void()> check;
};

TEST_F(Frontend, MethodActions) {
    auto float_attr = [](uint32_t i) {
        const float* a = gpu::method_shadow().vertex_attributes[i];
        return std::vector<float>(a, a + 4);
    };
    const std::vector<ActionCase> cases = {
        {"32 incrementing constants, then the cursor restarts at constant 5",
         [](PushBuffer& pb) {
             pb.m(0x0B80, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
                           25, 26, 27, 28, 29, 30, 31, 32})
                 .m(0x1EA4, {5})
                 .m(0x0B80, {0xAA});
         },
         [] {
             for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(shadow().constants[i], i == 20 ? 0xAAu : i + 1) << i;
             EXPECT_EQ(shadow().constants[32], 0u);
         }},
        {"program words from the program cursor, wrapping at 544",
         [](PushBuffer& pb) { pb.m(0x1E9C, {135}).m(0x0B00, {1, 2, 3, 4, 5, 6}); },
         [] {
             EXPECT_EQ(shadow().program[540], 1u);
             EXPECT_EQ(shadow().program[543], 4u);
             EXPECT_EQ(shadow().program[0], 5u);
             EXPECT_EQ(shadow().program[1], 6u);
         }},
        {"constants 58 and 59 by their own methods",
         [](PushBuffer& pb) { pb.m(0x0A20, {1, 2, 3, 4}).m(0x0AF0, {5, 6, 7, 8}); },
         [] {
             EXPECT_EQ(std::vector<uint32_t>(shadow().constants + 232, shadow().constants + 240),
                       (std::vector<uint32_t>{5, 6, 7, 8, 1, 2, 3, 4}));
         }},
        {"non-incrementing inline words make one draw",
         [](PushBuffer& pb) { pb.m(0x17FC, {6}).same(0, 0x1818, {7, 8, 9}).m(0x17FC, {0}).m(0x17FC, {0}); },
         [] {
             ASSERT_EQ(gpurec::rec().draws.size(), 1u);
             EXPECT_EQ(gpurec::rec().draws[0].primitive, 6u);
             EXPECT_EQ(gpurec::rec().draws[0].inline_words, (std::vector<uint32_t>{7, 8, 9}));
             EXPECT_EQ(shadow().primitive, 0u);
         }},
        {"index pairs, a 32-bit index and a range; the lists live until the next begin",
         [](PushBuffer& pb) {
             pb.m(0x17FC, {4}).m(0x1800, {0x00030002}).m(0x1808, {0x12345678}).m(0x1810, {0x05000010});
             pb.m(0x17FC, {0}).m(0x17FC, {5}).m(0x1810, {0x00000001}).m(0x17FC, {0});
         },
         [] {
             ASSERT_EQ(gpurec::rec().draws.size(), 2u);
             const gpurec::Draw& d = gpurec::rec().draws[0];
             EXPECT_EQ(d.indices, (std::vector<uint32_t>{2, 3, 0x12345678}));
             ASSERT_EQ(d.ranges.size(), 1u);
             EXPECT_EQ(d.ranges[0].first, 16u);
             EXPECT_EQ(d.ranges[0].count, 6u);
             EXPECT_TRUE(gpurec::rec().draws[1].indices.empty());
             ASSERT_EQ(gpurec::rec().draws[1].ranges.size(), 1u);
             EXPECT_EQ(gpurec::rec().draws[1].ranges[0].count, 1u);
         }},
        {"an end without a begin draws nothing", [](PushBuffer& pb) { pb.m(0x17FC, {0}); },
         [] { EXPECT_TRUE(gpurec::rec().draws.empty()); }},
        {"attribute 3 from four bytes, 2 from two floats, 5 from four floats",
         [](PushBuffer& pb) {
             pb.m(0x1940 + 4 * 3, {0xFF000080}).m(0x1A00 + 16 * 2, {f2u(9), f2u(9), f2u(9), f2u(9)});
             pb.m(0x1880 + 8 * 2, {f2u(1.5f), f2u(2.5f)}).m(0x1A00 + 16 * 5, {f2u(1), f2u(2), f2u(3), f2u(4)});
         },
         [&] {
             const std::vector<float> a3 = float_attr(3);
             EXPECT_NEAR(a3[0], 0.50196f, 1e-5);
             EXPECT_EQ(a3[1], 0.0f);
             EXPECT_EQ(a3[2], 0.0f);
             EXPECT_EQ(a3[3], 1.0f);
             EXPECT_EQ(float_attr(2), (std::vector<float>{1.5f, 2.5f, 0.0f, 1.0f}));
             EXPECT_EQ(float_attr(5), (std::vector<float>{1, 2, 3, 4}));
             EXPECT_EQ(float_attr(0), (std::vector<float>{0, 0, 0, 1}));
         }},
        {"reports number themselves and fall back to the counting flag",
         [](PushBuffer& pb) {
             const uint32_t at = reports_ & 0xFFFFFF;
             pb.m(0x17CC, {1}).m(0x17D0, {at}).m(0x17CC, {0}).m(0x17D0, {at + 16}).m(0x17C8, {0x101});
             pb.m(0x17C8, {2});
         },
         [] {
             for (uint32_t i = 0; i < 8; ++i)
                 EXPECT_EQ(report_word(i), (std::vector<uint32_t>{1, 0, 0x4000, 0, 2, 0, 0, 0})[i]) << i;
             EXPECT_EQ(gpurec::rec().zpass, (std::vector<bool>{true, false}));
             EXPECT_EQ(gpurec::rec().reports, (std::vector<uint32_t>{reports_, reports_ + 16}));
             EXPECT_EQ(gpurec::rec().report_value_clears, 1);
         }},
        {"a report on a page whose kernel view the game made read-only is written all the same",
         [](PushBuffer& pb) {
             const uint32_t page = reports_ & ~0xFFFu;
             zr4rt::mem::map(page, page - zr4rt::mem::kRamView, 4096, zr4rt::mem::kProtRead);
             pb.m(0x17CC, {1}).m(0x17D0, {reports_ & 0xFFFFFF});
         },
         [] {
             const uint32_t page = reports_ & ~0xFFFu;
             zr4rt::mem::map(page, page - zr4rt::mem::kRamView, 4096, zr4rt::mem::kProtReadWrite);
             EXPECT_EQ(report_word(0), 1u);
             EXPECT_EQ(report_word(2), 0x4000u);
         }},
        {"a report the renderer queues keeps its provisional result",
         [](PushBuffer& pb) {
             gpurec::rec().report_queries = true;
             M32(reports_ + 12) = 0xFFFFFFFF;
             pb.m(0x17CC, {1}).m(0x17D0, {0x80000000u | (reports_ & 0xFFFFFF)});
         },
         [] {
             EXPECT_EQ(report_word(0), 1u);
             EXPECT_EQ(report_word(2), 0x1234u);
             EXPECT_EQ(report_word(3), 0u);
         }},
        {"a report at an offset that is not a multiple of four is written there all the same",
         [](PushBuffer& pb) { pb.m(0x17CC, {1}).m(0x17D0, {(reports_ & 0xFFFFFF) + 0x43}); },
         [] {
             EXPECT_EQ(M32(reports_ + 0x43), 1u);
             EXPECT_EQ(M32(reports_ + 0x47), 0u);
             EXPECT_EQ(M32(reports_ + 0x4B), 0x4000u);
             EXPECT_EQ(M32(reports_ + 0x4F), 0u);
         }},
        {"a clear hands the mask and the clear values to the renderer",
         [](PushBuffer& pb) { pb.m(0x1D90, {0xFF00FF00}).m(0x1D94, {0xF3}); },
         [] {
             ASSERT_EQ(gpurec::rec().clears.size(), 1u);
             EXPECT_EQ(gpurec::rec().clears[0].mask, 0xF3u);
             EXPECT_EQ(gpurec::rec().clears[0].colour, 0xFF00FF00u);
         }},
        {"a flip is counted, paced and its frame finished once",
         [](PushBuffer& pb) { pb.m(0x0210, {0x4000}).m(0x0130, {0}); },
         [] {
             EXPECT_EQ(gpurec::rec().flip_surfaces, (std::vector<uint32_t>{0x4000}));
             EXPECT_EQ(gpu::flips(), 1u);
             EXPECT_EQ(gpurec::rec().finishes, 1);
             EXPECT_FALSE(gpu::detail::flip_pending());
         }},
        {"other subchannels are observed but not shadowed; 0x0050 sets REF on any",
         [](PushBuffer& pb) { pb.methods(1, 0x1D90, {5}).methods(2, 0x0050, {0xCAFE}); },
         [] {
             EXPECT_EQ(shadow().method(0x1D90), 0u);
             EXPECT_EQ(M32(gpu::kUserRef), 0xCAFEu);
             EXPECT_EQ(g_seen, (std::vector<Seen>{{1, 0x1D90, 5}, {2, 0x0050, 0xCAFE}}));
         }},
        {"a semaphore release without the game's record sets only the register",
         [](PushBuffer& pb) { pb.m(0x1D6C, {0x10}).methods(3, 0x1D70, {7}); },
         [] { EXPECT_EQ(M32(gpu::kPgraphSemaphore), 28u); }},
        {"NOPs that do not trap: data 0, not the last word, error interrupts disabled",
         [](PushBuffer& pb) {
             M32(gpu::kPgraphEnableReg) = 1u << 20;
             pb.same(0, 0x0100, {7, 0}).m(0x0100, {0}).m(0x1D90, {1});
         },
         [] {
             EXPECT_FALSE(gpu::detail::pusher_stalled());
             EXPECT_EQ(shadow().method(0x1D90), 1u);
             M32(gpu::kPgraphEnableReg) = 0;
         }},
        {"a return without a call steps over the return word",
         [](PushBuffer& pb) { pb.ret().m(0x1D90, {7}); }, [] { EXPECT_EQ(shadow().method(0x1D90), 7u); }},
    };
    for (const ActionCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        PushBuffer pb = next();
        c.words(pb);
        run(pb);
        EXPECT_EQ(gpu::detail::pusher_get(), end_);
        c.check();
    }
    EXPECT_EQ(count_of(log_text(), "with PGRAPH error interrupts disabled: ignored"), 0u);
}

TEST_F(Frontend, NopIgnoredWithErrorInterruptsDisabledLogsOnce) {
    run(next().m(0x0100, {5}).m(0x0100, {6}).m(0x1D90, {1}));
    EXPECT_FALSE(gpu::detail::pusher_stalled());
    EXPECT_EQ(shadow().method(0x1D90), 1u);
    EXPECT_EQ(count_of(log_text(), "gpu: NOP trap 0x00000005 with PGRAPH error interrupts disabled: ignored"), 1u);
    EXPECT_EQ(count_of(log_text(), "gpu: NOP trap 0x00000006"), 0u);
}

TEST_F(Frontend, CallsReturnsAndBothJumpsAreFollowedInOrder) {
    // main: call sub; method; jump over garbage to tail; tail: old-style jump to tail2; tail2: method.
    const uint32_t sub = buffer_ + 0x1000, tail = buffer_ + 0x2000, tail2 = buffer_ + 0x3000;
    PushBuffer main = next();
    main.call(sub).m(0x1D90, {2}).jump(tail).m(0x1D90, {99});
    write(main);
    write(PushBuffer(sub).m(0x1D8C, {1}).ret());
    write(PushBuffer(tail).old_jump(tail2).m(0x1D90, {98}));
    PushBuffer last(tail2);
    last.m(0x1D98, {3}).call(sub).m(0x1D9C, {4});
    write(last);
    end_ = last.here();
    store_put(end_);
    EXPECT_EQ(g_seen, (std::vector<Seen>{{0, 0x1D8C, 1}, {0, 0x1D90, 2}, {0, 0x1D98, 3}, {0, 0x1D8C, 1},
                                         {0, 0x1D9C, 4}}));
    EXPECT_EQ(gpu::detail::pusher_get(), end_);
}

TEST_F(Frontend, NopTrapStallsTheParseUntilTheGameAcknowledgesAndResumes) {
    M32(gpu::kPgraphEnableReg) = 1u << 20;
    PushBuffer pb = next();
    pb.m(0x0100, {5});
    const uint32_t after_trap = pb.here();
    pb.m(0x1D90, {9});
    run(pb);
    EXPECT_TRUE(gpu::detail::pusher_stalled());
    EXPECT_EQ(shadow().method(0x0100), 5u);
    EXPECT_EQ(shadow().method(0x1D90), 0u);
    EXPECT_EQ(M32(0xFD400704), 0x00000100u);
    EXPECT_EQ(M32(0xFD400708), 5u);
    EXPECT_EQ(M32(0xFD400108), 1u);
    EXPECT_NE(M32(gpu::kPgraphStatus) & (1u << 20), 0u);
    EXPECT_EQ(M32(gpu::kUserDmaGet), after_trap);
    EXPECT_EQ(M32(gpu::kCache1DmaGet), after_trap);
    EXPECT_EQ(M32(gpu::kCache1DmaPut), end_);

    // While stalled a kick-off only moves PUT; a resume with the status still set does nothing.
    run(next().m(0x1D98, {4}));
    EXPECT_EQ(M32(gpu::kCache1DmaPut), end_);
    zr4_store32(0xFD400720, 1);
    EXPECT_TRUE(gpu::detail::pusher_stalled());
    EXPECT_EQ(shadow().method(0x1D90), 0u);

    // The game's routine acknowledges the trap's bit and resumes: everything parses.
    zr4_store32(gpu::kPgraphStatus, 1u << 20);
    EXPECT_EQ(M32(gpu::kPgraphStatus), 0u);
    zr4_store32(0xFD400720, 2);  // bit 0 clear: no resume
    EXPECT_TRUE(gpu::detail::pusher_stalled());
    zr4_store32(0xFD400720, 1);
    EXPECT_FALSE(gpu::detail::pusher_stalled());
    EXPECT_EQ(shadow().method(0x1D90), 9u);
    EXPECT_EQ(shadow().method(0x1D98), 4u);
    EXPECT_EQ(M32(gpu::kUserDmaGet), end_);
}

TEST_F(Frontend, SemaphoreFollowsTheGamesPointerChainOnlyOverMappedPages) {
    namespace mem = zr4rt::mem;
    const uint32_t page = gpu::kGameSemaphoreRecord & ~0xFFFu;
    const uint32_t record = kworld::galloc(64), base = kworld::galloc(64);
    // A base the guest mapped read-only; the release reaches it through the RAM view like any other.
    constexpr uint32_t kReadOnlyBase = 0x7FE00000u;
    const uint32_t read_only_phys = kworld::phys().alloc(4096, 0, mem::ram_size(), 4096);
    mem::map(kReadOnlyBase, read_only_phys, 4096, mem::kProtRead);
    struct Row {
        const char* name;
        bool map_page;
        uint32_t pointer, base_word, offset;
        bool written;
        int record_prot = mem::kProtReadWrite;
    };
    // The graphics processor writes memory by physical address: the protection the guest gave its own
    // mappings neither stops the release nor faults the host.
    const Row rows[] = {
        {"no record page", false, 0, 0, 0x10, false},
        {"chain intact", true, record, base, 0x10, true},
        {"null pointer", true, 0, base, 0x10, false},
        {"null base", true, record, 0, 0x10, false},
        {"target outside every mapping", true, record, 0x7FF00000u, 0x10, false},
        {"target on a read-only page", true, record, kReadOnlyBase, 0x10, true},
        {"record on a page without access", true, record, base, 0x10, true, mem::kProtNone},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        const uint32_t target = (r.base_word == kReadOnlyBase ? mem::kRamView + read_only_phys : base) + 0x10;
        M32(target) = 0;
        if (r.map_page) {
            const uint32_t phys = kworld::phys().alloc(4096, 0, mem::ram_size(), 4096);
            mem::map(page, phys, 4096, r.record_prot);
            M32(mem::kRamView + phys + (gpu::kGameSemaphoreRecord & 0xFFFu)) = r.pointer;
            M32(record + 0x30) = r.base_word;
        }
        run(next().m(0x1D6C, {r.offset}).m(0x1D70, {7}));
        EXPECT_EQ(M32(gpu::kPgraphSemaphore), 28u);
        EXPECT_EQ(M32(target), r.written ? 7u : 0u);
        if (r.map_page) mem::unmap(page, 4096);
    }
    mem::unmap(kReadOnlyBase, 4096);
    EXPECT_NE(log_text().find("gpu: semaphore target 0x7ff00010 is not mapped: release not written"),
              std::string::npos);
}

// Push buffers that never reach PUT or lead outside RAM end with a log line, get = put, and the next
// kick-off parses normally from there.
TEST_F(Frontend, RunawaysAndPositionsPastRamSkipToPut) {
    const uint32_t ram = zr4rt::mem::ram_size();
    struct Row {
        const char* name;
        std::function<void(PushBuffer&)> words;
        const char* line;
    };
    const std::vector<Row> rows = {
        {"jump to self", [](PushBuffer& pb) { pb.jump(pb.here()); }, "gpu: push buffer runaway from 0x"},
        {"jump past RAM", [&](PushBuffer& pb) { pb.jump(ram); }, "lies past the end of RAM"},
        {"call past RAM", [&](PushBuffer& pb) { pb.call(ram + 0x1000); }, "lies past the end of RAM"},
        {"masked jump far out", [](PushBuffer& pb) { pb.jump(0x0FFFFFF0u); }, "lies past the end of RAM"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        PushBuffer pb = next();
        r.words(pb);
        pb.m(0x1D90, {5});
        run(pb);
        EXPECT_EQ(gpu::detail::pusher_get(), end_);
        EXPECT_EQ(M32(gpu::kUserDmaGet), end_);
        EXPECT_NE(log_text().find(r.line), std::string::npos);
        run(next().m(0x1D98, {6}));
        EXPECT_EQ(shadow().method(0x1D98), 6u);
    }
    // A method header whose data runs off the end of RAM, and a PUT past RAM.
    SetUp();
    const uint32_t last = ram - 4;
    write(PushBuffer(last).word(pb_methods(0, 0x1D90, 1)));  // its data word would lie past RAM
    run(next().jump(last));
    EXPECT_EQ(gpu::detail::pusher_get(), end_);
    store_put(ram + 0x100);
    EXPECT_EQ(gpu::detail::pusher_get(), ram + 0x100);
}

// Jump and call targets with bits above the 28-bit offset read the words at the offset, as PUT names it:
// a sub-buffer reached that way ends at PUT like any other, and the words left after PUT from an earlier
// lap of the buffer are not run.
TEST_F(Frontend, TargetsWithBitsAboveTheOffsetStopAtPut) {
    struct Row {
        const char* name;
        std::function<void(PushBuffer&, uint32_t)> to;
    };
    const std::vector<Row> rows = {
        {"jump, bit 28", [](PushBuffer& pb, uint32_t at) { pb.jump(0x10000000u | at); }},
        {"jump, bit 31", [](PushBuffer& pb, uint32_t at) { pb.jump(0x80000000u | at); }},
        {"old-style jump, bit 28", [](PushBuffer& pb, uint32_t at) { pb.old_jump(0x10000000u | at); }},
        {"call, bit 28", [](PushBuffer& pb, uint32_t at) { pb.call(0x10000000u | at); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        const uint32_t sub = buffer_ + 0x8000;
        write(PushBuffer(sub + 8).m(0x1D94, {0xF0}).m(0x0130, {0}));  // stale: a clear and a flip
        PushBuffer main = next();
        r.to(main, sub);
        write(main);
        PushBuffer words(sub);
        words.m(0x1D90, {0x11});
        write(words);
        end_ = words.here();
        store_put(end_);
        EXPECT_EQ(gpu::detail::pusher_get(), end_);
        EXPECT_EQ(M32(gpu::kUserDmaGet), end_);
        EXPECT_EQ(gpu::methods_seen(), 1u);
        EXPECT_EQ(shadow().method(0x1D90), 0x11u);
        EXPECT_TRUE(gpurec::rec().clears.empty());
        EXPECT_EQ(gpu::flips(), 0u);
    }
}

// PUT may fall among a method header's data words: the words before it are handled, the parse stops at
// PUT, and the header's other words are taken as its data at the next kick-off. The words after PUT are
// left from an earlier lap of the buffer (a clear and a flip) and must not run.
TEST_F(Frontend, PutAmongAHeadersDataStopsThereAndTheNextKickOffGoesOn) {
    struct Row {
        const char* name;
        std::function<void(PushBuffer&)> words;  // one header with three data words
        uint32_t cut;                            // data words written before the first PUT
        std::function<void()> after_first, after_second;
    };
    const std::vector<Row> rows = {
        {"incrementing, cut after one word", [](PushBuffer& pb) { pb.m(0x0300, {1, 2, 3}); }, 1,
         [] {
             EXPECT_EQ(g_seen, (std::vector<Seen>{{0, 0x0300, 1}}));
             EXPECT_EQ(shadow().method(0x0304), 0u);
         },
         [] {
             EXPECT_EQ(g_seen,
                       (std::vector<Seen>{{0, 0x0300, 1}, {0, 0x0304, 2}, {0, 0x0308, 3}, {0, 0x1D98, 4}}));
         }},
        {"non-incrementing inline words, cut right after the header",
         [](PushBuffer& pb) { pb.same(0, 0x1818, {7, 8, 9}); }, 0, [] { EXPECT_TRUE(g_seen.empty()); },
         [] { EXPECT_EQ(shadow().inline_words, (std::vector<uint32_t>{7, 8, 9})); }},
        {"a NOP's last word still traps after the cut",
         [](PushBuffer& pb) {
             M32(gpu::kPgraphEnableReg) = 1u << 20;
             pb.same(0, 0x0100, {0, 0, 5});
         },
         2, [] { EXPECT_FALSE(gpu::detail::pusher_stalled()); },
         [] {
             EXPECT_TRUE(gpu::detail::pusher_stalled());
             EXPECT_EQ(M32(0xFD400708), 5u);
             M32(gpu::kPgraphEnableReg) = 0;
         }},
    };
    // The log is the process's: count only what these rows add to it.
    const size_t runaways_before = count_of(log_text(), "gpu: push buffer runaway");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        PushBuffer full = next();
        r.words(full);
        full.m(0x1D98, {4});
        const uint32_t cut = full.start() + 4 + 4 * r.cut;
        // Stale words of an earlier lap where the header's later data will go.
        write(PushBuffer(cut).m(0x1D94, {0xF0}).m(0x0130, {0}));
        write(PushBuffer(full.start()).word(full.words()[0]));
        for (uint32_t i = 0; i < r.cut; ++i) M32(zr4rt::mem::kRamView + full.start() + 4 + 4 * i) = full.words()[1 + i];
        end_ = cut;
        store_put(end_);
        EXPECT_EQ(gpu::detail::pusher_get(), end_);
        EXPECT_EQ(M32(gpu::kUserDmaGet), end_);
        EXPECT_TRUE(gpurec::rec().clears.empty());
        EXPECT_EQ(gpu::flips(), 0u);
        r.after_first();
        // The game writes the rest and kicks off again.
        write(full);
        end_ = full.here();
        store_put(end_);
        r.after_second();
        if (!gpu::detail::pusher_stalled()) {
            EXPECT_EQ(gpu::detail::pusher_get(), end_);
            EXPECT_EQ(shadow().method(0x1D98), 4u);
        }
        EXPECT_TRUE(gpurec::rec().clears.empty());
        EXPECT_EQ(gpu::flips(), 0u);
    }
    EXPECT_EQ(count_of(log_text(), "gpu: push buffer runaway"), runaways_before);
}

TEST_F(Frontend, RunawayInsideABlockKeepsItsListsBounded) {
    PushBuffer pb = next();
    pb.m(0x17FC, {5});
    const uint32_t loop = pb.here();
    pb.m(0x1818, {1, 1}).m(0x1800, {0x00010002}).same(0, 0x1810, {0x01000000, 0x01000000}).jump(loop);
    run(pb);
    EXPECT_EQ(shadow().inline_words.size(), gpu::kBlockListLimit);
    EXPECT_EQ(shadow().indices.size(), gpu::kBlockListLimit);
    EXPECT_EQ(shadow().array_ranges.size(), gpu::kBlockListLimit);
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "list entries: dropping the rest"), 1u);
    EXPECT_NE(log.find("gpu: push buffer runaway from 0x"), std::string::npos);
    run(next().m(0x17FC, {0}));
    ASSERT_EQ(gpurec::rec().draws.size(), 1u);
}

TEST_F(Frontend, TickPollKicksOffWhenPutMovedWithoutAHookedStore) {
    PushBuffer pb = next();
    pb.m(0x1D90, {3});
    write(pb);
    M32(zr4rt::hw::kDmaPut) = pb.here();  // no dispatch
    gpu::poll_dma_put();
    EXPECT_EQ(shadow().method(0x1D90), 3u);
    EXPECT_EQ(gpu::kickoffs(), 2u);
    gpu::poll_dma_put();  // nothing new
    M32(zr4rt::hw::kDmaPut) = 0;
    gpu::poll_dma_put();  // a zero register never kicks off
    EXPECT_EQ(gpu::kickoffs(), 2u);
    EXPECT_NE(log_text().find("without a hooked store (was 0x"), std::string::npos);
}

TEST_F(Frontend, HistogramAndFlipGap) {
    run(next().m(0x0130, {0}).methods(5, 0x0100, {0, 0}));
    usleep(20000);
    run(next().m(0x0130, {0}));
    const double gap = gpu::longest_flip_gap_ms();
    EXPECT_GE(gap, 15.0);
    EXPECT_LT(gap, 2000.0);
    EXPECT_EQ(gpu::longest_flip_gap_ms(), 0.0);
    gpu::log_histogram();
    EXPECT_NE(log_text().find("gpu: method counts 0:0130=2 5:0100=1 5:0104=1"), std::string::npos);
}

}  // namespace
