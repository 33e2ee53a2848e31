// The function lifter: one discovered guest function becomes the C text of one generated function (with
// the wrappers its profile entry asks for). It fixes the shape every generated function has (name, head,
// exception landing, block labels, preemption safepoints, one comment per guest instruction) and owns the
// dispatch of each instruction to the lowering of its family and the not-implemented sites.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "checks.h"
#include "discover/image_view.h"
#include "discover/program.h"
#include "lift/preserve.h"
#include "liveness.h"
#include "profile.h"
#include "zr4/result.h"

namespace tarvex::lift {

// Kernel import slot address -> kernel ordinal.
using KernelSlotMap = std::map<uint32_t, uint32_t>;
// Not-implemented site name -> number of sites; ordered so the report and the summary read alike.
using UnimplTally = std::map<std::string, uint64_t>;

// Everything one lift worker reads besides the Program; only the tally changes.
struct LiftContext {
    AddressRange kernel_imports;
    KernelSlotMap kernel_slots;
    const Profile* profile = nullptr;          // shared, read-only; null means an empty profile
    const EntryLiveIn* entry_live_in = nullptr;  // shared, read-only; null answers no callee
    UnimplTally unimpl;
    std::set<uint32_t> eh_continuations;
    std::set<uint32_t> eh_frame_functions;
    std::map<uint32_t, std::set<uint32_t>> eh_catch_continuations;  // see Program
    bool check_ret = false;
    // Guest ranges of the executable's writable sections: a jump table there is read at run time.
    std::vector<AddressRange> writable_data;
    // What each function returns unchanged to its caller (shared, read-only); null: nothing is known,
    // every direct call reads the registers back.
    const CallSummaries* call_summaries = nullptr;
    // No instruction or kernel call of the program can see what an empty x87 register holds (no
    // FNSAVE/FXSAVE, no MMX, nothing that sets tags without the registers): runs then leave the values they
    // pop in their locals.
    bool x87_empty_unseen = false;
    // Direct calls of small leaf functions become copies of the callee's body (inline_leaf_callee).
    bool inline_leaves = true;

    // An exception-frame function, or one its profile wraps in runtime code (hle, hook, hook_exit, trace):
    // what a call of it does is not told by its instructions alone.
    bool runs_runtime_code(uint32_t entry) const;

    // Flags live at the entry of the function at an address; nothing when it is not in the table.
    std::optional<FlagSet> callee_live_in(uint32_t address) const;
};

using LiftResult = zr4::Result<std::string, CheckError>;

// "f_" / "L_" + eight lower-case hexadecimal digits; "%08x" alone for the address texts.
std::string function_name(uint32_t address);
std::string label_name(uint32_t address);
std::string hex8(uint32_t address);

LiftResult lift_function(LiftContext& context, const Program& program, const Function& function);
LiftResult emit_function_body(const Function& function, const std::string& name, bool flags_live_out,
                              const Program& program, LiftContext& context);
// The blocks that get a preemption test: those where a cycle of the function's blocks closes.
std::set<uint32_t> backward_edge_targets(const Function& function);

// The bounds of a function whose body a direct call may copy.
inline constexpr size_t kInlineMaxBlocks = 40;
inline constexpr size_t kInlineMaxInstructions = 160;
// The function a direct call from `caller` to `target` may copy instead of calling: a function of the
// program entered at its entry, other than the caller, that calls nothing, jumps only inside itself and
// leaves only by RET or RET n, reaches no runtime entry (kernel, INT, system or privileged instructions),
// has no x87, MMX or SSE code, registers no exception landing, holds no exception continuation, has no
// profile wrapper (hle, hook, hook_exit, trace) and stays within the bounds above; nothing otherwise.
const Function* inline_leaf_callee(const Program& program, const LiftContext& context, uint32_t caller,
                                   uint32_t target);

// Appends "  zr4_unimpl(ctx, 0x{IP}u, "{TEXT}");" and counts TEXT.
void emit_unimplemented(std::string& out, uint32_t address, const std::string& message, LiftContext& context);
// The same with the instruction's address and mnemonic name ("INVALID" for an undecodable one).
void emit_unimplemented(std::string& out, const DecodedInstruction& insn, LiftContext& context);

// The integer dispatcher; nothing makes the instruction a not-implemented site.
std::optional<std::string> lower_integer_insn(const InstructionDetail& insn, FlagSet live_after);

// Families the dispatch table routes by mnemonic.
bool is_sse_mnemonic(Mnemonic m);
bool is_mmx_insn(const InstructionDetail& insn);

}  // namespace tarvex::lift
