// Differential testing of the x87, SSE and MMX lowerings against the host processor.
//
// Each case is one guest instruction in AT&T syntax, assembled with `as --32` for the lowering and with
// `as --64` for an oracle runner (these units compute the same in 64-bit mode; memory operands go through a
// 32-bit base register at a buffer mapped at the same low address in the host process and in the guest
// window). The runner loads the whole floating-point state with FXRSTOR (x87 registers, tags, control and
// status words, MMX, XMM, MXCSR), the general registers and EFLAGS, runs the instruction and saves it all
// with FXSAVE. The lifted side gets the same state in a GuestContext, with the host x87 control word and
// MXCSR holding the guest's as the runtime arranges, and its result is read back the way the runtime does
// (the status word composed by zr4_x87_fsw, MXCSR from the host).
//
// A generated C driver runs every case over a seeded stream of inputs built from corner values (zeros,
// denormals, infinities, quiet and signalling NaNs, the real indefinite, integer limits and rounding ties)
// under every precision and rounding control, with empty and full register stacks, and compares the
// stack top, valid mask, registers, status and control words, XMM registers, MXCSR, general registers,
// EFLAGS and the data buffer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "decode/decoder.h"

namespace fpu {

using Lowering = std::function<std::optional<std::string>(const tarvex::InstructionDetail&, tarvex::FlagSet)>;

struct Case {
    // Cases are written as brace lists of the leading fields; the constructor spells out the defaults of
    // the rest, which a bare aggregate would leave to -Wmissing-field-initializers to complain about.
    Case(std::string text_, std::string setup_ = {}, uint16_t fsw_ignore_ = 0, std::string mem_ignore_ = {},
         bool may_fault_ = false)
        : text(std::move(text_)), setup(std::move(setup_)), fsw_ignore(fsw_ignore_),
          mem_ignore(std::move(mem_ignore_)), may_fault(may_fault_) {}

    std::string text;  // AT&T syntax, the same for both assemblers
    // C statements that shape the input after it was randomised; they see View *in, uint8_t *mem (the
    // buffer image, at guest and host address BUF) and the helpers of the driver. EBX points at BUF + 0x40
    // unless the setup moves it.
    std::string setup;
    uint16_t fsw_ignore = 0;    // status-word bits the processor leaves undefined (C1 as round-up, ...)
    std::string mem_ignore;     // C expression over the buffer offset o: bytes not compared
    bool may_fault = false;     // some inputs raise the processor's general-protection fault
};

// A whole case ("a; b; c") lowered at once, as the lifter lowers a straight run of a block.
using RunLowering =
    std::function<std::optional<std::string>(const std::vector<tarvex::InstructionDetail>&, tarvex::FlagSet)>;

struct Family {
    std::string label;
    Lowering lower;
    std::vector<Case> cases;
    unsigned runs = 1500;  // inputs per case
    RunLowering lower_run = {};  // when set, used instead of lowering instruction by instruction
};

// Builds the family with clang and with gcc, each with the game library's flags, and runs it; failures go
// to gtest.
void run_family(const Family& family);

}  // namespace fpu
