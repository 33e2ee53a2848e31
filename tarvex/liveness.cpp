/*
 * Computes backward flag liveness for lifted code. instruction_live_before is the per-instruction
 * transfer. block_live_in applies it from a block's last instruction to its first, and
 * block_live_out joins the live-in sets of the block's successors or uses the exit, tail-call or
 * stop rule. function_flags_liveness_with_exit repeats both over all blocks until nothing changes,
 * then records each instruction's live-after mask. program_flags_liveness runs that per function
 * with a worklist, reading callee entry live-in through a lookup bound by reference to the map it
 * keeps updating.
 */
#include "liveness.h"

#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>

namespace tarvex {

namespace {

// A start address that is not one of the function's blocks is an internal error; the message
// carries both addresses in hex.
const Block& find_block(const Function& function, uint32_t block) {
    auto it = function.blocks.find(block);
    if (it == function.blocks.end()) {
        char text[96];
        std::snprintf(text, sizeof text, "liveness: 0x%x is not a block of the function 0x%x", block, function.entry);
        throw std::logic_error(text);
    }
    return it->second;
}

// These forms leave every flag unchanged when their masked count is zero.
bool is_shift_or_rotate_insn(Mnemonic m) {
    return m == Mnemonic::Rcl || m == Mnemonic::Rcr || m == Mnemonic::Rol || m == Mnemonic::Ror ||
           m == Mnemonic::Sar || m == Mnemonic::Shl || m == Mnemonic::Shr;
}

// A count operand that surely changes flags: an immediate whose low five bits are not all zero (the
// one-bit forms carry the immediate 1). A count in CL may be 0 at run time, and then nothing changes.
bool count_is_nonzero_immediate(const DecodedInstruction& insn, unsigned position) {
    // Only an immediate at the given operand index counts; a register count or a missing operand
    // gives false. For example, an immediate of 32 (0x20) has zero low five bits and gives false,
    // while 33 gives true.
    if (insn.operand_count <= position || insn.operand_kinds[position] != OperandKind::Immediate) return false;
    return (insn.immediate & 0x1Fu) != 0;
}

// Only the REP or REPNE forms count, because with a zero repeat count no comparison runs and the
// flags keep their old values.
bool is_repeated_compare(const DecodedInstruction& insn) {
    switch (insn.mnemonic) {
    case Mnemonic::Cmpsb:
    case Mnemonic::Cmpsw:
    case Mnemonic::Cmpsd:
    case Mnemonic::Scasb:
    case Mnemonic::Scasw:
    case Mnemonic::Scasd: return (insn.prefixes & (kPrefixRep | kPrefixRepne)) != 0;
    default: return false;
    }
}

}  // namespace

// Live-before = reads | (live_after & ~changes). For example, if live_after is CF|ZF and the
// instruction changes ZF and reads nothing, the result is CF.
FlagSet instruction_live_before(const DecodedInstruction& insn, FlagSet live_after) {
    // Any call returns DF alone whatever live_after holds, so every other flag is dead before a
    // call.
    if (insn.flow == Flow::Call || insn.flow == Flow::IndirectCall) return kFlagDF;
    FlagSet reads = insn.flags_read;
    FlagSet changes = insn.flags_changed;
    // RCL and RCR rotate through the carry, so CF is added to the reads even when flags_read does
    // not list it.
    if (insn.mnemonic == Mnemonic::Rcl || insn.mnemonic == Mnemonic::Rcr) reads |= kFlagCF;
    // When the count may be zero, the instruction is treated as changing nothing, so flags live
    // after it stay live before it. Its reads are still added.
    if (is_shift_or_rotate_insn(insn.mnemonic) && !count_is_nonzero_immediate(insn, 1)) changes = 0;
    // For SHLD and SHRD the count is the third operand, at index 2.
    if ((insn.mnemonic == Mnemonic::Shld || insn.mnemonic == Mnemonic::Shrd) && !count_is_nonzero_immediate(insn, 2))
        changes = 0;
    // The count may be 0, and then the flags stay as they were.
    if (is_repeated_compare(insn)) changes = 0;
    // Masking to kAllFlags keeps bits outside the tracked flags out of the result.
    return static_cast<FlagSet>((reads | (live_after & ~changes)) & kAllFlags);
}

FlagSet block_live_out(const Function& function, uint32_t block, FlagSet exit_mask, const CalleeLiveIn& callee_live_in,
                       const BlockLiveIn& live_in) {
    const Block& view = find_block(function, block);
    FlagSet out = 0;
    auto add_successor = [&](uint32_t successor) {
        auto it = live_in.find(successor);
        // A successor with no live-in entry, such as a target outside the function's blocks, makes
        // every flag live.
        out |= it == live_in.end() ? kAllFlags : it->second;
    };
    switch (view.end.kind) {
    case BlockEnd::Kind::FallThrough:
    case BlockEnd::Kind::Jump: add_successor(view.end.target); break;
    case BlockEnd::Kind::Branch:
        add_successor(view.end.target);
        add_successor(view.end.fallthrough);
        break;
    case BlockEnd::Kind::JumpTable:
        for (uint32_t successor : view.end.targets) add_successor(successor);
        break;
    case BlockEnd::Kind::Return:
    // Returns and indirect jumps leave the function, so the caller-supplied exit mask stands for
    // what the unknown continuation reads.
    case BlockEnd::Kind::IndirectJump: out = exit_mask; break;
    case BlockEnd::Kind::TailJump: {
        std::optional<FlagSet> callee = callee_live_in(view.end.target);
        // A tail jump to an address the lookup does not know makes every flag live.
        out = callee ? *callee : kAllFlags;
        break;
    }
    // Control does not go on past a stop, so nothing is live out.
    case BlockEnd::Kind::Stop: out = 0; break;
    }
    return out;
}

FlagSet block_live_in(const Function& function, uint32_t block, FlagSet live_out, LiveAfterMap* live_after) {
    const Block& view = find_block(function, block);
    FlagSet live = live_out;
    for (auto it = view.instructions.rbegin(); it != view.instructions.rend(); ++it) {
        // The mask is recorded before the transfer, so the map holds what is live after each
        // instruction. Pass null when only the block's live-in is needed.
        if (live_after) (*live_after)[it->address] = live;
        live = instruction_live_before(*it, live);
    }
    return live;
}

FunctionLiveness function_flags_liveness(const Function& function, bool flags_live_out,
                                         const CalleeLiveIn& callee_live_in) {
    // When flags_live_out is true, every flag is live after each return; otherwise only DF is.
    return function_flags_liveness_with_exit(function, flags_live_out ? kAllFlags : kFlagDF, callee_live_in);
}

FunctionLiveness function_flags_liveness_with_exit(const Function& function, FlagSet exit_mask,
                                                   const CalleeLiveIn& callee_live_in) {
    BlockLiveIn live_in;
    // Every block starts with no live flags, the smallest starting point, and the sets only ever
    // gain flags.
    for (const auto& [start, block] : function.blocks) live_in[start] = 0;

    // Descending order lets a value flow from later blocks to earlier ones within one pass; values only
    // grow, so the passes end.
    bool changed = true;
    while (changed) {
        changed = false;
        for (auto it = function.blocks.rbegin(); it != function.blocks.rend(); ++it) {
            FlagSet out = block_live_out(function, it->first, exit_mask, callee_live_in, live_in);
            FlagSet in = block_live_in(function, it->first, out, nullptr);
            if (in != live_in[it->first]) {
                live_in[it->first] = in;
                changed = true;
            }
        }
    }

    FunctionLiveness result;
    // This pass runs only after the fixed point; recording during the iteration would keep masks
    // computed from incomplete successor sets.
    for (const auto& [start, block] : function.blocks) {
        FlagSet out = block_live_out(function, start, exit_mask, callee_live_in, live_in);
        block_live_in(function, start, out, &result.live_after);
    }
    auto entry = live_in.find(function.entry);
    // An entry that is not a block gives every flag.
    result.entry_live_in = entry == live_in.end() ? kAllFlags : entry->second;
    return result;
}

CalleeLiveIn callee_live_in_from(const EntryLiveIn& entries) {
    // entries is captured by reference, so lookups see later updates to the map; the map must
    // outlive the returned function.
    return [&entries](uint32_t address) -> std::optional<FlagSet> {
        auto it = entries.find(address);
        if (it == entries.end()) return std::nullopt;
        return it->second;
    };
}

EntryLiveIn program_flags_liveness(const Program& program, const FlagsLiveOutTest& flags_live_out) {
    // Only functions that tail-jump to a callee read its entry live-in through block_live_out, so
    // only they are requeued when it changes.
    std::map<uint32_t, std::set<uint32_t>> tail_callers;  // callee -> functions that tail-jump to it
    for (const auto& [entry, function] : program.functions) {
        for (const auto& [start, block] : function.blocks) {
            if (block.end.kind == BlockEnd::Kind::TailJump) tail_callers[block.end.target].insert(entry);
        }
    }

    EntryLiveIn entries;
    std::set<uint32_t> work;
    for (const auto& [entry, function] : program.functions) {
        // Every function starts with no live flags on entry and is queued once.
        entries[entry] = 0;
        work.insert(entry);
    }
    const CalleeLiveIn lookup = callee_live_in_from(entries);
    while (!work.empty()) {
        // The set hands out the lowest entry address first, and an address queued again before it
        // runs is held only once.
        const uint32_t entry = *work.begin();
        work.erase(work.begin());
        // Callees not yet analysed read as 0 through the lookup, while addresses that are not
        // functions read as nullopt and so as every flag.
        FunctionLiveness result = function_flags_liveness(program.functions.at(entry), flags_live_out(entry), lookup);
        if (result.entry_live_in != entries[entry]) {
            entries[entry] = result.entry_live_in;
            // Tail callers are requeued only when this function's entry live-in actually changed.
            auto callers = tail_callers.find(entry);
            if (callers != tail_callers.end()) work.insert(callers->second.begin(), callers->second.end());
        }
    }
    return entries;
}

// Throws std::logic_error for an address with no recorded mask instead of guessing a value.
FlagSet live_after_of(const LiveAfterMap& live_after, uint32_t address) {
    auto it = live_after.find(address);
    if (it == live_after.end()) {
        char text[96];
        std::snprintf(text, sizeof text, "live_after: 0x%x is not an instruction of the analyzed function", address);
        throw std::logic_error(text);
    }
    return it->second;
}

}  // namespace tarvex
