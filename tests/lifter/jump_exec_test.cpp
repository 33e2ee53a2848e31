// Guest jumps between lifted functions run in bounded host stack, and a switch whose table lies in
// writable data follows what the guest stored into it: tests/lifter/guest/jumps.S lifted by the built
// tarvex, compiled with clang and with gcc, and run on a thread whose host stack is 256 KiB, far less
// than ten million nested calls would need. A branch after a device register's write tests what the
// instruction computed.
#include <pthread.h>

#include <map>
#include <memory>

#include "exec_support.h"

using namespace lifter_exec;

namespace {

// The guest's global code symbols (its functions; the case labels of the switch are local).
std::map<std::string, uint32_t> guest_symbols() { return elf_symbols(ZR4_JUMP_GUEST_ELF, true); }

// The guest's lift with every function hinted; the opcode handlers of its interpreter are entries only
// through the hints (as the runtime's hints file makes them after the first misses).
const Lift& jump_lift() {
    static const Lift lift = [] {
        const fs::path profiles = guest_profiles(ZR4_JUMP_GUEST_ISO, "jump");
        std::string hints;
        for (const auto& [name, address] : guest_symbols()) {
            char line[16];
            std::snprintf(line, sizeof line, "0x%08x\n", address);
            hints += line;
        }
        write_file(scratch("jump_hints.txt"), hints);
        return run_lift(ZR4_JUMP_GUEST_ISO, scratch("jump"), {"--hints", scratch("jump_hints.txt").string()},
                        profiles.string());
    }();
    return lift;
}

struct ThreadCall {
    const GameLibrary* game;
    uint32_t address;
    std::vector<uint32_t> args;
    CallOutcome outcome;
};

// call_guest on a thread with a small host stack: a chain that nests one host frame per guest jump
// overflows it long before the end.
CallOutcome call_on_small_stack(const GameLibrary& game, uint32_t address, std::vector<uint32_t> args) {
    ThreadCall call{&game, address, std::move(args), {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    auto body = [](void* p) -> void* {
        auto* c = static_cast<ThreadCall*>(p);
        c->outcome = call_guest(*c->game, c->address, c->args);
        return nullptr;
    };
    EXPECT_EQ(pthread_create(&thread, &attr, body, &call), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return call.outcome;
}

// The jump guest's lift built by the compiler of the test's parameter, loaded with the guest's image.
class JumpExec : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        const std::string compiler = GetParam();
        if (compiler_path(compiler).empty()) GTEST_SKIP() << "no " << compiler;
        const Lift& lift = jump_lift();
        ASSERT_EQ(lift.child.exit_code, 0) << lift.child.err;
        const fs::path library = scratch("jump_" + compiler + ".so");
        auto failure = build_library(lift.out, compiler_path(compiler), compiler_flags(compiler, lift.out), library);
        ASSERT_FALSE(failure.has_value()) << *failure;
        ASSERT_EQ(zr4t_open_window(), 0);
        ASSERT_TRUE(load_guest_elf(ZR4_JUMP_GUEST_ELF));
        game_ = std::make_unique<GameLibrary>(library);
        symbols_ = guest_symbols();
    }
    std::unique_ptr<GameLibrary> game_;
    std::map<std::string, uint32_t> symbols_;
};

}  // namespace

TEST_P(JumpExec, TenMillionHopsRunInBoundedStackAndWritableTablesFollowStores) {
    const GameLibrary& game = *game_;
    const auto& symbols = symbols_;

    // n visits of the first hop: 2n - 1 jumps, 3 (n - 1) in EAX; the interpreter runs 3n opcodes for 7n.
    // The chain of heavier hops jumps 3 (m - 1) times, far more than the stack holds frames, for 13 (m - 1).
    const uint32_t n = 5000000, m = 200000;
    struct Chain {
        const char* entry;
        uint32_t visits;
        uint32_t result;
    };
    for (const Chain& c : {Chain{"direct_run", n, 3 * (n - 1)}, Chain{"ptr_run", n, 3 * (n - 1)},
                           Chain{"reg_run", n, 3 * (n - 1)}, Chain{"interp_run", n, 7 * n},
                           Chain{"mixed_run", m, 13 * (m - 1)}}) {
        SCOPED_TRACE(c.entry);
        CallOutcome out = call_on_small_stack(game, symbols.at(c.entry), {c.visits});
        ASSERT_EQ(out.rc, 0) << out.error;
        EXPECT_EQ(out.ctx.r[EAX], c.result);
        EXPECT_EQ(out.ctx.eip, kReturnSentinel);
        EXPECT_EQ(out.ctx.r[ESP], kStackTop - 4);
    }

    // What the processor computes: the stored handler runs for case 1 once set_handler has run; the other
    // cases and the bound check are unchanged.
    const uint32_t switch_run = symbols.at("switch_run");
    std::vector<uint32_t> results;
    for (uint32_t i : {0u, 1u, 2u, 3u}) results.push_back(call_guest(game, switch_run, {i}).ctx.r[EAX]);
    ASSERT_EQ(call_guest(game, symbols.at("set_handler"), {}).rc, 0);
    for (uint32_t i : {0u, 1u, 2u, 3u}) {
        CallOutcome out = call_guest(game, switch_run, {i});
        ASSERT_EQ(out.rc, 0) << out.error;
        results.push_back(out.ctx.r[EAX]);
    }
    EXPECT_EQ(results, (std::vector<uint32_t>{10, 11, 12, 0xFFFFFFFFu, 10, 99, 12, 0xFFFFFFFFu}));
}

// A branch right after a read-modify-write of a device register tests the instruction's result, not what
// the register's handler left there (an acknowledge register that reads 0 once written).
TEST_P(JumpExec, BranchAfterADeviceRegisterWriteTestsTheResult) {
    const GameLibrary& game = *game_;
    const auto& symbols = symbols_;

    constexpr uint32_t kAck = 0xFE801000u;
    zr4t_set_mmio_hook([](uint32_t address, uint32_t, uint32_t) {
        if (address == kAck) M32(kAck) = 0;
    });
    struct Ack {
        const char* entry;
        uint32_t before;
        uint32_t result;
    };
    for (const Ack& a : {Ack{"ack_or", 1, 1}, Ack{"ack_or", 0, 1}, Ack{"ack_dec", 0, 2}, Ack{"ack_dec", 5, 1}}) {
        SCOPED_TRACE(std::string(a.entry) + " over " + std::to_string(a.before));
        M32(kAck) = a.before;
        CallOutcome out = call_guest(game, symbols.at(a.entry), {});
        ASSERT_EQ(out.rc, 0) << out.error;
        EXPECT_EQ(out.ctx.r[EAX], a.result);
        EXPECT_EQ(M32(kAck), 0u);
    }
    zr4t_set_mmio_hook(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Compilers, JumpExec, ::testing::Values("clang", "gcc"));
