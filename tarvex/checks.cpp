/*
 * Runs four checks over a decoded program and sets their hits against an allow list. run_checks
 * makes a first pass over every function to gather near-branch targets, INT 2D sites and blocks
 * that reach their end target without a jump. A second pass, per function, builds flags liveness
 * from the profile's live-in and live-out data. From that pass come calls after which the low six
 * live bits are set, entries whose live-in has those bits, and INT3 stops placed just after an INT
 * 2D. The other functions filter those hits against allow entries, and check_error_text formats a
 * CheckError.
 */
#include "checks.h"

#include <algorithm>
#include <cstdio>

namespace tarvex {

namespace {

// Direct near branches with a 32-bit target: JMP, Jcc, CALL rel32, LOOPcc and JECXZ.
bool has_near_branch_target(const DecodedInstruction& insn) {
    switch (insn.form) {
    case Form::Jmp_rel8_32:
    case Form::Jmp_rel32_32:
    case Form::Jcc_rel8_32:
    case Form::Jcc_rel32_32:
    case Form::Loopcc_rel8_32_ECX:
    case Form::Loopcc_rel8_32_CX:
    case Form::Call_rel32_32: return true;
    default: return false;
    }
}

bool is_debug_interrupt(const DecodedInstruction& insn) { return insn.form == Form::Int_imm8 && insn.immediate == 0x2D; }

bool is_call(const DecodedInstruction& insn) { return insn.flow == Flow::Call || insn.flow == Flow::IndirectCall; }

}  // namespace

CheckResults run_checks(const Program& program, const EntryLiveIn& entry_live_in, const FlagsLiveOutTest& flags_live_out) {
    std::set<uint32_t> calls_hits, entry_hits, fallthrough_hits, int3_hits;

    std::set<uint32_t> branch_targets, debug_interrupts, fall_in_targets;
    for (const auto& [entry, function] : program.functions) {
        for (const auto& [start, block] : function.blocks) {
            for (const DecodedInstruction& insn : block.instructions) {
                if (has_near_branch_target(insn)) branch_targets.insert(insn.target);
                if (is_debug_interrupt(insn)) debug_interrupts.insert(insn.address);
            }
            // A TailJump block whose last instruction, if any, is not a branch reaches end.target
            // by falling into it.
            if (block.end.kind == BlockEnd::Kind::TailJump) {
                bool jumps = false;
                if (!block.instructions.empty()) {
                    Flow flow = block.instructions.back().flow;
                    jumps = flow == Flow::UnconditionalBranch || flow == Flow::ConditionalBranch;
                }
                if (!jumps) fall_in_targets.insert(block.end.target);
            }
        }
    }
    // branch_targets covers the whole program: a fall-in target at 0x1000 is only reported when no
    // JMP, Jcc, LOOP or CALL anywhere names 0x1000.
    for (uint32_t target : fall_in_targets) {
        if (!branch_targets.count(target)) fallthrough_hits.insert(target);
    }

    const CalleeLiveIn lookup = callee_live_in_from(entry_live_in);
    for (const auto& [entry, function] : program.functions) {
        auto live_in = entry_live_in.find(entry);
        // A function missing from entry_live_in is never a hit.
        if (live_in != entry_live_in.end() && (live_in->second & 0x3F) != 0) entry_hits.insert(entry);

        // flags_live_out(entry) seeds the liveness at this function's exits.
        const FunctionLiveness liveness = function_flags_liveness(function, flags_live_out(entry), lookup);
        for (const auto& [start, block] : function.blocks) {
            for (const DecodedInstruction& insn : block.instructions) {
                if (!is_call(insn)) continue;
                if ((live_after_of(liveness.live_after, insn.address) & 0x3F) == 0) continue;
                // A callee whose profile entry says it leaves flags for its caller.
                if (insn.form == Form::Call_rel32_32 && flags_live_out(insn.target)) continue;
                calls_hits.insert(insn.address);
            }
            if (block.end.kind == BlockEnd::Kind::Stop && !block.instructions.empty()) {
                const DecodedInstruction& last = block.instructions.back();
                // INT 2D is the two-byte CD 2D, so an INT2D site two bytes back means the INT3
                // directly follows it; the site may lie in any function.
                if (last.mnemonic == Mnemonic::Int3 && debug_interrupts.count(last.address - 2u)) int3_hits.insert(last.address);
            }
        }
    }

    CheckResults results;
    // Taken from std::set, so each list is ascending with no duplicates, and all four keys exist
    // even with no hits.
    results[kCheckCallsFlagsLiveAfter].assign(calls_hits.begin(), calls_hits.end());
    results[kCheckEntryFlagLivein].assign(entry_hits.begin(), entry_hits.end());
    results[kCheckFallthroughSplits].assign(fallthrough_hits.begin(), fallthrough_hits.end());
    results[kCheckInt3AfterInt2d].assign(int3_hits.begin(), int3_hits.end());
    return results;
}

void drop_continuation_hits(std::vector<uint32_t>& fallthrough_hits, const std::set<uint32_t>& continuations) {
    std::erase_if(fallthrough_hits, [&](uint32_t hit) { return continuations.count(hit) != 0; });
}

AllowSet allow_set(const std::vector<Allow>& allow) {
    AllowSet pairs;
    // A repeated check and address pair collapses into one entry.
    for (const Allow& entry : allow) pairs.emplace(entry.check, entry.addr);
    return pairs;
}

CheckResults not_covered_hits(const CheckResults& results, const AllowSet& allow) {
    CheckResults uncovered;
    for (const auto& [check, hits] : results) {
        // operator[] keeps each check's key even when all of its hits are allowed.
        std::vector<uint32_t>& list = uncovered[check];
        for (uint32_t hit : hits) {
            if (!allow.count(AllowPair(check, hit))) list.push_back(hit);
        }
    }
    return uncovered;
}

bool is_stale_allow(const CheckResults& results, const AllowPair& pair) {
    auto it = results.find(pair.first);
    // An allow entry for a check that results does not hold counts as stale.
    if (it == results.end()) return true;
    return std::find(it->second.begin(), it->second.end(), pair.second) == it->second.end();
}

std::vector<AllowPair> stale_allow_entries(const CheckResults& results, const AllowSet& allow) {
    std::vector<AllowPair> stale;
    for (const AllowPair& pair : allow) {
        if (is_stale_allow(results, pair)) stale.push_back(pair);
    }
    return stale;
}

std::string check_error_text(const CheckError& error) {
    char text[128];
    if (const auto* no_entry = std::get_if<NoEntryBlock>(&error)) {
        std::snprintf(text, sizeof text, "function 0x%08x has no block at its start", no_entry->function);
    } else {
        // Every error that is not a NoEntryBlock is read as a BranchOutside.
        const auto& outside = std::get<BranchOutside>(error);
        std::snprintf(text, sizeof text, "block 0x%08x branches to 0x%08x, which is not a block of the function",
                      outside.block, outside.target);
    }
    return text;
}

}  // namespace tarvex
