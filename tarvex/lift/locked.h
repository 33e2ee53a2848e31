// Lowering of the instructions whose memory access must be indivisible, and of the exchange and
// bit-test families: every LOCK-prefixed read-modify-write becomes a sequentially consistent __atomic
// operation on guest memory (a fetch operation, an exchange, or a compare-exchange retry loop); XCHG with
// memory is always atomic; plain XADD, CMPXCHG, CMPXCHG8B and the bit tests use ordinary accesses.
#pragma once

#include <optional>
#include <string>

#include "lift/flags.h"
#include "lift/operand.h"

namespace tarvex::lift {

// Every instruction with a LOCK prefix (memory destination only).
std::optional<std::string> lower_locked_rmw(const InstructionDetail& insn, FlagSet live_after);
// "  {" and "    uint32_t ad = {ADDRESS};" (the memory operand's address with its segment; a GS
// override gives nothing).
std::optional<StatementWriter> begin_locked_block(const InstructionDetail& insn);
// Ends a locked block after an atomic fetch: the r line when a live flag uses r (else "(void)a;" unless
// the caller keeps a), the flag lines, "  }".
std::string finish_fetch_op(StatementWriter& writer, FlagSet live_after, unsigned width, const FlagItems& items,
                            const std::string& result_expr, bool keeps_a);
// A compare-exchange loop that recomputes r from the freshly loaded a until the store succeeds.
void emit_cas_loop(StatementWriter& writer, unsigned width, const std::string& result_expr);

// XCHG between memory and a register, with or without LOCK: always atomic.
std::optional<std::string> lower_xchg_memory(const InstructionDetail& insn);
std::optional<std::string> lower_xadd(const InstructionDetail& insn, FlagSet live_after);
std::optional<std::string> lower_cmpxchg(const InstructionDetail& insn, FlagSet live_after);
std::optional<std::string> lower_cmpxchg8b(const InstructionDetail& insn, FlagSet live_after);
// BT, BTS, BTR, BTC without LOCK; BT with CF dead gives the empty text.
std::optional<std::string> lower_bit_test(const InstructionDetail& insn, FlagSet live_after);

// The family entry for the integer dispatcher, to be asked before the ALU rows (a LOCK prefix wins over
// the mnemonic): every LOCK-prefixed instruction, XADD, CMPXCHG, CMPXCHG8B, XCHG with a memory operand,
// BT, BTS, BTR and BTC.
bool is_locked_family(const InstructionDetail& insn);
std::optional<std::string> lower_locked_family(const InstructionDetail& insn, FlagSet live_after);

}  // namespace tarvex::lift
