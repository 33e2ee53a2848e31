// Lowering of the guest's x87 floating-point instructions. Values are long double, ST(i) is the guest
// header's ZR4_ST lvalue, and every change of the stack shape, every empty-register check, the status and
// control words and all transcendental work go through the header's zr4_x87_ and zr4_fpu_ routines.
// Arithmetic runs on the host x87 unit under the guest's control word, through routines that also fetch
// C1 from the host status word, or through their value-only forms where C1 cannot be seen.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "decode/decoder.h"

namespace tarvex {
struct Program;
}

namespace tarvex::lift {

// True when nothing in the program can see the contents of an empty x87 register: no FNSAVE, FXSAVE or
// FXAM (its C1 is the sign of an empty register too), no MMX instruction nor SSE conversion with an MMX
// register (MMX reads the registers and marks them all valid), no FLDENV, and no import of
// KeRestoreFloatingPointState (both set the tags without the registers). `kernel_slots`: import slot ->
// kernel ordinal.
bool x87_empty_registers_unseen(const Program& program, const std::map<uint32_t, uint32_t>& kernel_slots);

// True for the mnemonics lower_x87 takes: the x87 mnemonics and WAIT.
bool is_x87_family(Mnemonic m);

// The C text of an x87 instruction or WAIT (WAIT: the empty text); nothing when the instruction is not
// lowered here (FBLD, FBSTP, FDECSTP, FINCSTP, FFREEP, FISTTP, FNOP, FXSAVE, FXRSTOR, the legacy no-ops),
// or when an operand has a kind, register or memory size the instruction does not take.
// keep_c1 false: the next x87 instruction replaces C1 before anything can read the status word, so a
// rounding operation need not fetch its C1 from the host.
std::optional<std::string> lower_x87(const InstructionDetail& insn, FlagSet live_after, bool keep_c1 = true);

// Whether the instruction sets C1 without reading the status word first (loads, stores, arithmetic,
// compares, FCHS, FABS, FXCH, FSQRT, FRNDINT): the C1 of an instruction before it cannot be seen.
bool x87_replaces_c1(Mnemonic m);

// One instruction of a straight run of a block (no branch among them), as the function lifter lowered it.
struct X87RunItem {
    const InstructionDetail* insn;
    FlagSet live_after;
    bool keep_c1;         // as lower_x87 took it
    std::string comment;  // the instruction's comment line
    std::string text;     // its instruction-by-instruction lowering (or its not-implemented site)
};

// The run's text: each item's comment and text in order, except that every stretch the lifter can follow
// the x87 register stack through (x87 instructions that move values, compute and compare, with other
// instructions between them that neither touch the x87 state nor leave the function's code) gets a second
// form with the stack in C locals. A check at the start of the stretch takes that form when no
// instruction of it meets a stack fault, and the instruction-by-instruction form otherwise.
// forward: the function declares kX87ForwardLocals, and a run hands the values it leaves in registers to
// the next run (when the stack top still matches), so that one does not read them back from the context;
// every item that may change the x87 state otherwise forgets them.
// forward also defers the write-back of the registers: a run leaves what it changed in the forwarded locals
// (marked in zr4_kd), and the context gets it at the next point that can look at it (kX87Flush). Without
// forward every run writes its registers back itself.
// keep_popped: a register the run pops is written back to the context too, for whatever may read an empty
// register's contents (FNSAVE, FXSAVE, MMX, tags set without the registers); false when nothing can.
std::string lower_x87_run(const std::vector<X87RunItem>& items, bool forward = false, bool keep_popped = true);

// The function-level locals of forwarded values: zr4_kt is the stack top the last run left (8: none known),
// and zr4_kk what is known there without the context (bit c: ST(c) valid, its value in zr4_kc; bit 8 + c:
// ST(c) empty; bit 16: zr4_kt holds; 0 whenever zr4_kt is 8). Bit c of zr4_kd marks a forwarded value the
// context does not hold yet: runs leave their results there, and the function writes them out
// (kX87Flush) before anything else can see the context's registers.
inline constexpr const char* kX87ForwardLocals =
    "  long double zr4_k0, zr4_k1, zr4_k2, zr4_k3, zr4_k4, zr4_k5, zr4_k6, zr4_k7;\n"
    "  uint32_t zr4_kt = 8u, zr4_kk = 0u, zr4_kd = 0u;\n";

// What a function with forwarded values does after anything that may change the x87 state it cannot
// follow (a call, the safepoint): nothing is known any more.
inline constexpr const char* kX87ForgetStatements = "zr4_kt = 8u; zr4_kk = 0u;";

// The statement that writes the forwarded values the context does not hold yet (the guest header's
// ZR4_X87_FLUSH): before calls, runtime entries, the safepoint, returns and jumps out of the function, and
// before code that works on the context's x87 stack.
inline constexpr const char* kX87Flush = "ZR4_X87_FLUSH();";

}  // namespace tarvex::lift
