// Decoding one guest instruction at a guest address, and the classification of decoded instructions
// that the block walker, the per-function pass and jump-table recognition share.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "decode/decoder.h"
#include "discover/image_view.h"

namespace tarvex {

// The instruction at `address`, when it lies wholly in code and decodes. An INT 0x2D whose next
// byte, in code, is 0xCC takes that byte with it (int2d_skip): the kernel's debug service resumes
// after it.
std::optional<DecodedInstruction> decode_at(const GuestImageView& view, uint32_t address);

// decode_at with the full operand information.
std::optional<InstructionDetail> decode_detail_at(const GuestImageView& view, uint32_t address);

// The instructions that end exactly at `a`: decode_at(a - L) for L = 1..15 (a >= L) when the
// decoded length is exactly L, in that order of L.
std::vector<DecodedInstruction> decode_backward(const GuestImageView& view, uint32_t a);

enum class InsnClass : uint8_t { Next, Call, Branch, Jump, Table, Indirect, Return, Stop };
const char* insn_class_name(InsnClass c);

struct Classification {
    InsnClass cls = InsnClass::Next;
    std::optional<uint32_t> target;
};

// Class and target from the instruction's form, mnemonic and flow class. Never gives Table: an
// indirect jump is Table only when jump-table recognition finds its table.
Classification classify(const DecodedInstruction& insn);

// Next, Call and Branch run on into the following instruction.
inline bool falls_through(InsnClass c) { return c == InsnClass::Next || c == InsnClass::Call || c == InsnClass::Branch; }

}  // namespace tarvex
