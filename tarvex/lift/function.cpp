#include "lift/function.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>

#include "lift/alu.h"
#include "lift/control.h"
#include "lift/data_move.h"
#include "lift/locals.h"
#include "lift/locked.h"
#include "lift/mmx.h"
#include "lift/muldiv.h"
#include "lift/shift.h"
#include "lift/sse.h"
#include "lift/string.h"
#include "lift/system.h"
#include "lift/x87.h"

namespace tarvex::lift {

std::optional<FlagSet> LiftContext::callee_live_in(uint32_t address) const {
    if (!entry_live_in) return std::nullopt;
    auto it = entry_live_in->find(address);
    if (it == entry_live_in->end()) return std::nullopt;
    return it->second;
}

bool LiftContext::runs_runtime_code(uint32_t entry) const {
    if (eh_frame_functions.count(entry)) return true;
    if (!profile) return false;
    auto it = profile->functions.find(entry);
    return it != profile->functions.end() && (it->second.hle || it->second.hook || it->second.hook_exit || it->second.trace);
}

std::string hex8(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", address);
    return text;
}

std::string function_name(uint32_t address) { return "f_" + hex8(address); }
std::string label_name(uint32_t address) { return "L_" + hex8(address); }

void emit_unimplemented(std::string& out, uint32_t address, const std::string& message, LiftContext& context) {
    out += "  zr4_unimpl(ctx, 0x" + hex8(address) + "u, \"" + message + "\");\n";
    ++context.unimpl[message];
}

void emit_unimplemented(std::string& out, const DecodedInstruction& insn, LiftContext& context) {
    emit_unimplemented(out, insn.address, mnemonic_name(insn.mnemonic), context);
}

// ---------------------------------------------------------------------------------------------
// Instruction families

namespace {

using Lowered = std::optional<std::string>;

// The floating-point and vector families (x87, SSE, MMX) come from modules of their own; what a family
// declines becomes a not-implemented site that stops the game only where it is reached.
Lowered lower_x87_family(const InstructionDetail& d, FlagSet live, bool keep_c1) { return lower_x87(d, live, keep_c1); }
Lowered lower_sse_family(const InstructionDetail& d, FlagSet live) { return lower_sse_insn(d, live); }
Lowered lower_mmx_family(const InstructionDetail& d, FlagSet) { return lower_mmx_insn(d); }

bool is_guest_string_mnemonic(Mnemonic m) {
    switch (m) {
    case Mnemonic::Movsb:
    case Mnemonic::Movsw:
    case Mnemonic::Movsd:
    case Mnemonic::Cmpsb:
    case Mnemonic::Cmpsw:
    case Mnemonic::Cmpsd:
    case Mnemonic::Stosb:
    case Mnemonic::Stosw:
    case Mnemonic::Stosd:
    case Mnemonic::Lodsb:
    case Mnemonic::Lodsw:
    case Mnemonic::Lodsd:
    case Mnemonic::Scasb:
    case Mnemonic::Scasw:
    case Mnemonic::Scasd: return true;
    default: return false;
    }
}

}  // namespace

bool is_sse_mnemonic(Mnemonic m) {
    // FXSAVE and FXRSTOR are routed here too: the SSE module declines them, so they stay counted sites.
    return is_sse_family(m) || m == Mnemonic::Fxsave || m == Mnemonic::Fxrstor;
}

bool is_mmx_insn(const InstructionDetail& insn) {
    if (insn.insn.mnemonic == Mnemonic::Emms) return true;
    for (unsigned i = 0; i < insn.insn.operand_count; ++i)
        if (insn.op(i).kind == OperandKind::Register && reg_class(insn.op(i).reg) == RegClass::Mmx) return true;
    return false;
}

std::optional<std::string> lower_integer_insn(const InstructionDetail& insn, FlagSet live_after) {
    const Mnemonic m = insn.insn.mnemonic;
    // A LOCK prefix wins over the mnemonic, so the locked family is asked first.
    if (is_locked_family(insn)) return lower_locked_family(insn, live_after);
    if (auto op = alu_op_of(m)) return lower_alu(insn, live_after, *op);
    if (auto op = unary_op_of(m)) return lower_unary(insn, live_after, *op);
    if (is_muldiv_family(insn)) return lower_muldiv_family(insn, live_after);
    if (is_shift_family(insn)) return lower_shift_family(insn, live_after);
    if (is_data_move_mnemonic(m)) return lower_data_move(insn, live_after);
    return std::nullopt;
}

namespace {

// x87 instructions that neither read the status word nor change C1: the control-word load and store that
// compilers put around every float-to-integer conversion (the processor leaves C0-C3 as they were).
bool x87_leaves_c1(Mnemonic m) { return m == Mnemonic::Fnstcw || m == Mnemonic::Fldcw; }

struct C1Scan {
    const Program& program;
    const LiftContext& context;
    bool follow_calls;  // a direct call whose callee replaces C1 first counts as a replacement
};

bool c1_may_be_read_from(const Function& function, const Block& block, size_t from, const C1Scan& scan);

// Whether the direct call's callee replaces C1 on every path from its entry before anything can read the
// status word: then the caller's C1 is never seen through the call. Callees with runtime code on their
// entry or exit (profile hooks, high-level stand-ins, traces) and exception-frame functions give nothing.
bool call_replaces_c1(const DecodedInstruction& call, const C1Scan& scan) {
    if (!scan.follow_calls || call.form != Form::Call_rel32_32) return false;
    auto callee = scan.program.functions.find(call.target);
    if (callee == scan.program.functions.end()) return false;
    if (scan.context.runs_runtime_code(call.target)) return false;
    auto entry = callee->second.blocks.find(callee->second.entry);
    if (entry == callee->second.blocks.end()) return false;
    // One level only: calls inside the callee are taken as readers.
    const C1Scan inner{scan.program, scan.context, false};
    return !c1_may_be_read_from(callee->second, entry->second, 0, inner);
}

// What becomes of C1 from instruction `from` of the block on: replaced by an x87 instruction (or a direct
// call whose callee replaces it first) before anything can read the status word (1), possibly read (0: any
// other call, a runtime entry or INT3, an MMX instruction, FXSAVE, a return or an indirect jump), or
// neither before the block's end (-1). SSE instructions other than FXSAVE, the control-word load and store
// and the block's own branch do not look at the x87 status word.
int c1_fate(const Block& block, size_t from, const C1Scan& scan) {
    for (size_t j = from; j < block.instructions.size(); ++j) {
        const DecodedInstruction& next = block.instructions[j];
        const Mnemonic m = next.mnemonic;
        if (m == Mnemonic::Wait || x87_leaves_c1(m)) continue;
        if (is_x87(m)) return x87_replaces_c1(m) ? 1 : 0;
        const bool last = j + 1 == block.instructions.size();
        if (last && (next.flow == Flow::ConditionalBranch || next.flow == Flow::UnconditionalBranch)) continue;
        if (m == Mnemonic::Call && call_replaces_c1(next, scan)) return 1;
        if (next.flow != Flow::Next || m == Mnemonic::Call || m == Mnemonic::Int3 || is_system_mnemonic(next) ||
            privileged_name(next) || m == Mnemonic::Fxsave)
            return 0;
        if (is_sse_mnemonic(m)) continue;
        if (is_mmx_insn(detail(next))) return 0;
    }
    return -1;
}

// Whether C1 as it stands before instruction `from` of the block may be seen: false when the next x87
// instruction replaces C1 before anything can read the status word, in this block or, past its end, at
// the start of every block it goes on to in this function.
bool c1_may_be_read_from(const Function& function, const Block& block, size_t from, const C1Scan& scan) {
    const int here = c1_fate(block, from, scan);
    if (here >= 0) return here == 0;
    // Past the block's end: every path on through the function's blocks (a few of them, then it gives up)
    // must meet an x87 instruction that replaces C1 before anything that may read it.
    std::vector<const Block*> work = {&block};
    std::set<uint32_t> seen;
    while (!work.empty()) {
        const Block* at = work.back();
        work.pop_back();
        std::vector<uint32_t> next;
        switch (at->end.kind) {
        case BlockEnd::Kind::FallThrough:
        case BlockEnd::Kind::Jump: next = {at->end.target}; break;
        case BlockEnd::Kind::Branch: next = {at->end.target, at->end.fallthrough}; break;
        default: return true;
        }
        for (uint32_t start : next) {
            if (!seen.insert(start).second) continue;
            auto it = function.blocks.find(start);
            if (it == function.blocks.end() || seen.size() > 8) return true;
            const int fate = c1_fate(it->second, 0, scan);
            if (fate == 0) return true;
            if (fate < 0) work.push_back(&it->second);
        }
    }
    return false;
}

// Whether the C1 that the instruction at index k leaves may be seen.
bool c1_may_be_read(const Function& function, const Block& block, size_t k, const Program& program,
                    const LiftContext& context) {
    return c1_may_be_read_from(function, block, k + 1, C1Scan{program, context, true});
}

// One instruction that is not a block-ending branch: its lowering, or its not-implemented site.
void lower_instruction(std::string& out, const DecodedInstruction& insn, FlagSet live_after,
                       const Program& program, LiftContext& context, bool keep_c1) {
    const Mnemonic m = insn.mnemonic;
    if (m == Mnemonic::Call) {
        if (!lower_call(out, insn, program, context, live_after)) emit_unimplemented(out, insn.address, "Call", context);
        return;
    }
    if (m == Mnemonic::Nop) return;
    if (m == Mnemonic::Int3) {
        out += "  zr4_interrupt(ctx, 0x" + hex8(insn.address) + "u, 0x3u);\n";
        return;
    }
    const InstructionDetail d = detail(insn);
    Lowered lowered;
    if (is_guest_string_mnemonic(m)) {
        lowered = lower_string_insn(d, live_after);
    } else if (is_system_mnemonic(insn) || privileged_name(insn)) {
        lowered = lower_system_instruction(d);
    } else if (is_x87(m) || m == Mnemonic::Wait) {
        lowered = lower_x87_family(d, live_after, keep_c1);
    } else if (is_sse_mnemonic(m)) {
        lowered = lower_sse_family(d, live_after);
    } else if (is_mmx_insn(d)) {
        lowered = lower_mmx_family(d, live_after);
    } else {
        lowered = lower_integer_insn(d, live_after);
    }
    if (lowered) {
        out += *lowered;
    } else {
        emit_unimplemented(out, insn, context);
    }
}

bool ends_in_branch(const DecodedInstruction& insn) {
    return insn.flow == Flow::UnconditionalBranch || insn.flow == Flow::IndirectBranch ||
           insn.flow == Flow::ConditionalBranch || insn.flow == Flow::Return;
}

std::string comment(const DecodedInstruction& insn) {
    return "  /* " + hex8(insn.address) + ": " + intel_text(insn) + " */\n";
}

}  // namespace

std::set<uint32_t> backward_edge_targets(const Function& function) {
    // The blocks an end goes on to, those of the function only.
    auto successors = [&](const Block& block) {
        std::vector<uint32_t> out = block.end.successors();
        std::erase_if(out, [&](uint32_t s) { return !function.blocks.count(s); });
        return out;
    };
    // A test where a cycle closes: the target of every edge that goes back to a block still on the path of
    // a depth-first walk. Every cycle has such an edge, so every loop passes a test on each iteration; a
    // jump back to a join point that starts no cycle (a compiler's out-of-line path returning to the main
    // one) gets none, and neither then forgets what the compiler knew of guest memory. The walk starts at
    // the entry, then at every block it has not reached, in address order.
    std::set<uint32_t> targets;
    enum : uint8_t { kNew, kOnPath, kDone };
    std::map<uint32_t, uint8_t> state;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> path;  // block, successors still to visit
    auto walk = [&](uint32_t root) {
        if (state[root] != kNew) return;
        state[root] = kOnPath;
        std::vector<uint32_t> next = successors(function.blocks.at(root));
        std::reverse(next.begin(), next.end());
        path.emplace_back(root, std::move(next));
        while (!path.empty()) {
            auto& [block, rest] = path.back();
            if (rest.empty()) {
                state[block] = kDone;
                path.pop_back();
                continue;
            }
            const uint32_t s = rest.back();
            rest.pop_back();
            uint8_t& st = state[s];
            if (st == kOnPath) {
                targets.insert(s);
            } else if (st == kNew) {
                st = kOnPath;
                std::vector<uint32_t> more = successors(function.blocks.at(s));
                std::reverse(more.begin(), more.end());
                path.emplace_back(s, std::move(more));
            }
        }
    };
    walk(function.entry);
    for (const auto& [start, block] : function.blocks) walk(start);
    return targets;
}

namespace {

// The lowered blocks of one function, in address order, with the blocks a goto reaches.
struct LoweredBlocks {
    std::vector<std::pair<uint32_t, std::string>> texts;
    std::set<uint32_t> labels;
    bool chained_divide = false;  // some block uses the function's zr4_dn
};

// The text that stands for a direct CALL (a copy of the callee's body), or nothing: the call stays a call.
using CallCopy = std::function<std::optional<std::string>(const DecodedInstruction& call, FlagSet live_after,
                                                          bool& chained_divide)>;

std::optional<CheckError> lower_blocks(const Function& function, const FunctionLiveness& liveness, bool has_x87,
                                       const Program& program, LiftContext& context, const CallCopy& copy,
                                       LoweredBlocks& lowered) {
    lowered.texts.reserve(function.blocks.size());
    for (auto it = function.blocks.begin(); it != function.blocks.end(); ++it) {
        const Block& block = it->second;
        std::string text;
        // A block with x87 code goes through the x87 module as runs of straight-line instructions, so it
        // can keep the register stack in locals where it can follow it.

        std::vector<InstructionDetail> details;
        std::vector<X87RunItem> run;
        if (has_x87) details.reserve(block.instructions.size());
        // Long divisions whose two DIVs are one host division.
        std::map<size_t, std::string> chained;
        for (const ChainedDivide& c : find_chained_divides(block.instructions)) {
            std::string low = c.low >= 0 ? std::string("ctx->r[") + register_name(c.low) + "]" : std::string();
            if (c.low < 0) {
                auto loaded = read_operand(detail(block.instructions[c.load]), 1, 32);
                if (!loaded) continue;
                low = "(uint32_t)" + *loaded;
            }
            chained[c.first] = lower_chained_divide_first(detail(block.instructions[c.first]), low);
            chained[c.second] = lower_chained_divide_second(detail(block.instructions[c.second]));
        }
        lowered.chained_divide = lowered.chained_divide || !chained.empty();
        auto lower_one = [&](std::string& into, size_t k, FlagSet live, bool keep_c1) {
            if (auto c = chained.find(k); c != chained.end()) {
                into += c->second;
                return;
            }
            const DecodedInstruction& insn = block.instructions[k];
            if (copy && insn.mnemonic == Mnemonic::Call) {
                if (auto body = copy(insn, live, lowered.chained_divide)) {
                    into += *body;
                    return;
                }
            }
            lower_instruction(into, insn, live, program, context, keep_c1);
        };
        for (size_t k = 0; k < block.instructions.size(); ++k) {
            const DecodedInstruction& insn = block.instructions[k];
            if (ends_in_branch(insn)) {
                if (!run.empty()) text += lower_x87_run(run, true, !context.x87_empty_unseen);
                run.clear();
                text += comment(insn);
                continue;
            }
            const FlagSet live = live_after_of(liveness.live_after, insn.address);
            const bool keep_c1 = !is_x87(insn.mnemonic) || c1_may_be_read(function, block, k, program, context);
            if (!has_x87) {
                text += comment(insn);
                lower_one(text, k, live, keep_c1);
                continue;
            }
            details.push_back(detail(insn));
            X87RunItem item{&details.back(), live, keep_c1, comment(insn), {}};
            lower_one(item.text, k, live, keep_c1);
            run.push_back(std::move(item));
        }
        if (!run.empty()) text += lower_x87_run(run, true, !context.x87_empty_unseen);
        auto next = std::next(it);
        const bool has_next = next != function.blocks.end();
        if (auto error = lower_terminator(text, function, block, program, has_next, has_next ? next->first : 0,
                                          lowered.labels, context))
            return error;
        lowered.texts.emplace_back(it->first, std::move(text));
    }
    return std::nullopt;
}

const char* const kSafepointLine = "  if (__builtin_expect(ctx->preempt, 0)) zr4_safepoint(ctx);\n";

// The runtime entries a copied body must not contain: anything besides the safepoint and the stops
// that hands over the context or leaves the function.
constexpr const char* kNotInCopies[] = {"ZR4_TAIL", "zr4_call", "zr4_jump", "zr4_kernel", "zr4_hle", "zr4_interrupt",
                                        "zr4_privileged", "zr4_port", "zr4_cpuid", "zr4_rdtsc", "zr4_store_table",
                                        "zr4_set_if", "zr4_land", "zr4_x87", "zr4_kt", "ctx->st", "ctx->xmm"};

// Whether the lowered text leaves the function only where the game stops anyway: every "return" follows
// a not-implemented site (a divide error, an undecodable instruction), which never comes back.
bool returns_only_after_stops(const std::string& text) {
    std::string previous;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.find("return") != std::string::npos) {
            const size_t at = line.find("return");
            const bool after_stop = line.find("zr4_unimpl(") < at ||
                                    (line == "  return;" && previous.find("zr4_unimpl(") != std::string::npos);
            if (!after_stop) return false;
        }
        if (line.find("/*") != line.find_first_not_of(' ')) previous = line;
    }
    return true;
}

// Appends `suffix` to every block label ("L_" and eight hexadecimal digits) of the text.
std::string suffix_labels(const std::string& text, const std::string& suffix) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    size_t at = 0;
    while (at < text.size()) {
        const size_t l = text.find("L_", at);
        if (l == std::string::npos) {
            out.append(text, at, std::string::npos);
            break;
        }
        bool label = (l == 0 || !(std::isalnum(static_cast<unsigned char>(text[l - 1])) || text[l - 1] == '_')) &&
                     l + 10 <= text.size();
        for (size_t i = l + 2; label && i < l + 10; ++i) label = std::isxdigit(static_cast<unsigned char>(text[i]));
        if (label && l + 10 < text.size())
            label = !(std::isalnum(static_cast<unsigned char>(text[l + 10])) || text[l + 10] == '_');
        out.append(text, at, l - at);
        if (label) {
            out.append(text, l, 10);
            out += suffix;
            at = l + 10;
        } else {
            out += "L_";
            at = l + 2;
        }
    }
    return out;
}

}  // namespace

const Function* inline_leaf_callee(const Program& program, const LiftContext& context, uint32_t caller,
                                   uint32_t target) {
    if (target == caller) return nullptr;
    auto found = program.functions.find(target);
    if (found == program.functions.end()) return nullptr;
    const Function& callee = found->second;
    if (callee.entry != target || !callee.blocks.count(target) || callee.blocks.size() > kInlineMaxBlocks)
        return nullptr;
    if (context.runs_runtime_code(target)) return nullptr;
    size_t count = 0;
    for (const auto& [start, block] : callee.blocks) {
        switch (block.end.kind) {
        case BlockEnd::Kind::FallThrough:
        case BlockEnd::Kind::Jump:
        case BlockEnd::Kind::Branch: break;
        case BlockEnd::Kind::Return: {
            if (block.instructions.empty()) return nullptr;
            const Form form = block.instructions.back().form;
            if (form != Form::Ret_32 && form != Form::Ret_imm16_32) return nullptr;
            break;
        }
        default: return nullptr;
        }
        for (size_t k = 0; k < block.instructions.size(); ++k) {
            const DecodedInstruction& insn = block.instructions[k];
            if (context.eh_continuations.count(insn.address)) return nullptr;
            const bool last = k + 1 == block.instructions.size();
            const bool branch = insn.flow == Flow::ConditionalBranch || insn.flow == Flow::UnconditionalBranch ||
                                insn.flow == Flow::Return;
            if (insn.flow != Flow::Next && !(last && branch)) return nullptr;
            if (insn.form == Form::Jmp_ptr1632 || insn.form == Form::Jmp_m1632) return nullptr;
            const Mnemonic m = insn.mnemonic;
            if (m == Mnemonic::Call || m == Mnemonic::Int3 || m == Mnemonic::Hlt || m == Mnemonic::Wait ||
                is_x87(m) || is_sse_mnemonic(m) || is_system_mnemonic(insn) || privileged_name(insn) ||
                is_mmx_insn(detail(insn)))
                return nullptr;
            if (++count > kInlineMaxInstructions) return nullptr;
        }
    }
    return &callee;
}

namespace {

// A direct CALL of a small leaf function as a copy of its body: the return address is pushed as the
// call pushes it, the body runs with its entry safepoint and loop safepoints, and every RET reads the
// return address into ctx->eip and pops it (and its immediate) as the function's own return does, then
// goes on after the call. The flags the caller reads after the call are computed by the copy.
std::optional<std::string> copy_leaf_call(const DecodedInstruction& call, const Function& caller, FlagSet live_after,
                                          const Program& program, LiftContext& context, bool& chained_divide) {
    if (call.form != Form::Call_rel32_32) return std::nullopt;
    const Function* callee = inline_leaf_callee(program, context, caller.entry, call.target);
    if (!callee) return std::nullopt;
    const CalleeLiveIn no_callees = [](uint32_t) { return std::optional<FlagSet>(); };
    const FunctionLiveness liveness =
        function_flags_liveness_with_exit(*callee, static_cast<FlagSet>(live_after | kFlagDF), no_callees);
    // The copy's not-implemented sites are the function's own: the tally counts them once.
    const UnimplTally tally = context.unimpl;
    LoweredBlocks lowered;
    const auto error = lower_blocks(*callee, liveness, false, program, context, CallCopy(), lowered);
    context.unimpl = tally;
    if (error) return std::nullopt;

    const uint32_t ret = call.next();
    const std::string suffix = "_" + hex8(call.address);
    const std::string back = "L_" + hex8(call.address) + "_ret";
    std::string body;
    if (callee->blocks.begin()->first != callee->entry) {
        lowered.labels.insert(callee->entry);
        body += "  goto " + label_name(callee->entry) + ";\n";
    }
    const std::set<uint32_t> safepoints = backward_edge_targets(*callee);
    for (auto& [start, text] : lowered.texts) {
        if (lowered.labels.count(start)) body += label_name(start) + ":;\n";
        // A copy has no entry test of its own: without a loop it runs a bounded number of instructions
        // between the caller's tests, and a test there would make the compiler forget the arguments the
        // caller has just stored. Its loops keep theirs.
        if (safepoints.count(start)) body += kSafepointLine;
        if (callee->blocks.at(start).end.kind == BlockEnd::Kind::Return) {
            const std::string tail = "  return;\n";
            if (text.size() < tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
                return std::nullopt;
            text.replace(text.size() - tail.size(), tail.size(), "  goto " + back + ";\n");
        }
        body += text;
    }
    for (const char* entry : kNotInCopies)
        if (body.find(entry) != std::string::npos) return std::nullopt;
    if (!returns_only_after_stops(body)) return std::nullopt;
    chained_divide = chained_divide || lowered.chained_divide;

    std::string out = "  /* inlined " + function_name(callee->entry) + " */\n";
    out += push_return("  ", ret);
    out += suffix_labels(body, suffix);
    out += back + ":;\n";
    out += return_check(ret, context);
    return out;
}

}  // namespace

LiftResult emit_function_body(const Function& function, const std::string& name, bool flags_live_out,
                              const Program& program, LiftContext& context) {
    if (function.blocks.empty() || !function.blocks.count(function.entry))
        return zr4::err(CheckError(NoEntryBlock{function.entry}));

    const CalleeLiveIn callee = [&context](uint32_t address) { return context.callee_live_in(address); };
    const FunctionLiveness liveness = function_flags_liveness(function, flags_live_out, callee);

    // A function with x87 code has all its blocks lowered as runs, which also hand register values from
    // one run to the next.
    bool has_x87 = false;
    for (const auto& [start, block] : function.blocks)
        for (const DecodedInstruction& insn : block.instructions) has_x87 = has_x87 || is_x87(insn.mnemonic);

    // Small leaf callees are copied into the body, except into x87 functions (a copy's labels cannot sit
    // inside a run).
    CallCopy copy;
    if (!has_x87 && context.inline_leaves)
        copy = [&](const DecodedInstruction& call, FlagSet live_after, bool& chained) {
            return copy_leaf_call(call, function, live_after, program, context, chained);
        };
    LoweredBlocks lowered;
    if (auto error = lower_blocks(function, liveness, has_x87, program, context, copy, lowered))
        return zr4::err(std::move(*error));
    std::set<uint32_t>& labels = lowered.labels;
    const bool has_chained_divide = lowered.chained_divide;
    const auto& block_texts = lowered.texts;

    const std::set<uint32_t> safepoints = backward_edge_targets(function);
    size_t size = 512;
    for (const auto& block_text : block_texts) size += block_text.second.size() + 96;
    std::string out;
    out.reserve(size);
    out += "void " + name + "(GuestContext *ctx) {\n  (void)ctx;\n";
    if (context.eh_frame_functions.count(function.entry)) {
        // A catch block's landing names the continuations its own code runs into: a resume takes it over
        // its parent frame's landing only for one of those.
        const auto owned = context.eh_catch_continuations.find(function.entry);
        if (owned != context.eh_catch_continuations.end() && !owned->second.empty()) {
            out += "  static const uint32_t zr4_land_owned[] = {";
            const char* separator = "";
            for (uint32_t a : owned->second) {
                out += separator;
                out += "0x" + hex8(a) + "u";
                separator = ", ";
            }
            out += "};\n  ZR4Landing zr4_land;\n  zr4_land_push_catch(ctx, &zr4_land, zr4_land_owned, " +
                   std::to_string(owned->second.size()) + ");\n";
        } else {
            out += "  ZR4Landing zr4_land;\n  zr4_land_push(ctx, &zr4_land);\n";
        }
        out +=
            "  if (setjmp(zr4_land.jb)) {\n"
            "    zr4_land_resume(ctx, &zr4_land);\n"
            "    return;\n"
            "  }\n";
    }
    // The entry's safepoint, when no jump comes back to the entry, runs before the registers are read
    // into locals: nothing is in a local yet that the context would have to receive or give back.
    const bool entry_first = function.blocks.begin()->first == function.entry;
    const bool early_safepoint = entry_first && !labels.count(function.entry);
    if (early_safepoint) out += kSafepointLine;
    // The landing above works on the context itself; from here on the registers live in locals.
    std::string body;
    body.reserve(size);
    // Discovery may give a function blocks below its entry (code it jumps back into); C runs from the
    // first block written, so the body then starts with a jump to the entry.
    if (has_x87) body += kX87ForwardLocals;
    if (has_chained_divide) body += kChainedDivideLocal;
    if (function.blocks.begin()->first != function.entry) {
        labels.insert(function.entry);
        body += "  goto " + label_name(function.entry) + ";\n";
    }
    for (const auto& [start, text] : block_texts) {
        if (labels.count(start)) body += label_name(start) + ":;\n";
        if ((start == function.entry && !early_safepoint) || safepoints.count(start))
            body += has_x87 ? "  if (__builtin_expect(ctx->preempt, 0)) { zr4_safepoint(ctx); " +
                                  std::string(kX87ForgetStatements) + " }\n"
                            : kSafepointLine;
        body += text;
    }
    out += keep_registers_in_locals(body, flags_live_out ? kAllFlags : kFlagDF);
    out += "}\n";
    return out;
}

namespace {

// Replaces the first occurrence of `head` in `text`.
void replace_head(std::string& text, const std::string& head, const std::string& with) {
    const size_t at = text.find(head);
    if (at != std::string::npos) text.replace(at, head.size(), with);
}

}  // namespace

LiftResult lift_function(LiftContext& context, const Program& program, const Function& function) {
    const uint32_t entry = function.entry;
    const std::string name = function_name(entry);
    const std::string addr = hex8(entry);
    const FuncSpec* spec = nullptr;
    if (context.profile) {
        auto it = context.profile->functions.find(entry);
        if (it != context.profile->functions.end()) spec = &it->second;
    }
    if (spec && spec->hle) {
        return "void " + name + "(GuestContext *ctx) {\n  zr4_hle(ctx, 0x" + addr + "u, \"" + *spec->hle +
               "\");\n}\n";
    }
    auto body = emit_function_body(function, name, spec && spec->flags_live_out, program, context);
    if (!body) return body;
    std::string text = std::move(*body);
    if (!spec) return text;

    const std::string head = "void " + name + "(GuestContext *ctx) {\n";
    if (spec->hook) replace_head(text, head, head + "  zr4_hle(ctx, 0x" + addr + "u, \"" + *spec->hook + "\");\n");
    if (spec->hook_exit) {
        replace_head(text, head, "static void " + name + "_inner(GuestContext *ctx) {\n");
        text += head + "  " + name + "_inner(ctx);\n  zr4_hle(ctx, 0x" + addr + "u, \"" + *spec->hook_exit +
                "\");\n}\n";
    }
    if (spec->trace) {
        replace_head(text, head, "static void " + name + "_body(GuestContext *ctx) {\n");
        text += head + "  zr4_hle(ctx, 0x" + addr + "u, \"@trace\");\n  " + name + "_body(ctx);\n  zr4_hle(ctx, 0x" +
                addr + "u, \"@traceret\");\n}\n";
    }
    // A wrapped function that calls itself reaches its own name from inside the renamed body, before
    // the wrapper defines it; the shard's prototypes leave a function's own name out, so every wrapped
    // function declares itself first.
    if (spec->hook || spec->hook_exit || spec->trace) text = "void " + name + "(GuestContext *ctx);\n" + text;
    return text;
}

}  // namespace tarvex::lift
