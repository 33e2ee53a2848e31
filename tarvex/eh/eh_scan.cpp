#include "eh/eh_scan.h"

#include <utility>

#include "discover/driver.h"

namespace tarvex {

namespace {

// Accepted try/catch record magics (the three revisions of the guest compiler's layout).
constexpr uint32_t kFuncInfoMagics[] = {0x19930520u, 0x19930521u, 0x19930522u};
constexpr uint32_t kMaxUnwindStates = 0x1000;
constexpr uint32_t kMaxTryBlocks = 0x400;
constexpr uint32_t kMaxCatchHandlers = 0x40;
constexpr uint32_t kUnwindEntrySize = 8;
constexpr uint32_t kTryBlockEntrySize = 20;
constexpr uint32_t kCatchEntrySize = 16;
constexpr uint32_t kScopeEntrySize = 12;
constexpr uint32_t kMaxScopeEntries = 64;
constexpr uint32_t kOutermostLevel = 0xFFFFFFFFu;

// One little-endian u32 of the image; nothing when any of its bytes lies outside it.
std::optional<uint32_t> read_guest_u32(const GuestImageView& view, uint32_t address) {
    const auto bytes = view.read_bytes(address, 4);
    if (!bytes) return std::nullopt;
    const auto& b = *bytes;
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

const Block* entry_block(const Function& function) {
    const auto it = function.blocks.find(function.entry);
    return it == function.blocks.end() ? nullptr : &it->second;
}

// MOV EAX, imm32 in the register-immediate form (B8 id).
bool is_mov_eax_imm32(const DecodedInstruction& insn) {
    return insn.form == Form::Mov_r32_imm32 && detail(insn).op(0).reg == Reg::EAX;
}

bool is_push_imm32(const DecodedInstruction& insn) { return insn.form == Form::Push_imm32; }

// A memory operand addressed as FS:[0] through an explicit FS override and no base register; the
// index is examined only when `no_index` asks for it.
bool is_fs_zero(const DecodedInstruction& insn, const Operand& op, bool no_index) {
    return op.kind == OperandKind::Memory && insn.segment_override == Reg::FS && op.mem.base == Reg::None &&
           (!no_index || op.mem.index == Reg::None) && op.mem.disp == 0;
}

// MOV EAX, FS:[0] (the moffs32 form or any form reading memory into EAX).
bool is_load_eax_from_fs0(const DecodedInstruction& insn) {
    if (insn.mnemonic != Mnemonic::Mov || insn.segment_override != Reg::FS) return false;
    const InstructionDetail d = detail(insn);
    if (d.insn.operand_count < 2) return false;
    const Operand& dst = d.op(0);
    return dst.kind == OperandKind::Register && dst.reg == Reg::EAX && is_fs_zero(insn, d.op(1), false);
}

// MOV DWORD PTR FS:[0], ESP: the function links a frame of its own into the exception chain.
bool is_frame_registration(const DecodedInstruction& insn) {
    if (insn.mnemonic != Mnemonic::Mov || insn.segment_override != Reg::FS || insn.operand_bits != 32) return false;
    const InstructionDetail d = detail(insn);
    if (d.insn.operand_count < 2) return false;
    const Operand& dst = d.op(0);
    const Operand& src = d.op(1);
    return is_fs_zero(insn, dst, true) && dst.bits == 32 && src.kind == OperandKind::Register && src.reg == Reg::ESP;
}

// The scope table pushed at a call of a prolog routine starting at instruction i of the block.
std::optional<uint32_t> prolog_call_site_at(const Block& block, size_t i, const SehPrologMap& prologs) {
    const DecodedInstruction& push = block.instructions[i];
    const DecodedInstruction& call = block.instructions[i + 1];
    if (!is_push_imm32(push) || call.form != Form::Call_rel32_32) return std::nullopt;
    if (prologs.count(call.target) == 0) return std::nullopt;
    return push.immediate;
}

// The scope table of a frame the function builds itself, starting at instruction i of the block:
// PUSH scope table, PUSH the frame's handler routine (code), then the load of EAX from FS:[0].
std::optional<uint32_t> inline_frame_site_at(const GuestImageView& view, const Block& block, size_t i) {
    if (i + 2 >= block.instructions.size()) return std::nullopt;
    const DecodedInstruction& table = block.instructions[i];
    const DecodedInstruction& handler = block.instructions[i + 1];
    if (!is_push_imm32(table) || !is_push_imm32(handler) || !view.is_code(handler.immediate)) return std::nullopt;
    if (!is_load_eax_from_fs0(block.instructions[i + 2])) return std::nullopt;
    return table.immediate;
}

// The first scope table the function names, at a prolog call site or where it builds its frame
// itself: lowest block, first instruction within it.
std::optional<uint32_t> first_scope_table_site(const GuestImageView& view, const Function& function,
                                               const SehPrologMap& prologs) {
    for (const auto& [start, block] : function.blocks)
        for (size_t i = 0; i < block.instructions.size(); ++i) {
            if (i + 1 < block.instructions.size() && !prologs.empty())
                if (auto table = prolog_call_site_at(block, i, prologs)) return table;
            if (auto table = inline_frame_site_at(view, block, i)) return table;
        }
    return std::nullopt;
}

// The guest compiler's frame helper for code compiled for size: entered with the handler stub in EAX,
// it pushes the state -1 and EAX, loads the chain head from FS:[0], links the record with
// MOV FS:[0], ESP and sets up its caller's EBP before it returns. The record lives in the caller's
// frame, and so does the catch continuation.
bool is_frame_helper(const Function& function) {
    const Block* block = entry_block(function);
    if (block == nullptr || block->instructions.size() < 3) return false;
    const std::vector<DecodedInstruction>& insns = block->instructions;
    const bool push_state = (insns[0].form == Form::Push_imm8_32 || insns[0].form == Form::Push_imm32) &&
                            insns[0].immediate == kOutermostLevel;
    const bool push_handler = insns[1].form == Form::Push_r32 && detail(insns[1]).op(0).reg == Reg::EAX;
    if (!push_state || !push_handler || !is_load_eax_from_fs0(insns[2])) return false;
    for (const auto& [start, b] : function.blocks)
        for (const DecodedInstruction& insn : b.instructions)
            if (is_frame_registration(insn)) return true;
    return false;
}

// MOV EAX, imm32 immediately followed by CALL rel32 to a frame helper: the function's frame is built
// by the helper.
bool calls_frame_helper(const Function& function, const std::set<uint32_t>& helpers) {
    for (const auto& [start, block] : function.blocks)
        for (size_t i = 0; i + 1 < block.instructions.size(); ++i)
            if (is_mov_eax_imm32(block.instructions[i]) && block.instructions[i + 1].form == Form::Call_rel32_32 &&
                helpers.count(block.instructions[i + 1].target) != 0)
                return true;
    return false;
}

// Everything one try/catch record names, when all of it could be read.
struct FuncInfoNotes {
    std::vector<uint32_t> catch_handlers;
    std::vector<uint32_t> funclets;
};

std::optional<FuncInfoNotes> read_func_info(const GuestImageView& view, uint32_t info) {
    const auto magic = read_guest_u32(view, info);
    if (!magic) return std::nullopt;
    bool accepted = false;
    for (uint32_t m : kFuncInfoMagics) accepted = accepted || *magic == m;
    if (!accepted) return std::nullopt;

    const auto unwind_count = read_guest_u32(view, info + 4);
    const auto unwind_map = read_guest_u32(view, info + 8);
    const auto try_count = read_guest_u32(view, info + 12);
    const auto try_map = read_guest_u32(view, info + 16);
    if (!unwind_count || !unwind_map || !try_count || !try_map) return std::nullopt;
    if (*unwind_count > kMaxUnwindStates || *try_count > kMaxTryBlocks) return std::nullopt;

    FuncInfoNotes notes;
    for (uint32_t s = 0; s < *unwind_count; ++s) {
        const auto action = read_guest_u32(view, *unwind_map + kUnwindEntrySize * s + 4);
        if (!action) return std::nullopt;
        if (*action != 0 && view.is_code(*action)) notes.funclets.push_back(*action);
    }
    for (uint32_t t = 0; t < *try_count; ++t) {
        const uint32_t entry = *try_map + kTryBlockEntrySize * t;
        const auto handler_count = read_guest_u32(view, entry + 12);
        const auto handlers = read_guest_u32(view, entry + 16);
        if (!handler_count || !handlers || *handler_count > kMaxCatchHandlers) return std::nullopt;
        for (uint32_t h = 0; h < *handler_count; ++h) {
            const auto handler = read_guest_u32(view, *handlers + kCatchEntrySize * h + 12);
            if (!handler) return std::nullopt;
            if (view.is_code(*handler)) notes.catch_handlers.push_back(*handler);
        }
    }
    return notes;
}

// Pass 1: the try/catch records that handler stubs (MOV EAX, FuncInfo; JMP) name.
void scan_func_infos(const GuestImageView& view, const Program& program, EhScanResult& out) {
    for (const auto& [entry, function] : program.functions) {
        const Block* block = entry_block(function);
        if (block == nullptr || block->instructions.size() != 2) continue;
        const DecodedInstruction& mov = block->instructions[0];
        const DecodedInstruction& jmp = block->instructions[1];
        if (jmp.form != Form::Jmp_rel8_32 && jmp.form != Form::Jmp_rel32_32) continue;
        if (!is_mov_eax_imm32(mov)) continue;
        const auto notes = read_func_info(view, mov.immediate);
        if (!notes) continue;
        out.catch_handlers.insert(notes->catch_handlers.begin(), notes->catch_handlers.end());
        out.funclets.insert(notes->funclets.begin(), notes->funclets.end());
    }
}

// Pass 3 for one table: entries up to the first that does not check out.
void walk_scope_table(const GuestImageView& view, uint32_t table, EhScanResult& out) {
    uint32_t entry = table;
    for (uint32_t i = 0; i < kMaxScopeEntries; ++i, entry += kScopeEntrySize) {
        const auto level = read_guest_u32(view, entry);
        const auto filter = read_guest_u32(view, entry + 4);
        const auto handler = read_guest_u32(view, entry + 8);
        if (!level || !filter || !handler) return;
        // Enclosing levels point back to earlier entries; anything else is not a scope table.
        if (*level != kOutermostLevel && *level >= i) return;
        if (!view.is_code(*handler)) return;
        if (*filter != 0) {
            if (!view.is_code(*filter)) return;
            out.funclets.insert(*filter);
            out.seh_continuations.insert(*handler);
        } else {
            out.funclets.insert(*handler);  // a termination handler is called, not resumed in
        }
    }
}

// The continuations the function runs into: those it holds, jumps or falls through to. A catch handler
// with a try/catch of its own has some: the inner catch resumes inside it, on the stack the handler runs
// on, so it needs a landing of its own. Only these resume there; a throw out of the block that an outer
// try of the same function catches resumes in the function's body, with the same EBP and the ESP the
// block stored.
std::set<uint32_t> continuations_reached(const Function& function, const std::set<uint32_t>& continuations) {
    std::set<uint32_t> reached;
    const auto note = [&](uint32_t a) {
        if (continuations.count(a) != 0) reached.insert(a);
    };
    for (const auto& [start, block] : function.blocks) {
        for (const DecodedInstruction& insn : block.instructions) note(insn.address);
        switch (block.end.kind) {
        case BlockEnd::Kind::Branch:
            note(block.end.fallthrough);
            [[fallthrough]];
        case BlockEnd::Kind::FallThrough:
        case BlockEnd::Kind::Jump:
        case BlockEnd::Kind::TailJump:
            note(block.end.target);
            break;
        default: break;
        }
    }
    return reached;
}

// The code a catch handler runs: its own function and the functions its code jumps or falls through into,
// transitively. A catch handler with a try/catch of its own runs into the inner try's continuation, which is
// a function of its own (the inner handlers return it), and goes on there. `follow`, when given, limits the
// functions entered to those it holds and `skip` does not hold.
std::vector<const Function*> handler_code(const Program& program, uint32_t handler,
                                          const std::set<uint32_t>* follow = nullptr,
                                          const std::set<uint32_t>* skip = nullptr) {
    std::vector<const Function*> code;
    std::set<uint32_t> seen{handler};
    std::vector<uint32_t> todo{handler};
    while (!todo.empty()) {
        const auto fn = program.functions.find(todo.back());
        todo.pop_back();
        if (fn == program.functions.end()) continue;
        code.push_back(&fn->second);
        for (const auto& [start, block] : fn->second.blocks) {
            const BlockEnd::Kind kind = block.end.kind;
            if (kind != BlockEnd::Kind::FallThrough && kind != BlockEnd::Kind::Jump && kind != BlockEnd::Kind::TailJump)
                continue;
            const uint32_t target = block.end.target;
            if (fn->second.blocks.count(target) != 0 || program.functions.count(target) == 0) continue;
            if (follow != nullptr && follow->count(target) == 0) continue;
            if (skip != nullptr && skip->count(target) != 0) continue;
            if (seen.insert(target).second) todo.push_back(target);
        }
    }
    return code;
}

// The continuations a catch handler returns: a catch handler returns the address where execution continues
// in EAX (MOV EAX, imm32 right before its RET), from its own code or from the continuations of `follow` that
// its code runs into. Only continuations are followed: after a call that never returns (a throw) the code
// runs on into whatever function comes next, and what that one returns to its callers is no continuation.
void add_returned_continuations(const GuestImageView& view, const Program& program, uint32_t handler,
                                const std::set<uint32_t>& follow, std::set<uint32_t>& out) {
    for (const Function* fn : handler_code(program, handler, &follow))
        for (const auto& [start, block] : fn->blocks) {
            const size_t n = block.instructions.size();
            if (block.end.kind != BlockEnd::Kind::Return || n < 2) continue;
            const DecodedInstruction& mov = block.instructions[n - 2];
            if (is_mov_eax_imm32(mov) && view.is_code(mov.immediate)) out.insert(mov.immediate);
        }
}

// The continuations a catch handler's own code can run into but that belong to its function's body: those
// the handlers of its own try block and of every try block around it return. A throw out of the block that
// one of those tries catches resumes in the body with the ESP the block stored, never in the block; the
// block's code reaches them when it runs straight into the body after a call that does not return (a
// rethrow at its end).
std::map<uint32_t, std::set<uint32_t>> enclosing_continuations(const GuestImageView& view, const Program& program,
                                                               const std::set<uint32_t>& continuations) {
    std::map<uint32_t, std::set<uint32_t>> returned_by;  // a catch handler -> the continuations it returns
    const auto returned = [&](uint32_t handler) -> const std::set<uint32_t>& {
        const auto known = returned_by.find(handler);
        if (known != returned_by.end()) return known->second;
        std::set<uint32_t>& out = returned_by[handler];
        add_returned_continuations(view, program, handler, continuations, out);
        return out;
    };
    struct TryBlock {
        uint32_t low, high;
        std::vector<uint32_t> handlers;
        std::set<uint32_t> continuations;  // what its handlers return
    };
    std::map<uint32_t, std::set<uint32_t>> result;
    for (const auto& [entry, function] : program.functions) {
        const Block* block = entry_block(function);
        if (block == nullptr || block->instructions.size() != 2) continue;
        const DecodedInstruction& mov = block->instructions[0];
        const DecodedInstruction& jmp = block->instructions[1];
        if ((jmp.form != Form::Jmp_rel8_32 && jmp.form != Form::Jmp_rel32_32) || !is_mov_eax_imm32(mov)) continue;
        // read_func_info bounds the try and handler counts read below.
        if (!read_func_info(view, mov.immediate)) continue;
        const auto try_count = read_guest_u32(view, mov.immediate + 12);
        const auto try_map = read_guest_u32(view, mov.immediate + 16);
        std::vector<TryBlock> tries;
        bool complete = true;
        for (uint32_t t = 0; complete && t < *try_count; ++t) {
            const uint32_t at = *try_map + kTryBlockEntrySize * t;
            const auto low = read_guest_u32(view, at), high = read_guest_u32(view, at + 4);
            const auto count = read_guest_u32(view, at + 12), handlers = read_guest_u32(view, at + 16);
            if (!low || !high || !count || !handlers) {
                complete = false;
                break;
            }
            TryBlock tb{*low, *high, {}, {}};
            for (uint32_t h = 0; h < *count; ++h)
                if (const auto handler = read_guest_u32(view, *handlers + kCatchEntrySize * h + 12)) {
                    tb.handlers.push_back(*handler);
                    const std::set<uint32_t>& body = returned(*handler);
                    tb.continuations.insert(body.begin(), body.end());
                }
            tries.push_back(std::move(tb));
        }
        if (!complete) continue;
        for (const TryBlock& inner : tries) {
            std::set<uint32_t> body;  // what the handlers of this try and of every try around it return
            for (const TryBlock& outer : tries)
                if (int32_t(outer.low) <= int32_t(inner.low) && int32_t(inner.high) <= int32_t(outer.high))
                    body.insert(outer.continuations.begin(), outer.continuations.end());
            for (uint32_t handler : inner.handlers) result[handler].insert(body.begin(), body.end());
        }
    }
    return result;
}

}  // namespace

std::optional<SehPrologRoutine> find_seh_frames(const GuestImageView& view, const Function& function) {
    const Block* block = entry_block(function);
    if (block == nullptr || block->instructions.size() < 2) return std::nullopt;
    const DecodedInstruction& push = block->instructions[0];
    if (!is_push_imm32(push) || !view.is_code(push.immediate)) return std::nullopt;
    if (!is_load_eax_from_fs0(block->instructions[1])) return std::nullopt;
    return SehPrologRoutine{function.entry, push.immediate};
}

SehPrologMap build_seh_prolog_map(const GuestImageView& view, const Program& program) {
    SehPrologMap prologs;
    for (const auto& [entry, function] : program.functions)
        if (auto routine = find_seh_frames(view, function)) prologs.emplace(routine->entry, routine->handler);
    return prologs;
}

bool registers_eh_frame(const Function& function, const SehPrologMap& prologs) {
    for (const auto& [start, block] : function.blocks) {
        for (size_t i = 0; i < block.instructions.size(); ++i) {
            if (is_frame_registration(block.instructions[i])) return true;
            if (i + 1 < block.instructions.size() && prolog_call_site_at(block, i, prologs)) return true;
        }
    }
    return false;
}

EhScanResult scan_eh_scopes(const GuestImageView& view, const Program& program) {
    EhScanResult out;
    scan_func_infos(view, program, out);

    const SehPrologMap prologs = build_seh_prolog_map(view, program);
    for (const auto& [entry, handler] : prologs) out.funclets.insert(handler);

    // Functions that build their frame themselves push the frame's handler routine right after the
    // scope table; the dispatcher calls it as it calls a prolog routine's.
    for (const auto& [entry, function] : program.functions)
        for (const auto& [start, block] : function.blocks)
            for (size_t i = 0; i < block.instructions.size(); ++i)
                if (inline_frame_site_at(view, block, i)) out.funclets.insert(block.instructions[i + 1].immediate);

    for (const auto& [entry, function] : program.functions) {
        const auto table = first_scope_table_site(view, function, prologs);
        if (!table) continue;
        EhScanResult entries;
        walk_scope_table(view, *table, entries);
        out.funclets.insert(entries.funclets.begin(), entries.funclets.end());
        out.seh_continuations.insert(entries.seh_continuations.begin(), entries.seh_continuations.end());
        if (!entries.seh_continuations.empty()) out.seh_bodies_by_function[entry] = std::move(entries.seh_continuations);
    }
    return out;
}

std::set<uint32_t> collect_eh_frame_functions(const GuestImageView& view, const Program& program) {
    const SehPrologMap prologs = build_seh_prolog_map(view, program);
    std::set<uint32_t> helpers;
    for (const auto& [entry, function] : program.functions)
        if (is_frame_helper(function)) helpers.insert(entry);
    std::set<uint32_t> frames;
    for (const auto& [entry, function] : program.functions)
        if (registers_eh_frame(function, prologs) || calls_frame_helper(function, helpers)) frames.insert(entry);
    return frames;
}

std::set<uint32_t> merge_eh_results(const GuestImageView& view, const Program& program, const EhScanResult& result) {
    // First what the handlers return from their own code, then, until nothing new turns up, also from the
    // continuations found so far that their code runs into (an inner try's continuation is a function).
    std::set<uint32_t> resume;
    for (size_t before = SIZE_MAX; before != resume.size();) {
        before = resume.size();
        const std::set<uint32_t> follow = resume;
        for (uint32_t handler : result.catch_handlers)
            add_returned_continuations(view, program, handler, follow, resume);
    }
    return resume;
}

// For every instruction address, the continuations whose code holds it (a continuation is a function entry
// of its own; its code may run into other code).
using ContinuationCode = std::map<uint32_t, std::vector<uint32_t>>;
static ContinuationCode continuation_code(const Program& program, const std::set<uint32_t>& continuations) {
    ContinuationCode code;
    for (uint32_t c : continuations) {
        const auto fn = program.functions.find(c);
        if (fn == program.functions.end()) continue;
        for (const auto& [start, block] : fn->second.blocks)
            for (const DecodedInstruction& insn : block.instructions) code[insn.address].push_back(c);
    }
    return code;
}

// The continuations whose code runs into the code of `function` (a catch, filter or __finally block): a
// continuation placed apart from the block that jumps back into it resumes in that block, on its stack.
static std::set<uint32_t> continuations_joining(const Function& function, const ContinuationCode& code) {
    std::set<uint32_t> joining;
    for (const auto& [start, block] : function.blocks)
        for (const DecodedInstruction& insn : block.instructions)
            if (const auto at = code.find(insn.address); at != code.end())
                for (uint32_t c : at->second)
                    if (c != function.entry) joining.insert(c);
    return joining;
}

// The __except bodies that belong to a guarded function's own code: for every function that names a scope
// table, those bodies of its table whose code is, or runs into, the function's code. Such a body leaves
// through the function's epilogue, on whatever stack the exception came from; it never resumes in a filter
// or __finally block, even one whose code lies around it.
static std::set<uint32_t> bodies_in_function_code(const Program& program, const EhScanResult& scan) {
    std::set<uint32_t> result;
    for (const auto& [entry, bodies] : scan.seh_bodies_by_function) {
        const auto function = program.functions.find(entry);
        if (function == program.functions.end()) continue;
        std::set<uint32_t> own;
        for (const auto& [start, block] : function->second.blocks)
            for (const DecodedInstruction& insn : block.instructions) own.insert(insn.address);
        for (uint32_t body : bodies) {
            const auto fn = program.functions.find(body);
            if (fn == program.functions.end()) continue;
            bool joins = false;
            for (const auto& [start, block] : fn->second.blocks)
                for (const DecodedInstruction& insn : block.instructions) joins = joins || own.count(insn.address) != 0;
            if (joins) result.insert(body);
        }
    }
    return result;
}

Program discover_all(const GuestImageView& view, const std::vector<uint32_t>& extra_entries,
                     const std::vector<uint32_t>& hints, const std::vector<uint32_t>& excluded) {
    // Each run repeats the whole discovery with the handlers found so far as further seeds; the
    // fifth run's scan still yields continuations, but what it would add is not discovered.
    constexpr int kMaxRediscoveries = 4;

    std::vector<uint32_t> seeds = extra_entries;
    Program program = discover_to_fixpoint(view, seeds, hints, excluded);
    // Continuations named by the scans before the last one. A later run can swallow a handler stub
    // into the body of a funclet found meanwhile (a call that never returns, then padding that runs
    // into the stub); the last scan then no longer sees that stub's record, yet the continuations it
    // named earlier are still resumed in by the game.
    std::set<uint32_t> earlier_continuations;
    for (int rediscoveries = 0;; ++rediscoveries) {
        const EhScanResult scan = scan_eh_scopes(view, program);
        std::set<uint32_t> continuations = merge_eh_results(view, program, scan);
        continuations.insert(scan.seh_continuations.begin(), scan.seh_continuations.end());

        std::vector<uint32_t> new_entries;
        if (rediscoveries < kMaxRediscoveries) {
            std::set<uint32_t> seen;
            for (const std::set<uint32_t>* found : {&scan.catch_handlers, &scan.funclets, &std::as_const(continuations)})
                for (uint32_t a : *found)
                    if (program.functions.count(a) == 0 && seen.insert(a).second) new_entries.push_back(a);
        }
        if (new_entries.empty()) {
            // An earlier continuation is kept while it is still a function entry: those that were
            // not functions when found were seeded and so always are; a resume target that is no
            // function could not be reached by the runtime anyway.
            for (uint32_t a : earlier_continuations)
                if (program.functions.count(a) != 0) continuations.insert(a);
            program.eh_frame_functions = collect_eh_frame_functions(view, program);
            const std::map<uint32_t, std::set<uint32_t>> in_body = enclosing_continuations(view, program, continuations);
            const ContinuationCode code = continuation_code(program, continuations);
            for (uint32_t handler : scan.catch_handlers) {
                const auto fn = program.functions.find(handler);
                if (fn == program.functions.end()) continue;
                // The handler's code goes on in the continuations of its own tries that it runs into; it does
                // not go on into its function's body.
                const auto body = in_body.find(handler);
                const std::set<uint32_t>* in_function_body = body != in_body.end() ? &body->second : nullptr;
                std::set<uint32_t> reached;
                for (const Function* part : handler_code(program, handler, &continuations, in_function_body)) {
                    const std::set<uint32_t> in_part = continuations_reached(*part, continuations);
                    reached.insert(in_part.begin(), in_part.end());
                    const std::set<uint32_t> joining = continuations_joining(*part, code);
                    reached.insert(joining.begin(), joining.end());
                }
                if (body != in_body.end())
                    for (uint32_t a : body->second) reached.erase(a);
                if (reached.empty()) continue;
                program.eh_frame_functions.insert(handler);
                program.eh_catch_continuations[handler] = std::move(reached);
            }
            // A filter or __finally block holding a __try/__except of its function's scope table resumes in
            // that __except body on the block's own stack: the body lies inside the block's code. The
            // block gets a landing of its own that names those bodies, and those placed apart from it that
            // jump back into it. A body of the function's own code that the block's code lies around (a
            // block split around it) is not the block's.
            const std::set<uint32_t> function_bodies = bodies_in_function_code(program, scan);
            for (uint32_t funclet : scan.funclets) {
                const auto fn = program.functions.find(funclet);
                if (fn == program.functions.end() || scan.catch_handlers.count(funclet) != 0) continue;
                const Block& last = fn->second.blocks.rbegin()->second;
                if (last.instructions.empty()) continue;
                const uint32_t lo = fn->second.blocks.begin()->first;
                const uint32_t hi = last.instructions.back().address + last.instructions.back().length;
                std::set<uint32_t> inside;
                for (auto it = scan.seh_continuations.upper_bound(lo); it != scan.seh_continuations.end() && *it < hi;
                     ++it)
                    inside.insert(*it);
                for (uint32_t c : continuations_joining(fn->second, code))
                    if (scan.seh_continuations.count(c) != 0) inside.insert(c);
                for (uint32_t body : function_bodies) inside.erase(body);
                if (inside.empty()) continue;
                program.eh_frame_functions.insert(funclet);
                program.eh_catch_continuations[funclet].insert(inside.begin(), inside.end());
            }
            program.eh_continuations = std::move(continuations);
            return program;
        }
        earlier_continuations.insert(continuations.begin(), continuations.end());
        seeds.insert(seeds.end(), new_entries.begin(), new_entries.end());
        program = discover_to_fixpoint(view, seeds, hints, excluded);
    }
}

}  // namespace tarvex
