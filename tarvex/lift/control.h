// Guest control flow as C control flow: the end of every block (gotos, conditional gotos, the LOOP
// family, jump tables, returns, jumps to other functions, indirect and kernel jumps, blocks without a
// successor) and every CALL. The guest stack stays exact: a call pushes its return address into guest
// memory and the callee's return pops it into ctx->eip.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "lift/function.h"
#include "zr4/xbe.h"

namespace tarvex::lift {

// Appends the lowering of a CALL; false when the form is not handled (the caller writes the
// not-implemented site "Call").
// `live_after`: the flags live after the call in the caller; a direct call's flags that neither the
// callee reads at its entry nor the caller after the return need not reach the context.
bool lower_call(std::string& out, const DecodedInstruction& insn, const Program& program, LiftContext& context,
                FlagSet live_after = kAllFlags);

// Appends the lowering of the block's end; the error when a target is not a block of the function.
std::optional<CheckError> lower_terminator(std::string& out, const Function& function, const Block& block,
                                           const Program& program, bool has_next, uint32_t next_start,
                                           std::set<uint32_t>& labels, LiftContext& context);

// "L_{TARGET}" after adding the target to the labels, or BranchOutside.
zr4::Result<std::string, CheckError> goto_label(const Function& function, const Block& block,
                                                std::set<uint32_t>& labels, uint32_t target);

// Slot of the import at position i is the thunk table address + 4 * i.
KernelSlotMap kernel_thunk_slots(const zr4::Xbe& xbe);

void count_unknown_call(LiftContext& context);

// A guest call's push of its return address, each line starting with `indent`.
std::string push_return(const std::string& indent, uint32_t ret);

// What follows a guest call once the callee has returned: with --check-ret, the test of the popped return
// address (ctx->eip) against the call's own; nothing otherwise.
std::string return_check(uint32_t ret, const LiftContext& context);

// An absolute memory operand (no base, no index, no segment override other than DS): its address.
std::optional<uint32_t> plain_absolute_address(const InstructionDetail& insn);

}  // namespace tarvex::lift
