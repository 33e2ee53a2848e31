/*
 * Turns the system-level instructions into single statements of generated C, each a runtime call
 * that carries the instruction's guest address. lower_system_instruction handles CPUID, RDTSC, IN,
 * OUT, SGDT, SIDT and INT imm8 itself. For anything else it falls back to privileged_name, whose
 * text goes into a zr4_privileged call, and returns nothing when that also declines.
 * is_system_mnemonic names the non-privileged mnemonics a dispatcher sends here. The helpers in
 * the anonymous namespace build the IN/OUT call from the accumulator size and the port operand.
 */
#include "lift/system.h"

#include "lift/function.h"
#include "lift/operand.h"

namespace tarvex::lift {

// The form switch runs first, so a segment, control or debug register move is named by its form
// before the mnemonic switch is reached.
std::optional<std::string> privileged_name(const DecodedInstruction& insn) {
    // The segment and system-register moves are told apart by form, so the runtime's message names the
    // exact encoding; every other privileged instruction by its mnemonic.
    switch (insn.form) {
    case Form::Mov_rm16_Sreg:
    case Form::Mov_r32m16_Sreg:
    case Form::Mov_Sreg_rm16:
    case Form::Mov_Sreg_r32m16:
    case Form::Mov_r32_cr:
    case Form::Mov_r32_dr:
    case Form::Mov_cr_r32:
    case Form::Mov_dr_r32: return std::string(form_name(insn.form));
    default: break;
    }
    switch (insn.mnemonic) {
    case Mnemonic::Cli:
    case Mnemonic::Clts:
    case Mnemonic::Hlt:
    case Mnemonic::Insb:
    case Mnemonic::Insd:
    case Mnemonic::Insw:
    case Mnemonic::Invd:
    case Mnemonic::Invlpg:
    case Mnemonic::Lgdt:
    case Mnemonic::Lidt:
    case Mnemonic::Lldt:
    case Mnemonic::Lmsw:
    case Mnemonic::Ltr:
    case Mnemonic::Outsb:
    case Mnemonic::Outsd:
    case Mnemonic::Outsw:
    case Mnemonic::Rdmsr:
    case Mnemonic::Sldt:
    case Mnemonic::Smsw:
    case Mnemonic::Sti:
    case Mnemonic::Str:
    case Mnemonic::Wbinvd:
    case Mnemonic::Wrmsr: return std::string(mnemonic_name(insn.mnemonic));
    default: return std::nullopt;
    }
}

bool is_system_mnemonic(const DecodedInstruction& insn) {
    switch (insn.mnemonic) {
    case Mnemonic::Cpuid:
    case Mnemonic::In:
    case Mnemonic::Out:
    case Mnemonic::Rdtsc:
    case Mnemonic::Sgdt:
    case Mnemonic::Sidt: return true;
    // Other Int encodings are not claimed here; lower_system_instruction also breaks out for them.
    case Mnemonic::Int: return insn.form == Form::Int_imm8;
    default: return false;
    }
}

namespace {

// The accumulator of IN/OUT: its size in bytes, when the operand is AL, AX or EAX.
std::optional<int> accumulator_size(const InstructionDetail& insn, unsigned position) {
    // A position past operand_count declines instead of reading an operand that is not there.
    if (position >= insn.insn.operand_count) return std::nullopt;
    const Operand& op = insn.op(position);
    if (op.kind != OperandKind::Register) return std::nullopt;
    switch (op.reg) {
    case Reg::AL: return 1;
    case Reg::AX: return 2;
    case Reg::EAX: return 4;
    default: return std::nullopt;
    }
}

std::optional<std::string> port_text(const InstructionDetail& insn, unsigned position) {
    if (position >= insn.insn.operand_count) return std::nullopt;
    const Operand& op = insn.op(position);
    // Only an 8-bit immediate or DX is a port; the DX form keeps the low 16 bits of EDX through
    // the uint16_t cast.
    if (op.kind == OperandKind::Immediate && op.imm_bits == 8) return hex_constant(op.imm & 0xFFu);
    if (op.kind == OperandKind::Register && op.reg == Reg::DX) return std::string("(uint16_t)ctx->r[EDX]");
    return std::nullopt;
}

std::optional<std::string> port_call(const InstructionDetail& insn, const char* entry, unsigned acc_position,
                                     unsigned port_position) {
    auto size = accumulator_size(insn, acc_position);
    auto port = port_text(insn, port_position);
    // Either part failing declines the whole instruction, for example OUT with a memory operand.
    if (!size || !port) return std::nullopt;
    const std::string ip = hex8(insn.insn.address);
    // The result is two statements, the eip store and then the entry call, whose last argument is
    // the accumulator size: 1, 2 or 4.
    return "  ctx->eip = 0x" + ip + "u;\n  " + entry + "(ctx, 0x" + ip + "u, " + *port + ", " +
           std::to_string(*size) + ");\n";
}

}  // namespace

std::optional<std::string> lower_system_instruction(const InstructionDetail& insn) {
    const DecodedInstruction& d = insn.insn;
    const std::string ip = hex8(d.address);
    switch (d.mnemonic) {
    case Mnemonic::Cpuid: return std::string("  zr4_cpuid(ctx);\n");
    case Mnemonic::Rdtsc:
        // The 64-bit count is split, with the low half going to EAX and the high half to EDX.
        return std::string(
            "  {\n"
            "    uint64_t t = zr4_rdtsc(ctx);\n"
            "    ctx->r[EAX] = (uint32_t)t;\n"
            "    ctx->r[EDX] = (uint32_t)(t >> 32);\n"
            "  }\n");
    case Mnemonic::In: return port_call(insn, "zr4_port_in", 0, 1);
    // OUT lists the port first, so the accumulator and port positions are swapped relative to IN.
    case Mnemonic::Out: return port_call(insn, "zr4_port_out", 1, 0);
    case Mnemonic::Sgdt:
    case Mnemonic::Sidt: {
        auto address = fs_address(insn);
        if (!address) return std::nullopt;
        // The last argument selects the table, 0 for SGDT and 1 for SIDT; without an fs_address
        // the instruction is declined.
        return "  zr4_store_table(ctx, 0x" + ip + "u, " + *address + ", " +
               (d.mnemonic == Mnemonic::Sgdt ? "0" : "1") + ");\n";
    }
    case Mnemonic::Int:
        // A non-imm8 Int reaches the privileged check, which lists no Int, so nothing is returned.
        if (d.form != Form::Int_imm8) break;
        return "  zr4_interrupt(ctx, 0x" + ip + "u, " + hex_constant(d.immediate & 0xFFu) + ");\n";
    default: break;
    }
    if (auto name = privileged_name(d)) return "  zr4_privileged(ctx, 0x" + ip + "u, \"" + *name + "\");\n";
    return std::nullopt;
}

}  // namespace tarvex::lift
