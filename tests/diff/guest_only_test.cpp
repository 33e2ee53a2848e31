// Behaviour the 64-bit oracle cannot show: FS-based operands (FS is the host's thread pointer) and string
// instructions whose ranges wrap around the end of the 4 GiB guest address space. Lifted code runs in a
// real guest window and the results are checked against values worked out by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "diff_harness.h"
#include "lift/locked.h"
#include "lift/string.h"

namespace {

using namespace tarvex;
namespace fs = std::filesystem;

// A C main appended after the lifted functions. It maps the whole 4 GiB guest window with
// MAP_NORESERVE, so both ends of the address space are backed, and returns 2 when that fails. Each
// block clears ctx, sets the registers, calls one lifted function by the name given in fns, and
// counts failed CHECKs. In the first block EDI ends at 8 because 0xFFFFFFF8 + 4 × 4 = 0x1_00000008
// wraps to 8 in 32 bits.
const char* kChecks = R"C(
static unsigned failures;
#define CHECK(cond) do { if (!(cond)) { printf("line %d: %s\n", __LINE__, #cond); ++failures; } } while (0)

int main(void) {
  zr4_mem = mmap(NULL, 1ull << 32, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (zr4_mem == MAP_FAILED) return 2;
  GuestContext ctx;

  /* REP STOSD from 0xFFFFFFF8 over four elements: two below the end, two wrapped to address 0. The
     memset path is refused (the range passes the end) and the element loop wraps EDI. */
  memset(&ctx, 0, sizeof ctx);
  ctx.r[EDI] = 0xFFFFFFF8u; ctx.r[ECX] = 4; ctx.r[EAX] = 0x11111111u;
  rep_stosd(&ctx);
  CHECK(M32(0xFFFFFFF8u) == 0x11111111u && M32(0xFFFFFFFCu) == 0x11111111u);
  CHECK(M32(0) == 0x11111111u && M32(4) == 0x11111111u && M32(8) == 0);
  CHECK(ctx.r[EDI] == 8 && ctx.r[ECX] == 0);

  /* REP MOVSB whose source passes the end: the element loop reads 0xFFFFFFFE, 0xFFFFFFFF, 0, 1. */
  memset(&ctx, 0, sizeof ctx);
  M8(0xFFFFFFFEu) = 0xA1; M8(0xFFFFFFFFu) = 0xA2; M8(0) = 0xA3; M8(1) = 0xA4;
  ctx.r[ESI] = 0xFFFFFFFEu; ctx.r[EDI] = 0x5000; ctx.r[ECX] = 4;
  rep_movsb(&ctx);
  CHECK(M32(0x5000) == 0xA4A3A2A1u);
  CHECK(ctx.r[ESI] == 2 && ctx.r[EDI] == 0x5004 && ctx.r[ECX] == 0);

  /* REP MOVSB with an FS source: reads FS base + ESI, writes ES:EDI, advances both registers. */
  memset(&ctx, 0, sizeof ctx);
  ctx.fs_base = 0x7000;
  memcpy(zr4_mem + 0x7010, "fs-based", 8);
  ctx.r[ESI] = 0x10; ctx.r[EDI] = 0x6000; ctx.r[ECX] = 8;
  rep_movsb_fs(&ctx);
  CHECK(memcmp(zr4_mem + 0x6000, "fs-based", 8) == 0);
  CHECK(ctx.r[ESI] == 0x18 && ctx.r[EDI] == 0x6008 && ctx.r[ECX] == 0);

  /* LOCK ADD on an FS-based word, with the flags of the addition. */
  memset(&ctx, 0, sizeof ctx);
  ctx.fs_base = 0x8000;
  M32(0x8018) = 0xFFFFFFFFu; ctx.r[ECX] = 1;
  lock_add_fs(&ctx);
  CHECK(M32(0x8018) == 0 && ctx.cf == 1 && ctx.zf == 1);

  /* REP STOSW of 0x1234 with DF set walks down and never takes the memset path. */
  memset(&ctx, 0, sizeof ctx);
  ctx.df = 1; ctx.r[EDI] = 0x9006; ctx.r[ECX] = 3; ctx.r[EAX] = 0xABCD1234u;
  rep_stosw(&ctx);
  CHECK(M16(0x9006) == 0x1234 && M16(0x9004) == 0x1234 && M16(0x9002) == 0x1234 && M16(0x9000) == 0);
  CHECK(ctx.r[EDI] == 0x9000 && ctx.r[ECX] == 0);

  printf("%u failures\n", failures);
  return failures != 0;
}
)C";

// Skips unless clang is found, since the checks program is always built with clang_compiler().
TEST(GuestOnly, WrappingStringsAndFsOperands) {
    if (!diff::have_program("clang")) GTEST_SKIP() << "clang is not installed";
    struct Fn {
        const char* name;
        const char* text;
    };
    // Each name must match a call in kChecks, and the position in this list is also the index into
    // insns below.
    const std::vector<Fn> fns = {{"rep_stosd", "rep stosl %eax, %es:(%edi)"},
                                 {"rep_movsb", "rep movsb (%esi), %es:(%edi)"},
                                 {"rep_movsb_fs", "rep movsb %fs:(%esi), %es:(%edi)"},
                                 {"lock_add_fs", "lock addl %ecx, %fs:0x18"},
                                 {"rep_stosw", "rep stosw %ax, %es:(%edi)"}};
    std::vector<std::string> lines;
    for (const Fn& f : fns) lines.push_back(f.text);
    // Each line is assembled into its own 32-byte slot from kGuestCodeBase, so insns[i] is the
    // decoded form of fns[i].text.
    const auto insns = diff::assemble_guest(lines, diff::kGuestCodeBase);
    std::ostringstream c;
    // The prelude declares zr4_mem, which kChecks points at the mapping and indexes directly, and
    // an empty zr4_mmio_write for the header's use.
    c << "#define _GNU_SOURCE\n#include <stdio.h>\n#include <sys/mman.h>\n#include <zr4rt/guest.h>\n"
         "uint8_t *zr4_mem;\nvoid zr4_mmio_write(uint32_t a, uint32_t v, uint32_t s) { (void)a; (void)v; (void)s; }\n";
    for (size_t i = 0; i < fns.size(); ++i) {
        // String instructions go to the string lowering and the one LOCK ADD goes to the locked
        // lowering. kAllFlags is passed so the CF and ZF that lock_add_fs checks are written.
        auto text = lift::is_string_family(insns[i]) ? lift::lower_string_insn(insns[i], kAllFlags)
                                                     : lift::lower_locked_family(insns[i], kAllFlags);
        // A declined form stops the test here, before any file is written.
        ASSERT_TRUE(text.has_value()) << fns[i].text;
        c << "static void " << fns[i].name << "(GuestContext *ctx) {\n" << *text << "}\n";
    }
    c << kChecks;
    // The process id in the folder name keeps test processes running at the same time from sharing
    // a folder.
    const fs::path dir = fs::temp_directory_path() / ("zr4-diff-guest-only-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "checks.c") << c.str();
    const diff::Compiler cc = diff::clang_compiler();
    std::string output;
    // With -Werror, any warning in the emitted text fails the build, and the compiler's messages
    // end up in output.
    int rc = diff::run_command(cc.command + " " + cc.flags + " -Wall -Wextra -Werror -I" ZR4_GUEST_INCLUDE_DIR " " +
                                   (dir / "checks.c").string() + " -o " + (dir / "checks").string(),
                               output);
    ASSERT_EQ(rc, 0) << output;
    output.clear();
    // The program prints each failed CHECK with its line and the total, and exits nonzero on any
    // failure or when mmap fails.
    rc = diff::run_command((dir / "checks").string(), output);
    EXPECT_EQ(rc, 0) << output;
    fs::remove_all(dir);
}

}  // namespace
