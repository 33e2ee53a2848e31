/*
 * Decodes one guest instruction at an address against the image view, lists the instructions that
 * end exactly at an address, and maps a decoded instruction's flow class and form onto InsnClass
 * with its direct target. decode_at is the base: decode_detail_at and decode_backward both go
 * through it, so all three share its code-only checks.
 */
#include "discover/decoding.h"

namespace tarvex {

std::optional<DecodedInstruction> decode_at(const GuestImageView& view, uint32_t a) {
    if (!view.is_code(a)) return std::nullopt;
    std::optional<std::span<const uint8_t>> fetched;
    // The longest fetch, 15 bytes, is tried first and shrunk by one until the read fits in the
    // image, so an instruction near the image end still decodes from the bytes that remain.
    for (uint32_t n = 15; n >= 1 && !fetched; --n) fetched = view.read_bytes(a, n);
    if (!fetched) return std::nullopt;
    std::optional<DecodedInstruction> d = decode_instruction(*fetched, a);
    if (!d) return std::nullopt;
    const uint32_t last = a + d->length - 1u;
    // Both ends must lie in code; last < a catches wrap-around, e.g. a = 0xFFFFFFFE with length 4
    // gives last = 1.
    if (last < a || !view.is_code(last)) return std::nullopt;
    if (d->form == Form::Int_imm8 && d->immediate == 0x2D) {
        const uint32_t next = d->next();
        if (view.is_code(next)) {
            auto byte = view.read_bytes(next, 1);
            if (byte && (*byte)[0] == 0xCC) d->int2d_skip = true;
        }
    }
    return d;
}

std::optional<InstructionDetail> decode_detail_at(const GuestImageView& view, uint32_t address) {
    auto d = decode_at(view, address);
    if (!d) return std::nullopt;
    return detail(*d);
}

std::vector<DecodedInstruction> decode_backward(const GuestImageView& view, uint32_t a) {
    std::vector<DecodedInstruction> out;
    for (uint32_t len = 1; len <= 15 && a >= len; ++len) {
        auto d = decode_at(view, a - len);
        // A decode at a - 3 that is 5 bytes long ends past a and is dropped.
        if (d && d->length == len) out.push_back(*d);
    }
    return out;
}

const char* insn_class_name(InsnClass c) {
    switch (c) {
        case InsnClass::Next: return "next";
        case InsnClass::Call: return "call";
        case InsnClass::Branch: return "branch";
        case InsnClass::Jump: return "jump";
        case InsnClass::Table: return "table";
        case InsnClass::Indirect: return "indirect";
        case InsnClass::Return: return "return";
        case InsnClass::Stop: return "stop";
    }
    return "next";
}

Classification classify(const DecodedInstruction& insn) {
    if (insn.mnemonic == Mnemonic::Hlt) return {InsnClass::Stop, std::nullopt};
    switch (insn.flow) {
        case Flow::Exception: return {InsnClass::Stop, std::nullopt};
        case Flow::Interrupt:
            // INT3 stops the walk; any other interrupt form, such as INT 0x2D, runs on to the next
            // instruction.
            return {insn.form == Form::Int3 ? InsnClass::Stop : InsnClass::Next, std::nullopt};
        case Flow::UnconditionalBranch:
            // Only the rel8, rel32 and far-pointer forms carry a target; any other unconditional
            // branch is treated as indirect.
            if (insn.form == Form::Jmp_rel32_32 || insn.form == Form::Jmp_rel8_32 || insn.form == Form::Jmp_ptr1632)
                return {InsnClass::Jump, insn.target};
            return {InsnClass::Indirect, std::nullopt};
        case Flow::IndirectBranch: return {InsnClass::Indirect, std::nullopt};
        case Flow::ConditionalBranch: return {InsnClass::Branch, insn.target};
        case Flow::Return: return {InsnClass::Return, std::nullopt};
        case Flow::Call:
            if (insn.form == Form::Call_rel32_32) return {InsnClass::Call, insn.target};
            return {InsnClass::Next, std::nullopt};
        case Flow::IndirectCall:
        case Flow::Next:
            return {InsnClass::Next, std::nullopt};
    }
    return {InsnClass::Next, std::nullopt};
}

}  // namespace tarvex
