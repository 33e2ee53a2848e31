// Guest registers and flags kept in C locals: tests/lifter/guest/locals.S lifted by the built tarvex
// (with and without copies of leaf callees), compiled with clang and with gcc, and run; its record must
// equal the one the same code writes as a 32-bit Linux program under qemu-i386.
#include <map>

#include "exec_support.h"

using namespace lifter_exec;

namespace {

const std::map<std::string, uint32_t>& locals_symbols() {
    static const auto symbols = elf_symbols(ZR4_LOCALS_GUEST_ELF);
    return symbols;
}

// The guest's profile: its functions that leave flags for their callers say so.
fs::path locals_profiles(const std::string& name) {
    const fs::path profiles = guest_profiles(ZR4_LOCALS_GUEST_ISO, name);
    const fs::path file = fs::directory_iterator(profiles)->path();
    std::string text = read_file(file) + "\n[functions]\n";
    for (const char* f : {"lt_cf", "sign_cf", "cmp_then_loop", "lt_tail"}) {
        char line[96];
        std::snprintf(line, sizeof line, "\"0x%08x\" = { name = \"%s\", flags_live_out = true }\n",
                      locals_symbols().at(f), f);
        text += line;
    }
    write_file(file, text);
    return profiles;
}

const Lift& locals_lift(bool copies) {
    static const Lift copied = [] {
        return run_lift(ZR4_LOCALS_GUEST_ISO, scratch("locals_copies"), {}, locals_profiles("locals_copies").string());
    }();
    static const Lift calls = [] {
        return run_lift(ZR4_LOCALS_GUEST_ISO, scratch("locals_calls"), {"--no-inline"},
                        locals_profiles("locals_calls").string());
    }();
    return copies ? copied : calls;
}

const ChildResult& reference_run() {
    static const ChildResult r = run_child({ZR4_QEMU_I386, ZR4_LOCALS_LINUX_ELF});
    return r;
}

class LocalsExec : public ::testing::TestWithParam<std::tuple<std::string, bool>> {};

}  // namespace

TEST_P(LocalsExec, RecordIsTheProcessors) {
    const auto [compiler, copies] = GetParam();
    if (compiler_path(compiler).empty()) GTEST_SKIP() << "no " << compiler;
    if (std::string(ZR4_QEMU_I386).empty()) GTEST_SKIP() << "no qemu-i386";
    const Lift& lift = locals_lift(copies);
    ASSERT_EQ(lift.child.exit_code, 0) << lift.child.out << lift.child.err;
    const fs::path library = scratch("locals_" + compiler + (copies ? "_copies" : "_calls") + ".so");
    auto failure = build_library(lift.out, compiler_path(compiler), compiler_flags(compiler, lift.out), library);
    ASSERT_FALSE(failure.has_value()) << *failure;
    ASSERT_EQ(zr4t_open_window(), 0);
    ASSERT_TRUE(load_guest_elf(ZR4_LOCALS_GUEST_ELF));
    GameLibrary game(library);
    ASSERT_NE(game.handle, nullptr);
    const ChildResult& reference = reference_run();
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    expect_record_run(game, locals_symbols(), "loc", reference.out, 0x10CA0000u);
}

INSTANTIATE_TEST_SUITE_P(Compilers, LocalsExec, ::testing::Combine(::testing::Values("clang", "gcc"), ::testing::Bool()),
                         [](const auto& info) {
                             return std::get<0>(info.param) + (std::get<1>(info.param) ? "_copies" : "_calls");
                         });

