// The stack instructions that have no 64-bit encoding (PUSHAD/POPAD, PUSHFD/POPFD, ENTER/LEAVE) checked
// against a reference that runs them: tests/lifter/guest/stack.S lifted by the built tarvex, compiled with
// clang and with gcc, and run, must leave the same record (registers, stack words, flag images, condition
// results) as the same code built as a 32-bit Linux program and run under qemu-i386.
#include <map>

#include "exec_support.h"

using namespace lifter_exec;

namespace {

std::map<std::string, uint32_t> stack_symbols() { return elf_symbols(ZR4_STACK_GUEST_ELF); }

const Lift& stack_lift() {
    static const Lift lift = [] {
        const fs::path profiles = guest_profiles(ZR4_STACK_GUEST_ISO, "stack");
        return run_lift(ZR4_STACK_GUEST_ISO, scratch("stack"), {"--check-ret"}, profiles.string());
    }();
    return lift;
}

// The reference's record: what the Linux build writes to its standard output.
const ChildResult& reference_run() {
    static const ChildResult r = run_child({ZR4_QEMU_I386, ZR4_STACK_LINUX_ELF});
    return r;
}

class StackExec : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(StackExec, StackInstructionsLeaveWhatTheReferenceLeaves) {
    const std::string compiler = GetParam();
    if (compiler_path(compiler).empty()) GTEST_SKIP() << "no " << compiler;
    if (std::string(ZR4_QEMU_I386).empty()) GTEST_SKIP() << "no qemu-i386";
    const ChildResult& reference = reference_run();
    ASSERT_EQ(reference.exit_code, 0) << reference.err;

    const Lift& lift = stack_lift();
    ASSERT_EQ(lift.child.exit_code, 0) << lift.child.out << lift.child.err;
    EXPECT_NE(lift.child.out.find(" unimpl=0 "), std::string::npos) << lift.child.out;
    const fs::path library = scratch("stack_" + compiler + ".so");
    auto failure = build_library(lift.out, compiler_path(compiler), compiler_flags(compiler, lift.out), library);
    ASSERT_FALSE(failure.has_value()) << *failure;
    ASSERT_EQ(zr4t_open_window(), 0);
    ASSERT_TRUE(load_guest_elf(ZR4_STACK_GUEST_ELF));
    GameLibrary game(library);
    expect_record_run(game, stack_symbols(), "stack", reference.out, 0x5EC70000u);
}

INSTANTIATE_TEST_SUITE_P(Compilers, StackExec, ::testing::Values("clang", "gcc"));
