#include "lift/control.h"

#include "lift/flags.h"
#include "lift/operand.h"

namespace tarvex::lift {

std::string push_return(const std::string& indent, uint32_t ret) {
    return indent + "ctx->r[ESP] -= 4;\n" + indent + "M32(ctx->r[ESP]) = 0x" + hex8(ret) + "u;\n";
}

std::string return_check(uint32_t ret, const LiftContext& context) {
    if (!context.check_ret) return std::string();
    const std::string r = "0x" + hex8(ret) + "u";
    return "  if (ctx->eip != " + r + ") zr4_ret_mismatch(ctx, " + r + ", ctx->eip);\n";
}

namespace {

bool is_function_entry(const Program& program, uint32_t address) { return program.functions.count(address) != 0; }

bool is_branch_instruction(const DecodedInstruction& insn) {
    return insn.flow == Flow::UnconditionalBranch || insn.flow == Flow::IndirectBranch ||
           insn.flow == Flow::ConditionalBranch || insn.flow == Flow::Return;
}

// The not-implemented ending of a block whose end this lowering cannot express.
void decline(std::string& out, const Block& block, LiftContext& context) {
    if (!block.instructions.empty()) {
        emit_unimplemented(out, block.instructions.back(), context);
    } else {
        emit_unimplemented(out, block.start, "terminator", context);
    }
    out += "  return;\n";
}

std::optional<std::string> loop_condition(const DecodedInstruction& insn, std::string& before) {
    if (insn.form == Form::Loopcc_rel8_32_ECX) {
        switch (insn.mnemonic) {
        case Mnemonic::Loopne: before = "  ctx->r[ECX] -= 1;\n"; return std::string("ctx->r[ECX] != 0 && !ctx->zf");
        case Mnemonic::Loope: before = "  ctx->r[ECX] -= 1;\n"; return std::string("ctx->r[ECX] != 0 && ctx->zf");
        case Mnemonic::Loop: before = "  ctx->r[ECX] -= 1;\n"; return std::string("ctx->r[ECX] != 0");
        case Mnemonic::Jecxz: return std::string("ctx->r[ECX] == 0");
        default: return std::nullopt;
        }
    }
    if (insn.form == Form::Jcc_rel8_32 || insn.form == Form::Jcc_rel32_32) {
        auto code = condition_code(insn.cond);
        if (!code) return std::nullopt;
        return condition_texts(*code);
    }
    return std::nullopt;
}

// Leaves the function for another generated function. A guest JMP costs no host stack, so the transfer
// is a tail call; only a function with an exception landing keeps its frame, because its landing stays
// registered with the runtime and must outlive whatever the jump runs.
std::string jump_through(const std::string& fn, const Function& function, const LiftContext& context) {
    if (context.eh_frame_functions.count(function.entry)) return "  " + fn + "(ctx);\n  return;\n";
    return "  ZR4_TAIL return " + fn + "(ctx);\n";
}

std::string jump_indirect(const std::string& target, const Function& function, const LiftContext& context) {
    return jump_through("zr4_jump_indirect(ctx, " + target + ")", function, context);
}

bool in_writable_data(const LiftContext& context, uint32_t start, uint64_t bytes) {
    for (const AddressRange& r : context.writable_data)
        if (start < r.end && uint64_t{start} + bytes > r.start) return true;
    return false;
}

// A Jcc right after the instruction that set its flags often tests what that instruction computed:
// the operands of a CMP or TEST, or the result an ALU instruction left in its destination. The branch
// then compares those values itself, which the compiler turns into one host compare, instead of
// rebuilding the condition from the flag bytes. Nothing else runs between the two instructions, so the
// operands still hold what the flag instruction saw (CMP and TEST write nothing; the others' result is
// their destination, when that is a register). Conditions that need OF or PF from a subtraction's carry
// chain keep the flags.
std::optional<std::string> direct_condition(const Block& block, const DecodedInstruction& jcc) {
    if (block.instructions.size() < 2) return std::nullopt;
    const DecodedInstruction& prev = block.instructions[block.instructions.size() - 2];
    if (prev.prefixes & kPrefixLock) return std::nullopt;
    const auto code = condition_code(jcc.cond);
    if (!code) return std::nullopt;
    const InstructionDetail d = detail(prev);
    const auto width = operand_width(d, 0);
    if (!width) return std::nullopt;
    const std::string w = std::to_string(*width);
    const std::string u = "(uint" + w + "_t)", i = "(int" + w + "_t)";
    // Condition codes: o no b ae e ne be a s ns p np l ge le g.
    static const char* const kUnsigned[16] = {nullptr, nullptr, "<", ">=", "==", "!=", "<=", ">",
                                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    static const char* const kSigned[16] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, "<", ">=", "<=", ">"};
    if (prev.mnemonic == Mnemonic::Cmp) {
        auto a = read_operand(d, 0, *width), b = read_operand(d, 1, *width);
        if (!a || !b) return std::nullopt;
        if (*code == 4 || *code == 5) return u + "(" + *a + ") " + kUnsigned[*code] + " " + u + "(" + *b + ")";
        if (kUnsigned[*code])
            return u + "ZR4_UCMP(" + *a + ") " + kUnsigned[*code] + " " + u + "(" + *b + ")";
        if (kSigned[*code]) return i + "(" + *a + ") " + kSigned[*code] + " " + i + "(" + *b + ")";
        if (*code == 8 || *code == 9)
            return i + "(" + u + "(" + *a + ") - " + u + "(" + *b + ")) " + (*code == 8 ? "< 0" : ">= 0");
        return std::nullopt;
    }
    // The result r with OF and CF clear (TEST and the logic operations): ZF, SF and the signed orders.
    std::optional<std::string> result;
    bool logic = false;
    switch (prev.mnemonic) {
    case Mnemonic::Test: {
        auto a = read_operand(d, 0, *width), b = read_operand(d, 1, *width);
        if (!a || !b) return std::nullopt;
        result = "(" + *a + ") & (" + *b + ")";
        logic = true;
        break;
    }
    case Mnemonic::And:
    case Mnemonic::Or:
    case Mnemonic::Xor: logic = true; [[fallthrough]];
    case Mnemonic::Add:
    case Mnemonic::Sub:
    case Mnemonic::Inc:
    case Mnemonic::Dec:
        // A destination in memory may be a device register whose handler rewrites it once stored, so
        // reading it back need not give the result; the flags hold that.
        if (d.op(0).kind == OperandKind::Memory) return std::nullopt;
        result = read_operand(d, 0, *width);
        break;
    default: return std::nullopt;
    }
    if (!result) return std::nullopt;
    const std::string r = u + "(" + *result + ")";
    switch (*code) {
    case 4: return r + " == 0";
    case 5: return r + " != 0";
    case 8: return i + r + " < 0";
    case 9: return i + r + " >= 0";
    default: break;
    }
    if (!logic) return std::nullopt;
    switch (*code) {
    case 12: return i + r + " < 0";    // SF != OF, OF clear
    case 13: return i + r + " >= 0";
    case 14: return i + r + " <= 0";   // ZF or SF != OF
    case 15: return i + r + " > 0";
    default: return std::nullopt;
    }
}

}  // namespace

std::optional<uint32_t> plain_absolute_address(const InstructionDetail& insn) {
    const Operand* memory = insn.memory_operand();
    if (!memory || insn.insn.operand_count == 0 || insn.op(0).kind != OperandKind::Memory) return std::nullopt;
    const MemoryOperand& mem = memory->mem;
    if (mem.base != Reg::None || mem.index != Reg::None) return std::nullopt;
    if (insn.insn.segment_override != Reg::None && insn.insn.segment_override != Reg::DS) return std::nullopt;
    return static_cast<uint32_t>(mem.disp);
}

void count_unknown_call(LiftContext& context) { ++context.unimpl["call to unknown function"]; }

KernelSlotMap kernel_thunk_slots(const zr4::Xbe& xbe) {
    KernelSlotMap slots;
    for (size_t i = 0; i < xbe.kernel_ordinals.size(); ++i) {
        const uint64_t slot = uint64_t{xbe.kernel_thunk} + 4ull * i;
        if (slot > 0xFFFFFFFFull) break;  // the parser refuses such tables; nothing past the top of memory
        slots.emplace(static_cast<uint32_t>(slot), xbe.kernel_ordinals[i]);
    }
    return slots;
}

bool lower_call(std::string& out, const DecodedInstruction& insn, const Program& program, LiftContext& context,
                FlagSet live_after) {
    const uint32_t ret = insn.next();
    if (insn.form == Form::Call_rel32_32) {
        out += push_return("  ", ret);
        if (is_function_entry(program, insn.target)) {
            std::string keeps;
            if (context.call_summaries) {
                auto it = context.call_summaries->find(insn.target);
                if (it != context.call_summaries->end()) {
                    const FlagSet callee_reads = context.callee_live_in(insn.target).value_or(kAllFlags);
                    keeps = keeps_comment(it->second, static_cast<FlagSet>(callee_reads | live_after | kFlagDF));
                }
            }
            out += "  " + function_name(insn.target) + "(ctx);" + keeps + "\n";
        } else {
            out += "  zr4_call_indirect(ctx, 0x" + hex8(insn.target) + "u);\n";
            count_unknown_call(context);
        }
        out += return_check(ret, context);
        return true;
    }
    if (insn.form != Form::Call_rm32) return false;
    const InstructionDetail d = detail(insn);
    if (auto slot = plain_absolute_address(d)) {
        auto it = context.kernel_slots.find(*slot);
        if (it != context.kernel_slots.end()) {
            out += push_return("  ", ret);
            out += "  zr4_kernel_call(ctx, " + std::to_string(it->second) + ");\n";
            return true;
        }
        if (context.kernel_imports.contains(*slot)) {
            emit_unimplemented(out, insn.address, "kernel slot", context);
            return true;
        }
    }
    // The target is read before ESP moves, so CALL [ESP+4] uses the caller's ESP.
    auto value = read_operand(d, 0, 32);
    if (!value) return false;
    out += "  {\n    uint32_t t = " + *value + ";\n";
    out += push_return("    ", ret);
    out += "    zr4_call_indirect(ctx, t);\n  }\n";
    out += return_check(ret, context);
    return true;
}

zr4::Result<std::string, CheckError> goto_label(const Function& function, const Block& block,
                                                std::set<uint32_t>& labels, uint32_t target) {
    if (!function.blocks.count(target)) return zr4::err(CheckError(BranchOutside{block.start, target}));
    labels.insert(target);
    return label_name(target);
}

std::optional<CheckError> lower_terminator(std::string& out, const Function& function, const Block& block,
                                           const Program& program, bool has_next, uint32_t next_start,
                                           std::set<uint32_t>& labels, LiftContext& context) {
    const DecodedInstruction* last = block.instructions.empty() ? nullptr : &block.instructions.back();
    const bool branch_last = last && is_branch_instruction(*last);

    if (branch_last && (last->form == Form::Jmp_ptr1632 || last->form == Form::Jmp_m1632)) {
        out += "  zr4_privileged(ctx, 0x" + hex8(last->address) + "u, \"" + form_name(last->form) + "\");\n";
    }

    const BlockEnd& end = block.end;
    switch (end.kind) {
    case BlockEnd::Kind::FallThrough:
    case BlockEnd::Kind::Jump: {
        if (!function.blocks.count(end.target)) return CheckError(BranchOutside{block.start, end.target});
        if (has_next && next_start == end.target) return std::nullopt;
        auto label = goto_label(function, block, labels, end.target);
        out += "  goto " + *label + ";\n";
        return std::nullopt;
    }
    case BlockEnd::Kind::Branch: {
        if (!branch_last) {
            decline(out, block, context);
            return std::nullopt;
        }
        std::string before;
        auto cond = loop_condition(*last, before);
        if (cond && before.empty() && last->mnemonic != Mnemonic::Jecxz)
            if (auto direct = direct_condition(block, *last)) cond = direct;
        if (!cond) {
            decline(out, block, context);
            return std::nullopt;
        }
        auto taken = goto_label(function, block, labels, end.target);
        if (!taken) return taken.error();
        out += before + "  if (" + *cond + ") goto " + *taken + ";\n";
        if (!function.blocks.count(end.fallthrough)) return CheckError(BranchOutside{block.start, end.fallthrough});
        if (has_next && next_start == end.fallthrough) return std::nullopt;
        auto fall = goto_label(function, block, labels, end.fallthrough);
        out += "  goto " + *fall + ";\n";
        return std::nullopt;
    }
    case BlockEnd::Kind::JumpTable: {
        if (!branch_last || last->form != Form::Jmp_rm32) {
            decline(out, block, context);
            return std::nullopt;
        }
        const InstructionDetail d = detail(*last);
        const Operand* memory = d.memory_operand();
        std::optional<std::string> index;
        if (memory && memory->mem.scale == 4 && memory->mem.index != Reg::None) index = read_register(memory->mem.index);
        if (!index) {
            decline(out, block, context);
            return std::nullopt;
        }
        const int32_t distance = static_cast<int32_t>(end.target - static_cast<uint32_t>(memory->mem.disp));
        const int32_t base = distance / 4;
        // A table in writable data may be rewritten by the guest: the word is read as the processor reads
        // it, the switch stays the fast path while that word is still the lift-time target, and any other
        // word (a stored handler, an index past the table) is jumped through. So is a table read through
        // FS or GS: the processor reads it at the segment's base, not at the image words discovery saw.
        const bool segment_based = memory->mem.segment == Reg::FS || memory->mem.segment == Reg::GS;
        if (segment_based || in_writable_data(context, end.target, 4ull * end.targets.size())) {
            auto address = fs_address(d);
            if (!address) {
                decline(out, block, context);
                return std::nullopt;
            }
            std::string text = "  {\n    uint32_t t = M32(" + *address + ");\n";
            text += "    switch (" + *index + ") {\n";
            for (size_t i = 0; i < end.targets.size(); ++i) {
                auto label = goto_label(function, block, labels, end.targets[i]);
                if (!label) return label.error();
                const uint32_t value = static_cast<uint32_t>(base) + static_cast<uint32_t>(i);
                text += "    case " + std::to_string(value) + "u: if (t == 0x" + hex8(end.targets[i]) + "u) goto " +
                        *label + "; break;\n";
            }
            text += "    default: break;\n    }\n";
            std::string jump = jump_indirect("t", function, context);
            for (size_t at = 0; at < jump.size(); at = jump.find('\n', at) + 1) jump.insert(at, "  ");
            text += jump + "  }\n";
            out += text;
            return std::nullopt;
        }
        std::string text = "  switch (" + *index + ") {\n";
        for (size_t i = 0; i < end.targets.size(); ++i) {
            auto label = goto_label(function, block, labels, end.targets[i]);
            if (!label) return label.error();
            const uint32_t value = static_cast<uint32_t>(base) + static_cast<uint32_t>(i);
            text += "  case " + std::to_string(value) + "u: goto " + *label + ";\n";
        }
        text += "  default: zr4_unimpl(ctx, 0x" + hex8(last->address) + "u, \"switch out of range\"); return;\n";
        text += "  }\n";
        out += text;
        return std::nullopt;
    }
    case BlockEnd::Kind::Return: {
        if (!branch_last || (last->form != Form::Ret_32 && last->form != Form::Ret_imm16_32)) {
            decline(out, block, context);
            return std::nullopt;
        }
        const uint32_t pop = last->form == Form::Ret_imm16_32 ? (last->immediate & 0xFFFFu) : 0u;
        out += "  ctx->eip = M32(ctx->r[ESP]);\n";
        out += "  ctx->r[ESP] += " + std::to_string(4 + pop) + ";\n";
        out += "  return;\n";
        return std::nullopt;
    }
    case BlockEnd::Kind::TailJump:
        if (is_function_entry(program, end.target)) {
            out += jump_through(function_name(end.target), function, context);
        } else {
            out += jump_indirect("0x" + hex8(end.target) + "u", function, context);
            count_unknown_call(context);
        }
        return std::nullopt;
    case BlockEnd::Kind::IndirectJump: {
        if (!branch_last) {
            decline(out, block, context);
            return std::nullopt;
        }
        if (last->form == Form::Jmp_rm32) {
            const InstructionDetail d = detail(*last);
            if (auto slot = plain_absolute_address(d)) {
                auto it = context.kernel_slots.find(*slot);
                if (it != context.kernel_slots.end()) {
                    out += "  zr4_kernel_call(ctx, " + std::to_string(it->second) + ");\n  return;\n";
                    return std::nullopt;
                }
                if (context.kernel_imports.contains(*slot)) {
                    emit_unimplemented(out, last->address, "kernel slot", context);
                    out += "  return;\n";
                    return std::nullopt;
                }
            }
            auto value = read_operand(d, 0, 32);
            if (!value) {
                emit_unimplemented(out, *last, context);
                out += "  return;\n";
            } else {
                out += jump_indirect(*value, function, context);
            }
            return std::nullopt;
        }
        if (last->form == Form::Jmp_m1632) {
            auto address = fs_address(detail(*last));
            if (!address) {
                emit_unimplemented(out, *last, context);
                out += "  return;\n";
            } else {
                out += jump_indirect("M32(" + *address + ")", function, context);
            }
            return std::nullopt;
        }
        decline(out, block, context);
        return std::nullopt;
    }
    case BlockEnd::Kind::Stop:
        if (!last) {
            emit_unimplemented(out, block.start, "halt", context);
            out += "  return;\n";
            return std::nullopt;
        }
        if (branch_last) {
            decline(out, block, context);
            return std::nullopt;
        }
        if (last->mnemonic == Mnemonic::Hlt || last->flow == Flow::Interrupt || last->flow == Flow::Exception) {
            out += "  return;\n";
            return std::nullopt;
        }
        // The guest would run on into bytes that are not code.
        emit_unimplemented(out, last->next(), "halt", context);
        out += "  return;\n";
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace tarvex::lift
