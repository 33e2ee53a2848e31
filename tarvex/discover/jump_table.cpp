#include "discover/jump_table.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "discover/decoding.h"

namespace tarvex {
namespace {

constexpr unsigned kSearchBudget = 32;
constexpr uint32_t kMaxBoundedCases = 1024;

// What a search does with one instruction that ends where it stands.
enum class Verdict { Found, Reject, PassThrough };

template <typename T>
struct Examined {
    Verdict verdict = Verdict::PassThrough;
    T result{};
};

// Looks backward from `a` through the instructions that can precede it, up to `budget` more steps
// back along any path. A memo of the budget each address was last searched with keeps paths that
// meet from being explored again with no more budget than before.
template <typename T>
class BackwardSearch {
public:
    using Examine = std::function<Examined<T>(const DecodedInstruction&, unsigned budget)>;

    BackwardSearch(const GuestImageView& view, Examine examine) : view_(view), examine_(std::move(examine)) {}

    std::optional<T> run(uint32_t a, unsigned budget = kSearchBudget) { return search(a, budget); }

private:
    std::optional<T> search(uint32_t a, unsigned budget) {
        auto memo = memo_.find(a);
        if (memo != memo_.end() && memo->second >= budget) return std::nullopt;
        memo_[a] = budget;
        for (const DecodedInstruction& insn : decode_backward(view_, a)) {
            Examined<T> e = examine_(insn, budget);
            if (e.verdict == Verdict::Found) return e.result;
            if (e.verdict == Verdict::Reject) continue;
            if (budget > 0) {
                if (auto deeper = search(insn.address, budget - 1)) return deeper;
            }
        }
        return std::nullopt;
    }

    const GuestImageView& view_;
    Examine examine_;
    std::unordered_map<uint32_t, unsigned> memo_;
};

bool writes(const DecodedInstruction& insn, Reg full32) {
    const int i = gpr_index(full32);
    return i >= 0 && (insn.gprs_written & (1u << i)) != 0;
}

bool is_reg32(const Operand& op, Reg r) { return op.kind == OperandKind::Register && op.reg == r; }

// AL or AX of EAX (not AH): a compiler bounds a byte or halfword case value there and indexes with
// the whole register, whose upper bits it has cleared.
bool is_low_part(const Operand& op, Reg r) {
    if (op.kind != OperandKind::Register) return false;
    const RegClass c = reg_class(op.reg);
    return (c == RegClass::Gpr16 || (c == RegClass::Gpr8 && !is_high_byte(op.reg))) && full_gpr(op.reg) == r;
}

// The register that `insn` copies into R with its value unchanged as far as a bound goes:
// MOV R, S, or MOVZX R, the low byte or halfword of S. The bound of S before it is R's after it.
Reg copied_into(const DecodedInstruction& insn, Reg r) {
    if (insn.mnemonic != Mnemonic::Mov && insn.mnemonic != Mnemonic::Movzx) return Reg::None;
    const InstructionDetail d = detail(insn);
    if (!is_reg32(d.op(0), r) || d.op(1).kind != OperandKind::Register) return Reg::None;
    const Reg src = d.op(1).reg;
    if (insn.mnemonic == Mnemonic::Mov) return reg_class(src) == RegClass::Gpr32 ? src : Reg::None;
    return is_low_part(d.op(1), full_gpr(src)) ? full_gpr(src) : Reg::None;
}

// The case count a comparison with v gives: JA leaves the index at most v, JAE below v.
std::optional<uint32_t> case_count(uint32_t v, bool below) {
    if (below) {
        if (v >= 1 && v <= kMaxBoundedCases) return v;
        return std::nullopt;
    }
    if (v < kMaxBoundedCases) return v + 1;
    return std::nullopt;
}

struct IndexLoad {
    uint32_t address = 0;  // of the MOVZX
    uint32_t byte_table = 0;
    Reg index = Reg::None;
};

// Whether X is cleared (XOR X, X or SUB X, X) in the straight-line code that ends at `from`.
bool cleared_before(const GuestImageView& view, uint32_t from, Reg x) {
    BackwardSearch<bool> s(view, [&](const DecodedInstruction& insn, unsigned) -> Examined<bool> {
        if (insn.mnemonic == Mnemonic::Xor || insn.mnemonic == Mnemonic::Sub) {
            const InstructionDetail d = detail(insn);
            if (is_reg32(d.op(0), x) && is_reg32(d.op(1), x)) return {Verdict::Found, true};
        }
        // The clearing is often scheduled before the bounds check, whose JA falls through to here.
        if ((insn.flow != Flow::Next && insn.flow != Flow::ConditionalBranch) || writes(insn, x))
            return {Verdict::Reject, {}};
        return {Verdict::PassThrough, {}};
    });
    return s.run(from).has_value();
}

// MOVZX X, BYTE PTR [R + B] or [R*1 + B]: the case value R picks a slot number from the byte table.
// Older compilers load the slot into the low byte of a register they cleared first
// (XOR ECX, ECX / MOV CL, BYTE PTR [R + B]), which zero-extends it just the same.
std::optional<IndexLoad> index_load_search(const GuestImageView& view, uint32_t from, Reg x) {
    BackwardSearch<IndexLoad> s(view, [&](const DecodedInstruction& insn, unsigned) -> Examined<IndexLoad> {
        const bool movzx = insn.form == Form::Movzx_r32_rm8;
        if (movzx || insn.mnemonic == Mnemonic::Mov) {
            const InstructionDetail d = detail(insn);
            const Operand& dst = d.op(0);
            const Operand& src = d.op(1);
            const bool byte_load = src.kind == OperandKind::Memory && src.bits == 8;
            const bool loads_x = movzx ? is_reg32(dst, x)
                                       : dst.kind == OperandKind::Register && reg_class(dst.reg) == RegClass::Gpr8 &&
                                             !is_high_byte(dst.reg) && full_gpr(dst.reg) == x;
            if (byte_load && loads_x && (movzx || cleared_before(view, insn.address, x))) {
                const MemoryOperand& m = src.mem;
                Reg r = Reg::None;
                if (m.base != Reg::None && m.index == Reg::None) r = m.base;
                if (m.base == Reg::None && m.index != Reg::None && m.scale == 1) r = m.index;
                if (r != Reg::None) return {Verdict::Found, {insn.address, static_cast<uint32_t>(m.disp), r}};
            }
        }
        if (insn.flow != Flow::Next || writes(insn, x)) return {Verdict::Reject, {}};
        return {Verdict::PassThrough, {}};
    });
    return s.run(from);
}

// The value a register is loaded with: MOV R, imm32, or POP R right after PUSH imm.
std::optional<uint32_t> constant_search(const GuestImageView& view, uint32_t from, Reg r) {
    BackwardSearch<uint32_t> s(view, [&](const DecodedInstruction& insn, unsigned budget) -> Examined<uint32_t> {
        if (insn.form == Form::Mov_r32_imm32 && is_reg32(detail(insn).op(0), r))
            return {Verdict::Found, insn.immediate};
        if (insn.form == Form::Pop_r32 && is_reg32(detail(insn).op(0), r)) {
            for (const DecodedInstruction& before : decode_backward(view, insn.address)) {
                if (before.form == Form::Push_imm32 || before.form == Form::Push_imm8_32)
                    return {Verdict::Found, before.immediate};
            }
            return {Verdict::Reject, {}};
        }
        if (writes(insn, r) || budget == 0 || insn.flow != Flow::Next) return {Verdict::Reject, {}};
        return {Verdict::PassThrough, {}};
    });
    return s.run(from);
}

// The comparison a JA (below = false) or JAE (below = true) acts on: CMP R, v gives v + 1 cases
// after a JA (v < 1024), v cases after a JAE (1 <= v <= 1024).
std::optional<uint32_t> compare_search(const GuestImageView& view, uint32_t from, Reg r, bool below,
                                       unsigned budget = kSearchBudget) {
    BackwardSearch<uint32_t> s(view, [&](const DecodedInstruction& insn, unsigned left) -> Examined<uint32_t> {
        auto verdict = [](std::optional<uint32_t> count) -> Examined<uint32_t> {
            if (count) return {Verdict::Found, *count};
            return {Verdict::Reject, {}};
        };
        if (insn.form == Form::Cmp_EAX_imm32 || insn.form == Form::Cmp_rm32_imm32 || insn.form == Form::Cmp_rm32_imm8) {
            if (is_reg32(detail(insn).op(0), r)) return verdict(case_count(insn.immediate, below));
        }
        if (insn.form == Form::Cmp_rm32_r32 || insn.form == Form::Cmp_r32_rm32) {
            const InstructionDetail d = detail(insn);
            if (is_reg32(d.op(0), r) && d.op(1).kind == OperandKind::Register) {
                auto v = constant_search(view, insn.address, d.op(1).reg);
                return verdict(v ? case_count(*v, below) : std::nullopt);
            }
        }
        if (insn.mnemonic == Mnemonic::Cmp && insn.operand_bits < 32) {
            // CMP AL, v or CMP AX, v: the immediate is already truncated to the operand size.
            const InstructionDetail d = detail(insn);
            if (is_low_part(d.op(0), r) && d.op(1).kind == OperandKind::Immediate)
                return verdict(case_count(insn.immediate, below));
        }
        if (insn.flow != Flow::Next) return {Verdict::Reject, {}};
        if (insn.flags_changed & (kFlagCF | kFlagZF)) return {Verdict::Reject, {}};
        if (Reg src = copied_into(insn, r); src != Reg::None && left > 0) {
            // MOV R, S after the CMP: the comparison was made on S.
            return verdict(compare_search(view, insn.address, src, below, left - 1));
        }
        if (writes(insn, r)) return {Verdict::Reject, {}};
        return {Verdict::PassThrough, {}};
    });
    return s.run(from, budget);
}

// The case count guarding an index register: JA (or JAE) default after a comparison of R.
std::optional<uint32_t> bound_search(const GuestImageView& view, uint32_t from, Reg r, unsigned budget = kSearchBudget) {
    BackwardSearch<uint32_t> s(view, [&](const DecodedInstruction& insn, unsigned left) -> Examined<uint32_t> {
        if ((insn.mnemonic == Mnemonic::Ja || insn.mnemonic == Mnemonic::Jae) &&
            (insn.form == Form::Jcc_rel8_32 || insn.form == Form::Jcc_rel32_32)) {
            if (auto count = compare_search(view, insn.address, r, insn.mnemonic == Mnemonic::Jae))
                return {Verdict::Found, *count};
            return {Verdict::Reject, {}};
        }
        if (insn.flow != Flow::Next) return {Verdict::Reject, {}};
        if (insn.mnemonic == Mnemonic::And) {
            // AND R, m with no JA: a switch on a masked value (x & 3) whose cases cover every value
            // the mask lets through. R is then at most m, exactly as after CMP R, m / JA.
            const InstructionDetail d = detail(insn);
            if (is_reg32(d.op(0), r) && d.op(1).kind == OperandKind::Immediate) {
                if (auto count = case_count(d.op(1).imm, false)) return {Verdict::Found, *count};
                return {Verdict::Reject, {}};
            }
        }
        if (Reg src = copied_into(insn, r); src != Reg::None) {
            // The index is a copy (MOV ECX, EAX) or a zero extension (MOVZX EAX, AL) of the
            // register the bounds check compared.
            if (left == 0) return {Verdict::Reject, {}};
            if (auto count = bound_search(view, insn.address, src, left - 1)) return {Verdict::Found, *count};
            return {Verdict::Reject, {}};
        }
        if (writes(insn, r)) return {Verdict::Reject, {}};
        return {Verdict::PassThrough, {}};
    });
    return s.run(from, budget);
}

std::optional<uint32_t> read_u32(const GuestImageView& view, uint32_t addr) {
    auto b = view.read_bytes(addr, 4);
    if (!b) return std::nullopt;
    const auto& v = *b;
    return uint32_t{v[0]} | uint32_t{v[1]} << 8 | uint32_t{v[2]} << 16 | uint32_t{v[3]} << 24;
}

}  // namespace

std::optional<RecognisedTable> scan_instructions(const GuestImageView& view, const DecodedInstruction& jump) {
    if (jump.form != Form::Jmp_rm32) return std::nullopt;
    const InstructionDetail d = detail(jump);
    const Operand& op = d.op(0);
    if (op.kind != OperandKind::Memory || op.mem.base != Reg::None || op.mem.index == Reg::None || op.mem.scale != 4)
        return std::nullopt;
    const Reg x = op.mem.index;
    const uint32_t t = static_cast<uint32_t>(op.mem.disp);
    const uint32_t a = jump.address;

    RecognisedTable result;
    std::optional<uint32_t> count;

    // Two-level form: the index comes from a byte table read with the bounded case value.
    if (auto load = index_load_search(view, a, x)) {
        if (auto n = bound_search(view, load->address, load->index)) {
            if (auto bytes = view.read_bytes(load->byte_table, *n); bytes && !bytes->empty()) {
                count = uint32_t{*std::max_element(bytes->begin(), bytes->end())} + 1;
                result.ranges.push_back({load->byte_table, load->byte_table + *n});
            }
        }
    }
    if (!count) count = bound_search(view, a, x);

    if (count) {
        for (uint32_t i = 0; i < *count; ++i) {
            const uint64_t addr = uint64_t{t} + 4ull * i;
            if (addr > 0xFFFFFFFFull) return std::nullopt;
            auto v = read_u32(view, static_cast<uint32_t>(addr));
            if (!v) return std::nullopt;
            result.targets.push_back(*v);
        }
        result.table = t;
    } else {
        // No bound: the table is the run of code pointers around the displacement.
        std::vector<uint32_t> forward, backward;
        for (uint32_t i = 0; i < 1024; ++i) {
            const uint64_t addr = uint64_t{t} + 4ull * i;
            if (addr > 0xFFFFFFFFull) break;
            auto v = read_u32(view, static_cast<uint32_t>(addr));
            if (!v || !view.is_code(*v)) break;
            forward.push_back(*v);
        }
        for (uint32_t i = 1; i <= 16; ++i) {
            if (t < 4 * i) break;
            // The jump's own bytes are no table entry: its displacement is the table address, itself a
            // code pointer when the table follows the jump directly.
            if (t - 4 * i < jump.next() && uint64_t{t} - 4 * i + 4 > jump.address) break;
            auto v = read_u32(view, t - 4 * i);
            if (!v || !view.is_code(*v)) break;
            backward.push_back(*v);
        }
        if (forward.empty() && backward.empty()) return std::nullopt;
        result.targets.assign(backward.rbegin(), backward.rend());
        result.targets.insert(result.targets.end(), forward.begin(), forward.end());
        result.table = t - 4 * static_cast<uint32_t>(backward.size());
    }
    result.ranges.push_back({result.table, result.table + 4 * static_cast<uint32_t>(result.targets.size())});
    return result;
}

}  // namespace tarvex
