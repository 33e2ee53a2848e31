// Differential testing of lowerings against the host processor.
//
// Each case is one guest instruction in AT&T syntax. It is assembled with `as --32` and lifted by the
// lowering under test; the same instruction text is assembled with `as --64` into an oracle runner that
// loads the seven general registers (all but ESP) and EFLAGS from a state record, runs the instruction and
// stores the state back. Almost every integer instruction with 8-, 16- and 32-bit operands computes the
// same results and flags in 64-bit mode: memory operands are addressed through 32-bit registers (the
// assembler adds the address-size prefix), and a data buffer sits at the same low address in the host
// process and in the guest memory window, so both sides see identical register values.
//
// A generated C driver (compiled at test time with the guest header, like the game library) runs every
// case over corner-value pairs and a seeded random sweep and compares registers, the data buffer and every
// flag the instruction defines. A host divide error (SIGFPE) must meet the lowering's "divide error" exit
// with nothing changed. Every case is also lowered with fewer flags live; such a variant must agree with
// the all-live lowering on what is live and leave every dead flag untouched.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "decode/decoder.h"

namespace diff {

using Lowering = std::function<std::optional<std::string>(const tarvex::InstructionDetail&, tarvex::FlagSet)>;

struct Case {
    Case(std::string text_, std::string setup_ = "s->r[EAX] = x; s->r[ECX] = y;", std::string undefined_ = "0",
         tarvex::FlagSet writes_ = 0)
        : text(std::move(text_)), setup(std::move(setup_)), undefined(std::move(undefined_)), writes(writes_) {}

    std::string text;  // AT&T syntax, the same for both assemblers unless host_text is set
    // C statements that shape the input after the registers, flags and buffer were randomised; they see
    // State *s, uint8_t *mem (the buffer image), uint32_t x and y (the corner pair or random values) and
    // rnd() (uint64_t). The default puts x in EAX and y in ECX.
    std::string setup;
    // C expression over const State *in: EFLAGS bits the processor leaves undefined for that input, with
    // bit 31 set when the processor leaves the whole result undefined (then only the lowering's liveness
    // variants are compared with each other, not with this processor).
    std::string undefined;
    tarvex::FlagSet writes;      // flags the lowering may write: the liveness variants take each alone
    std::string host_text;       // when the 64-bit text must differ (string instructions: "addr32 ...")
    bool expect_empty = false;   // the lowering emits nothing (a count that masks to 0)
};

struct Family {
    std::string label;    // names the temporary folder and the messages
    Lowering lower;
    std::vector<Case> cases;
    unsigned random_runs = 2000;  // per case, after the corner pairs
    bool random_df = false;       // let the random inputs set the direction flag
    bool expect_traps = false;    // some inputs raise the processor's divide error
    // Each case is a sequence of instructions ("a; b; c") lifted as one guest function (the text plus a
    // RET) by the function lifter, with the flag liveness it computes; `lower` is not used. The variant
    // is the same sequence with every instruction lowered with all flags live: both must agree with the
    // processor on registers and memory. Flags are not compared at the end (nothing reads them there).
    bool whole_function = false;
};

// The compilers the driver is built with, with the game library's flags.
struct Compiler {
    std::string command;
    std::string flags;
};
Compiler clang_compiler();
Compiler gcc_compiler();

// Builds and runs the family; reports failures through gtest. Skips when the compiler is missing.
void run_family(const Family& family, const Compiler& compiler);

// Helpers for tests that compile their own C against the guest header.
int run_command(const std::string& command, std::string& output);
bool have_program(const std::string& name);
// Assembles `lines` with `as --32`, each at a 32-byte slot, and decodes the slots.
std::vector<tarvex::InstructionDetail> assemble_guest(const std::vector<std::string>& lines, uint32_t base);
inline constexpr uint32_t kGuestCodeBase = 0x00011000u;
inline constexpr unsigned kSlotSize = 32;

// EFLAGS bit of a tracked flag (CF 0x1, PF 0x4, AF 0x10, ZF 0x40, SF 0x80, OF 0x800, DF 0x400).
uint32_t eflags_bits(tarvex::FlagSet flags);

}  // namespace diff
