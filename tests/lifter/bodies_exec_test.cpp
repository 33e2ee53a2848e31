// Functions that share code: tests/lifter/guest/bodies.S lifted by the built tarvex (with and without
// copies of leaf callees), compiled with clang and with gcc, and run; its record must equal the one the
// same code writes as a 32-bit Linux program under qemu-i386.
#include <map>

#include "exec_support.h"

using namespace lifter_exec;

namespace {

const std::map<std::string, uint32_t>& bodies_symbols() {
    static const auto symbols = elf_symbols(ZR4_BODIES_GUEST_ELF);
    return symbols;
}

const Lift& bodies_lift(bool copies) {
    static const Lift copied = [] {
        return run_lift(ZR4_BODIES_GUEST_ISO, scratch("bodies_copies"), {},
                        guest_profiles(ZR4_BODIES_GUEST_ISO, "bodies_copies").string());
    }();
    static const Lift calls = [] {
        return run_lift(ZR4_BODIES_GUEST_ISO, scratch("bodies_calls"), {"--no-inline"},
                        guest_profiles(ZR4_BODIES_GUEST_ISO, "bodies_calls").string());
    }();
    return copies ? copied : calls;
}

const ChildResult& reference_run() {
    static const ChildResult r = run_child({ZR4_QEMU_I386, ZR4_BODIES_LINUX_ELF});
    return r;
}

class BodiesExec : public ::testing::TestWithParam<std::tuple<std::string, bool>> {};

}  // namespace

TEST_P(BodiesExec, RecordIsTheProcessors) {
    const auto [compiler, copies] = GetParam();
    if (compiler_path(compiler).empty()) GTEST_SKIP() << "no " << compiler;
    if (std::string(ZR4_QEMU_I386).empty()) GTEST_SKIP() << "no qemu-i386";
    const Lift& lift = bodies_lift(copies);
    // The not-implemented sites are the two calls that never return, each running on into its table.
    ASSERT_EQ(lift.child.exit_code, 3) << lift.child.out << lift.child.err;
    ASSERT_NE(lift.child.out.find(" unimpl=2 kinds=1 "), std::string::npos) << lift.child.out;
    const fs::path library = scratch("bodies_" + compiler + (copies ? "_copies" : "_calls") + ".so");
    auto failure = build_library(lift.out, compiler_path(compiler), compiler_flags(compiler, lift.out), library);
    ASSERT_FALSE(failure.has_value()) << *failure;
    ASSERT_EQ(zr4t_open_window(), 0);
    ASSERT_TRUE(load_guest_elf(ZR4_BODIES_GUEST_ELF));
    GameLibrary game(library);
    ASSERT_NE(game.handle, nullptr);
    const ChildResult& reference = reference_run();
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    expect_record_run(game, bodies_symbols(), "bod", reference.out, 0xB0D00000u);
}

INSTANTIATE_TEST_SUITE_P(Compilers, BodiesExec, ::testing::Combine(::testing::Values("clang", "gcc"), ::testing::Bool()),
                         [](const auto& info) {
                             return std::get<0>(info.param) + (std::get<1>(info.param) ? "_copies" : "_calls");
                         });
