#include "lift/preserve.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <set>
#include <vector>

#include "lift/function.h"
#include "lift/system.h"

namespace tarvex::lift {

namespace {

constexpr uint8_t kNone = 0xFF;
constexpr int kEsp = 4, kEbp = 5, kEdi = 7;

// What one instruction does to the registers and the stack, as far as the analysis follows it.
enum class OpKind : uint8_t {
    PushReg,      // a: register
    PushUnknown,  // a word the analysis does not know
    PushLoad,     // the word at base + index + imm, `size` bytes (base, index kNone: none)
    PopReg,       // a: register
    PopDiscard,   // ESP += 4, the word goes elsewhere
    Pushad,
    Popad,
    Leave,
    Enter,        // imm: bytes of locals (nesting level 0)
    Mov,          // a <- b
    Xchg,         // a <-> b
    Lea,          // a <- b + imm
    AddImm,       // a += imm
    Store,        // memory at b + index + imm (b, index kNone: none), `size` bytes, value register a (kNone:
                  // unknown, computed from the registers of mask `from`)
    KillSlots,    // a store the analysis cannot place (string stores)
    Clobber,      // a: mask of registers written with values the analysis does not follow; b: mask of
                  // registers their values are computed from (a stack address there may give one); `load`:
                  // also from the memory at base + index + imm, `size` bytes (base, index kNone: none)
    Escape,       // a value goes into a register the analysis does not follow (x87, MMX, XMM), computed from
                  // the registers of mask `from` and, with `load`, the memory as for Clobber
    LoseEsp,      // ESP takes a value the analysis does not follow
    Call,         // target: a function of the program
    Fail,         // leaves the function's own code in a way that gives the caller nothing
};

struct Op {
    OpKind kind = OpKind::Fail;
    uint8_t a = kNone, b = kNone, index = kNone;
    uint8_t base = kNone, from = 0;
    bool load = false, whole = false;  // whole: a Store that replaces every byte it writes (MOV of a word)
    bool lea = false;                  // a Clobber by an indexed LEA, its displacement in imm
    bool other = false;                // a Clobber that reads an x87, MMX or XMM register
    int32_t imm = 0;
    uint32_t size = 0;
    uint32_t target = 0;
};

// A value: unknown, the register's value at entry (reg), the entry ESP plus an offset, or somewhere in
// the stack at an offset the analysis lost (a pointer walking a local buffer; v 1 when it may point
// above the return address, into the caller's frame).
struct Value {
    enum Kind : uint8_t { Unknown, Entry, Stack, StackAny } kind = Unknown;
    int32_t v = 0;
    bool operator==(const Value&) const = default;
};

struct State {
    bool reached = false;
    std::array<Value, 8> r{};
    std::map<int32_t, Value> slots;  // words the function stored at entry ESP + offset
    // A stack address may sit in memory the slots do not follow (stored through a pointer the analysis
    // cannot place, or in words it lost track of): anything loaded may be one.
    bool stack_out = false;
    // The lowest offset from the entry ESP at which code the function calls may write through a stack
    // address it was handed, or that left the function some other way (INT64_MIN: anywhere).
    int64_t reach = INT64_MAX;
    // An address above the return address (an argument's, in the caller's frame) went the same way: what
    // the function calls may write the caller's words through it.
    bool caller_frame_out = false;
    // A stack address went into an x87, MMX or XMM register (Escape): one read from there may be it.
    bool other_stack = false;
    bool operator==(const State&) const = default;
};

struct BlockOps {
    std::vector<Op> ops;
    BlockEnd end;
    uint32_t ret_pop = 0;
    bool writable_table = false;
};

struct FunctionOps {
    std::vector<BlockOps> blocks;          // in address order
    std::map<uint32_t, size_t> index;      // block start -> position
    bool fails = false;                    // summary gives nothing whatever the callees do
    std::set<uint32_t> callees;            // direct calls and tail jumps to functions
};

Op op(OpKind kind, uint8_t a = kNone, uint8_t b = kNone, int32_t imm = 0) {
    Op o;
    o.kind = kind;
    o.a = a;
    o.b = b;
    o.imm = imm;
    return o;
}

uint8_t gpr32(const Operand& o) {
    if (o.kind != OperandKind::Register || reg_class(o.reg) != RegClass::Gpr32) return kNone;
    return static_cast<uint8_t>(gpr_index(o.reg));
}

bool is_string_store(Mnemonic m) {
    return m == Mnemonic::Movsb || m == Mnemonic::Movsw || m == Mnemonic::Movsd || m == Mnemonic::Stosb ||
           m == Mnemonic::Stosw || m == Mnemonic::Stosd;
}

// Stores through the visible memory operands.
void memory_stores(const InstructionDetail& d, std::vector<Op>& out, uint8_t from) {
    for (unsigned i = 0; i < d.insn.operand_count; ++i) {
        const Operand& o = d.op(i);
        if (o.kind != OperandKind::Memory || !(o.access & (kAccessWrite | kAccessCondWrite))) continue;
        // FS and GS address the thread's own blocks, never the stack.
        if (o.mem.segment == Reg::FS || o.mem.segment == Reg::GS) continue;
        Op s = op(OpKind::Store);
        s.b = o.mem.base == Reg::None ? kNone : static_cast<uint8_t>(gpr_index(o.mem.base));
        s.index = o.mem.index == Reg::None ? kNone : static_cast<uint8_t>(gpr_index(o.mem.index));
        s.imm = o.mem.disp;
        s.size = o.bits ? (o.bits + 7u) / 8u : 0u;
        if (d.insn.mnemonic == Mnemonic::Mov && d.insn.operand_count == 2 && s.size == 4) s.a = gpr32(d.op(1));
        s.from = from;
        s.whole = d.insn.mnemonic == Mnemonic::Mov && s.size == 4;
        // BTS, BTR and BTC with a register bit offset write the bit anywhere from the address on, below
        // it too (the offset is signed): no place the analysis can name.
        const Mnemonic m = d.insn.mnemonic;
        if ((m == Mnemonic::Bts || m == Mnemonic::Btr || m == Mnemonic::Btc) && d.insn.operand_count == 2 &&
            d.op(1).kind == OperandKind::Register)
            s.size = 0;
        out.push_back(s);
    }
}

void compile(const DecodedInstruction& insn, const Program& program, std::vector<Op>& out, std::set<uint32_t>& callees) {
    const Mnemonic m = insn.mnemonic;
    if (m == Mnemonic::Nop) return;
    if (m == Mnemonic::Call) {
        if (insn.form == Form::Call_rel32_32 && program.functions.count(insn.target)) {
            Op c = op(OpKind::Call);
            c.target = insn.target;
            out.push_back(c);
            callees.insert(insn.target);
        } else {
            out.push_back(op(OpKind::Fail));
        }
        return;
    }
    if (m == Mnemonic::Int3 || is_system_mnemonic(insn) || privileged_name(insn)) {
        out.push_back(op(OpKind::Fail));
        return;
    }
    const InstructionDetail d = detail(insn);
    const bool bits32 = insn.operand_bits == 32;
    switch (m) {
    case Mnemonic::Push:
        if (!bits32) break;
        if (uint8_t r = gpr32(d.op(0)); r != kNone) {
            out.push_back(op(OpKind::PushReg, r));
        } else if (const Operand& o = d.op(0); o.kind == OperandKind::Memory && o.mem.segment != Reg::FS &&
                                               o.mem.segment != Reg::GS) {
            // A copy of a word of memory, which may be a stack address stored there.
            Op p = op(OpKind::PushLoad);
            p.base = o.mem.base == Reg::None ? kNone : static_cast<uint8_t>(gpr_index(o.mem.base));
            p.index = o.mem.index == Reg::None ? kNone : static_cast<uint8_t>(gpr_index(o.mem.index));
            p.imm = o.mem.disp;
            p.size = o.bits ? (o.bits + 7u) / 8u : 0u;
            out.push_back(p);
        } else {
            out.push_back(op(OpKind::PushUnknown));
        }
        return;
    case Mnemonic::Pop:
        if (!bits32) break;
        if (uint8_t r = gpr32(d.op(0)); r != kNone) {
            out.push_back(op(OpKind::PopReg, r));
            return;
        }
        out.push_back(op(OpKind::PopDiscard));
        memory_stores(d, out, 0);
        return;
    case Mnemonic::Pushad: out.push_back(op(OpKind::Pushad)); return;
    case Mnemonic::Popad: out.push_back(op(OpKind::Popad)); return;
    case Mnemonic::Pushfd: out.push_back(op(OpKind::PushUnknown)); return;
    case Mnemonic::Popfd: out.push_back(op(OpKind::PopDiscard)); return;
    case Mnemonic::Leave:
        if (insn.address_bits == 32 && bits32) {
            out.push_back(op(OpKind::Leave));
            return;
        }
        break;
    case Mnemonic::Enter:
        if (bits32 && d.insn.operand_count >= 2 && (d.op(1).imm & 31u) == 0) {
            out.push_back(op(OpKind::Enter, kNone, kNone, static_cast<int32_t>(d.op(0).imm & 0xFFFFu)));
            return;
        }
        break;
    case Mnemonic::Mov:
        if (uint8_t a = gpr32(d.op(0)), b = gpr32(d.op(1)); a != kNone && b != kNone) {
            out.push_back(op(OpKind::Mov, a, b));
            return;
        }
        break;
    case Mnemonic::Xchg:
        if (uint8_t a = gpr32(d.op(0)), b = gpr32(d.op(1)); a != kNone && b != kNone) {
            out.push_back(op(OpKind::Xchg, a, b));
            return;
        }
        break;
    case Mnemonic::Lea:
        if (uint8_t a = gpr32(d.op(0)); a != kNone && insn.address_bits == 32 && d.op(1).kind == OperandKind::Memory &&
                                        d.op(1).mem.index == Reg::None && d.op(1).mem.base != Reg::None &&
                                        reg_class(d.op(1).mem.base) == RegClass::Gpr32) {
            out.push_back(op(OpKind::Lea, a, static_cast<uint8_t>(gpr_index(d.op(1).mem.base)), d.op(1).mem.disp));
            return;
        }
        break;
    case Mnemonic::Add:
    case Mnemonic::Sub:
        if (uint8_t a = gpr32(d.op(0)); a != kNone && !(insn.prefixes & kPrefixLock) &&
                                        d.op(1).kind == OperandKind::Immediate) {
            const int32_t imm = static_cast<int32_t>(d.op(1).imm);
            out.push_back(op(OpKind::AddImm, a, kNone, m == Mnemonic::Add ? imm : static_cast<int32_t>(0u - static_cast<uint32_t>(imm))));
            return;
        }
        break;
    default: break;
    }
    // The registers the results are computed from: those read other than only to form an address (LEA
    // computes its address); XOR or SUB of a register with itself reads nothing.
    uint8_t value = 0, address = 0;
    for (unsigned i = 0; i < d.insn.operand_count; ++i) {
        const Operand& o = d.op(i);
        if (o.kind == OperandKind::Register && (o.access & (kAccessRead | kAccessCondRead)) &&
            (reg_class(o.reg) == RegClass::Gpr32 || reg_class(o.reg) == RegClass::Gpr16 ||
             reg_class(o.reg) == RegClass::Gpr8))
            value |= static_cast<uint8_t>(1u << gpr_index(o.reg));
        if (o.kind == OperandKind::Memory) {
            if (o.mem.base != Reg::None) address |= static_cast<uint8_t>(1u << gpr_index(o.mem.base));
            if (o.mem.index != Reg::None) address |= static_cast<uint8_t>(1u << gpr_index(o.mem.index));
        }
    }
    uint8_t from = m == Mnemonic::Lea ? address : static_cast<uint8_t>(d.gprs_read & ~(address & ~value));
    if ((m == Mnemonic::Xor || m == Mnemonic::Sub) && d.insn.operand_count == 2 &&
        d.op(0).kind == OperandKind::Register && d.op(0).reg == d.op(1).reg)
        from = 0;
    if (is_string_store(m)) out.push_back(op(OpKind::KillSlots));
    memory_stores(d, out, from);
    if (m == Mnemonic::Maskmovq) {
        // Its store to DS:EDI is no visible operand.
        if (insn.address_bits != 32) {
            out.push_back(op(OpKind::KillSlots));
        } else if (insn.segment_override != Reg::FS && insn.segment_override != Reg::GS) {
            Op s = op(OpKind::Store, kNone, static_cast<uint8_t>(kEdi));
            s.size = 8;
            out.push_back(s);
        }
    }
    uint8_t written = d.gprs_written | insn.gprs_written;
    if (m == Mnemonic::Push || m == Mnemonic::Pop || m == Mnemonic::Pusha || m == Mnemonic::Popa ||
        m == Mnemonic::Pushf || m == Mnemonic::Popf || m == Mnemonic::Enter || m == Mnemonic::Leave) {
        // The 16-bit and nested forms: the stack and the registers they touch are lost.
        if (m == Mnemonic::Push || m == Mnemonic::Pushf || m == Mnemonic::Pusha || m == Mnemonic::Enter)
            out.push_back(op(OpKind::KillSlots));
        written |= 1u << kEsp;
    }
    // x87, MMX and XMM registers are not followed: a stack address moved into one leaves the analysis's
    // sight (as if stored where it cannot place it), and a value taken from one may be such an address.
    bool other_read = false, other_written = is_x87(m);
    for (unsigned i = 0; i < d.insn.operand_count; ++i) {
        const Operand& o = d.op(i);
        if (o.kind != OperandKind::Register) continue;
        const RegClass c = reg_class(o.reg);
        if (c != RegClass::X87 && c != RegClass::Mmx && c != RegClass::Xmm) continue;
        if (o.access & (kAccessRead | kAccessCondRead)) other_read = true;
        if (o.access & (kAccessWrite | kAccessCondWrite)) other_written = true;
    }
    // No x87 instruction moves an x87 register into a general one: its values reach them only through
    // memory, and FNSTSW AX writes the status word, which holds no address.
    const uint8_t others = static_cast<uint8_t>(written & ~(1u << kEsp));
    // The first memory operand read (not through FS or GS, which hold no stack addresses) as the op's load.
    auto memory_read = [&d](Op& c) {
        for (unsigned i = 0; i < d.insn.operand_count; ++i) {
            const Operand& o = d.op(i);
            if (o.kind != OperandKind::Memory || !(o.access & (kAccessRead | kAccessCondRead))) continue;
            if (o.mem.segment == Reg::FS || o.mem.segment == Reg::GS) continue;
            c.load = true;
            c.base = o.mem.base == Reg::None ? kNone : static_cast<uint8_t>(gpr_index(o.mem.base));
            c.index = o.mem.index == Reg::None ? kNone : static_cast<uint8_t>(gpr_index(o.mem.index));
            c.imm = o.mem.disp;
            c.size = o.bits ? (o.bits + 7u) / 8u : 0u;
            break;
        }
    };
    if (other_written) {
        Op e = op(OpKind::Escape, kNone, kNone);
        e.from = from;
        if (m != Mnemonic::Lea) memory_read(e);
        out.push_back(e);
    }
    if (others) {
        Op c = op(OpKind::Clobber, others, from);
        if (m == Mnemonic::Lea && d.op(1).kind == OperandKind::Memory) {
            c.lea = true;
            c.imm = static_cast<int32_t>(d.op(1).mem.disp);
        }
        if (m != Mnemonic::Lea) memory_read(c);
        c.other = other_read;
        out.push_back(c);
    }
    if (written & (1u << kEsp)) out.push_back(op(OpKind::LoseEsp));
}

bool in_ranges(const std::vector<AddressRange>& ranges, uint32_t start, uint64_t bytes) {
    for (const AddressRange& r : ranges)
        if (start < r.end && uint64_t{start} + bytes > r.start) return true;
    return false;
}

FunctionOps compile_function(const Function& f, const Program& program, const LiftContext& context) {
    FunctionOps fo;
    fo.fails = context.runs_runtime_code(f.entry);
    if (fo.fails) return fo;
    for (const auto& [start, block] : f.blocks) {
        BlockOps b;
        b.end = block.end;
        for (const DecodedInstruction& insn : block.instructions) {
            if (insn.flow == Flow::UnconditionalBranch || insn.flow == Flow::IndirectBranch ||
                insn.flow == Flow::ConditionalBranch || insn.flow == Flow::Return) {
                // The block end; LOOP counts down ECX before its test.
                if (insn.mnemonic == Mnemonic::Loop || insn.mnemonic == Mnemonic::Loope ||
                    insn.mnemonic == Mnemonic::Loopne)
                    b.ops.push_back(op(OpKind::Clobber, 1u << 1, 1u << 1));
                if (insn.form == Form::Ret_imm16_32) b.ret_pop = insn.immediate & 0xFFFFu;
                if (insn.flow == Flow::Return && insn.form != Form::Ret_32 && insn.form != Form::Ret_imm16_32)
                    b.ops.push_back(op(OpKind::Fail));
                continue;
            }
            compile(insn, program, b.ops, fo.callees);
        }
        if (block.end.kind == BlockEnd::Kind::TailJump && program.functions.count(block.end.target))
            fo.callees.insert(block.end.target);
        if (block.end.kind == BlockEnd::Kind::JumpTable)
            b.writable_table = in_ranges(context.writable_data, block.end.target, 4ull * block.end.targets.size());
        fo.index.emplace(start, fo.blocks.size());
        fo.blocks.push_back(std::move(b));
    }
    return fo;
}

bool is_stack(const Value& v) { return v.kind == Value::Stack || v.kind == Value::StackAny; }

// An address above the return address: an argument's, in the caller's frame (or one that may be).
bool in_caller_frame(const Value& v) {
    return (v.kind == Value::Stack && v.v > 0) || (v.kind == Value::StackAny && v.v != 0);
}

// Somewhere in the stack, in the caller's frame if `above`.
Value stack_any(bool above) { return Value{Value::StackAny, above ? 1 : 0}; }

Value entry_value(int r) { return r == kEsp ? Value{Value::Stack, 0} : Value{Value::Entry, r}; }

// Two paths' values of one register or word. A stack address on either path stays a stack address
// (somewhere): taken as unknown, a store through it would pass for one outside the stack.
Value merge(const Value& a, const Value& b) {
    if (a == b) return a;
    return is_stack(a) || is_stack(b) ? stack_any(in_caller_frame(a) || in_caller_frame(b)) : Value{};
}

State join(const State& a, const State& b) {
    if (!a.reached) return b;
    if (!b.reached) return a;
    State s;
    s.reached = true;
    for (int i = 0; i < 8; ++i) s.r[i] = merge(a.r[i], b.r[i]);
    // A word one path does not follow is unknown there.
    for (const auto& [off, v] : a.slots) {
        auto it = b.slots.find(off);
        const Value m = merge(v, it == b.slots.end() ? Value{} : it->second);
        if (m.kind != Value::Unknown) s.slots.emplace(off, m);
    }
    for (const auto& [off, v] : b.slots)
        if (!a.slots.count(off) && is_stack(v))
            s.slots.emplace(off, stack_any(in_caller_frame(v)));
    s.stack_out = a.stack_out || b.stack_out;
    s.reach = std::min(a.reach, b.reach);
    s.caller_frame_out = a.caller_frame_out || b.caller_frame_out;
    s.other_stack = a.other_stack || b.other_stack;
    return s;
}

// A stack address went where the analysis does not follow it: any callee may write through it.
void leak(State& s, const Value& v = {}) {
    s.stack_out = true;
    s.reach = INT64_MIN;
    if (in_caller_frame(v)) s.caller_frame_out = true;
}

// Drops every slot; a stack address among them stays in memory the analysis no longer follows.
void forget(State& s) {
    for (const auto& [off, v] : s.slots)
        if (is_stack(v)) leak(s, v);
    s.slots.clear();
}

// Removes the slots that overlap [lo, hi); with `changed`, those holding a stack address stay one
// somewhere (the bytes written change it, like ADD, or may leave it be).
void kill(State& s, int64_t lo, int64_t hi, bool changed = false) {
    for (auto it = s.slots.begin(); it != s.slots.end();) {
        if (int64_t{it->first} < hi && int64_t{it->first} + 4 > lo) {
            if (changed && is_stack(it->second)) {
                it->second = stack_any(in_caller_frame(it->second));
                ++it;
                continue;
            }
            it = s.slots.erase(it);
        } else {
            ++it;
        }
    }
}

// The word loaded from base + index + imm (`size` bytes): a stack address when one may have been stored
// where it is read (one in the caller's frame when such a one may have been), else unknown.
Value loaded(const State& s, const Op& o, bool gone = true) {
    const Value base = o.base == kNone ? Value{} : s.r[o.base];
    const bool in_stack = (o.base != kNone && (is_stack(base) || o.base == kEsp || o.base == kEbp)) ||
                          (o.index != kNone && is_stack(s.r[o.index]));
    const bool exact = base.kind == Value::Stack && o.index == kNone && o.size != 0;
    const int64_t lo = int64_t{base.v} + o.imm, hi = lo + o.size;
    bool stack = gone && s.stack_out, above = gone && s.caller_frame_out;
    for (const auto& [off, v] : s.slots)
        if (in_stack && is_stack(v) && (!exact || (int64_t{off} < hi && int64_t{off} + 4 > lo))) {
            stack = true;
            if (in_caller_frame(v)) above = true;
        }
    return stack ? stack_any(above) : Value{};
}

// What a value computed from several others may be: a stack address if any of them may be one, and one in
// the caller's frame if any of those may be.
struct Source {
    bool stack = false, above = false;
    void add(const Value& v) {
        if (is_stack(v)) stack = true;
        if (in_caller_frame(v)) above = true;
    }
    Value value() const { return stack ? stack_any(above) : Value{}; }
};

struct Outcome {
    bool ok = true;
    uint8_t kept = kCalleeSaved;
    uint32_t writes_above = 0;
};

void note_write(Outcome& out, int64_t top) {
    if (top > 4 && out.writes_above != kWildWrites)
        out.writes_above = top - 4 > 0xFFFF ? kWildWrites : std::max<uint32_t>(out.writes_above, static_cast<uint32_t>(top - 4));
}

// `v` by value: PUSH ESP stores the value ESP had before the push. A push above the return address
// (ESP raised past it first) writes the caller's frame like any store there. A push at an ESP the analysis
// lost is taken to land below the words it follows, where compiled code's pushes go (after aligning the
// stack or a stack probe); counting it as a write anywhere would cost such a function's callers every
// kept register.
void push(State& s, Value v, Outcome& out) {
    Value& esp = s.r[kEsp];
    if (esp.kind != Value::Stack) {
        // Somewhere below the words the analysis follows, as far as it knows: they are gone.
        forget(s);
        if (is_stack(v)) leak(s, v);
        return;
    }
    esp.v -= 4;
    kill(s, esp.v, int64_t{esp.v} + 4);
    note_write(out, int64_t{esp.v} + 4);
    s.slots[esp.v] = v;
}

Value pop(State& s) {
    Value& esp = s.r[kEsp];
    if (esp.kind != Value::Stack) return {};
    auto it = s.slots.find(esp.v);
    // A word the analysis does not follow may hold a stack address that left its sight, like a load.
    const Value v = it != s.slots.end() ? it->second : s.stack_out ? stack_any(s.caller_frame_out) : Value{};
    esp.v += 4;
    return v;
}

// Runs one block's ops; false when the function gives nothing.
bool run(State& s, const std::vector<Op>& ops, const CallSummaries& summaries, Outcome& out) {
    for (const Op& o : ops) {
        switch (o.kind) {
        case OpKind::PushReg: push(s, s.r[o.a], out); break;
        case OpKind::PushUnknown: push(s, {}, out); break;
        case OpKind::PushLoad: push(s, loaded(s, o), out); break;
        case OpKind::PopReg: {
            const Value v = pop(s);
            s.r[o.a] = v;
            break;
        }
        case OpKind::PopDiscard:
            // POP to memory: the word goes where the analysis does not follow it.
            if (const Value v = pop(s); is_stack(v)) leak(s, v);
            break;
        case OpKind::Pushad: {
            const Value esp = s.r[kEsp];
            for (int i = 0; i < 8; ++i) push(s, i == kEsp ? esp : s.r[i], out);
            break;
        }
        case OpKind::Popad:
            for (int i = 7; i >= 0; --i) {
                const Value v = pop(s);
                if (i != kEsp) s.r[i] = v;
            }
            break;
        case OpKind::Leave:
            s.r[kEsp] = s.r[kEbp];
            s.r[kEbp] = pop(s);
            break;
        case OpKind::Enter:
            push(s, s.r[kEbp], out);
            s.r[kEbp] = s.r[kEsp];
            if (s.r[kEsp].kind == Value::Stack) s.r[kEsp].v -= o.imm;
            break;
        case OpKind::Mov: s.r[o.a] = s.r[o.b]; break;
        case OpKind::Xchg: std::swap(s.r[o.a], s.r[o.b]); break;
        case OpKind::Lea:
            s.r[o.a] = s.r[o.b].kind == Value::Stack      ? Value{Value::Stack, s.r[o.b].v + o.imm}
                       : s.r[o.b].kind == Value::StackAny ? s.r[o.b]
                                                          : Value{};
            break;
        case OpKind::AddImm:
            if (s.r[o.a].kind == Value::Stack) {
                s.r[o.a].v += o.imm;
            } else if (s.r[o.a].kind != Value::StackAny) {
                s.r[o.a] = {};
            }
            break;
        case OpKind::Store: {
            // Through ESP or EBP without a known offset, a lost stack pointer or a stack index: anywhere
            // in the frame.
            auto anywhere = [&](uint8_t r) {
                if (r == kNone) return false;
                return s.r[r].kind == Value::StackAny || (s.r[r].kind != Value::Stack && (r == kEsp || r == kEbp)) ||
                       (r == o.index && s.r[r].kind == Value::Stack);
            };
            // A stack address stored anywhere but a followed slot may be loaded back from anywhere.
            bool stack_value = o.a != kNone && is_stack(s.r[o.a]);
            Value stored = o.a != kNone ? s.r[o.a] : Value{};
            for (int i = 0; i < 8; ++i)
                if ((o.from & (1u << i)) && is_stack(s.r[i])) {
                    stack_value = true;
                    // A value computed from an argument's address (ADD to memory) may be one too.
                    if (in_caller_frame(s.r[i]) && !in_caller_frame(stored)) stored = stack_any(true);
                }
            if (anywhere(o.b) || anywhere(o.index)) {
                forget(s);
                if (stack_value) leak(s, stored);
                out.writes_above = kWildWrites;
                break;
            }
            const Value base = o.b == kNone ? Value{} : s.r[o.b];
            if (base.kind != Value::Stack) {
                // An absolute address or a pointer the analysis cannot place (see preserve.h): not the
                // save area.
                if (stack_value) leak(s, stored);
                break;
            }
            if (o.index != kNone || o.size == 0) {
                forget(s);
                if (stack_value) leak(s, stored);
                out.writes_above = kWildWrites;
                break;
            }
            const int64_t lo = int64_t{base.v} + o.imm, hi = lo + o.size;
            kill(s, lo, hi, !o.whole);
            note_write(out, hi);
            if (o.a != kNone && o.size == 4) {
                s.slots[static_cast<int32_t>(lo)] = s.r[o.a];
            } else {
                if (stack_value) leak(s, stored);
            }
            break;
        }
        case OpKind::KillSlots:
            forget(s);
            out.writes_above = kWildWrites;
            break;
        case OpKind::Clobber: {
            Source src;
            for (int i = 0; i < 8; ++i)
                if (o.b & (1u << i)) {
                    src.add(s.r[i]);
                    // An index counts up from the base: from the return address or above, it reaches the
                    // arguments.
                    if (o.lea && s.r[i].kind == Value::Stack && int64_t{s.r[i].v} + o.imm >= 0) src.above = true;
                }
            // From an x87, MMX or XMM register: a stack address when one went there.
            if (o.other && s.other_stack) src.add(stack_any(s.caller_frame_out));
            // A word loaded back: a stack address when one may have been stored where it is read.
            if (o.load) src.add(loaded(s, o));
            for (int i = 0; i < 8; ++i)
                if (o.a & (1u << i)) s.r[i] = src.value();
            break;
        }
        case OpKind::Escape: {
            // Gone where the analysis cannot follow it, like a store it cannot place.
            Source src;
            for (int i = 0; i < 8; ++i)
                if (o.from & (1u << i)) src.add(s.r[i]);
            // A word loaded from memory that already lost sight of its stack addresses is no new leak.
            if (o.load) src.add(loaded(s, o, false));
            if (src.stack) {
                leak(s, src.value());
                s.other_stack = true;
            }
            // ... yet it may be one that left before, and a value read back from the register may be it.
            if (o.load && is_stack(loaded(s, o))) s.other_stack = true;
            break;
        }
        case OpKind::LoseEsp: s.r[kEsp] = {}; break;
        case OpKind::Call: {
            auto it = summaries.find(o.target);
            if (it == summaries.end()) return false;
            const CallSummary& callee = it->second;
            Value& esp = s.r[kEsp];
            // A stack address the callee is handed (in a register or a word from ESP up) may be stored
            // where the callee's own analysis does not follow it, and be loaded back after the call.
            // It may also write through such an address (or one that left before): the words from the
            // lowest of them up are no longer known. Below that address is taken as out of its reach:
            // compiled code writes through a pointer only inside the object it points into, and no saved
            // register lies inside a C object. Code that writes below a stack address it was handed (a
            // negative displacement from it) can leave its caller a stale register; a rule that forgot
            // the whole frame instead would cost every function with a frame pointer its kept registers.
            auto lowest = [&s](int64_t low, const Value& v) {
                if (in_caller_frame(v)) s.caller_frame_out = true;
                return std::min(low, v.kind == Value::Stack ? int64_t{v.v} : INT64_MIN);
            };
            for (int i = 0; i < 8; ++i)
                if (i != kEsp && is_stack(s.r[i])) s.stack_out = true, s.reach = lowest(s.reach, s.r[i]);
            for (const auto& [off, v] : s.slots)
                if (is_stack(v) && (esp.kind != Value::Stack || off >= esp.v))
                    s.stack_out = true, s.reach = lowest(s.reach, v);
            if (s.reach != INT64_MAX) kill(s, s.reach, INT64_MAX);
            // Through an argument's address the words it may write go on up into the caller's frame.
            if (s.caller_frame_out) out.writes_above = kWildWrites;
            if (esp.kind == Value::Stack) {
                // The callee's frame lies below, its arguments from ESP up.
                if (callee.writes_above == kWildWrites) {
                    // The words the callee may have written are no longer followed, but a stack address
                    // among them may still be there to be loaded back.
                    forget(s);
                    out.writes_above = kWildWrites;
                } else {
                    kill(s, INT32_MIN, esp.v);
                    kill(s, esp.v, int64_t{esp.v} + callee.writes_above, true);
                    note_write(out, int64_t{esp.v} + callee.writes_above);
                }
                if (callee.pop) {
                    esp.v += static_cast<int32_t>(*callee.pop);
                } else {
                    esp = {};
                }
            } else if (callee.writes_above != 0) {
                forget(s);
                out.writes_above = kWildWrites;
            }
            s.r[0] = s.r[1] = s.r[2] = {};
            for (int r : {3, 5, 6, 7})
                if (!(callee.kept & (1u << r))) s.r[r] = {};
            break;
        }
        case OpKind::Fail: return false;
        }
    }
    return true;
}

uint8_t still_entry(const State& s) {
    uint8_t kept = 0;
    for (int r : {3, 5, 6, 7})
        if (s.r[r] == entry_value(r)) kept |= static_cast<uint8_t>(1u << r);
    return kept;
}

// The summary of one function under the callees' current summaries.
CallSummary analyze(const FunctionOps& fo, uint32_t entry, std::optional<uint32_t> pop, const CallSummaries& summaries) {
    CallSummary none;
    none.writes_above = kWildWrites;
    if (fo.fails || fo.blocks.empty()) return none;
    auto entry_at = fo.index.find(entry);
    if (entry_at == fo.index.end()) return none;

    std::vector<State> in(fo.blocks.size());
    in[entry_at->second].reached = true;
    for (int r = 0; r < 8; ++r) in[entry_at->second].r[r] = entry_value(r);
    std::deque<size_t> work{entry_at->second};
    std::vector<bool> queued(fo.blocks.size());
    queued[entry_at->second] = true;
    Outcome out;
    while (!work.empty()) {
        const size_t at = work.front();
        work.pop_front();
        queued[at] = false;
        const BlockOps& b = fo.blocks[at];
        State s = in[at];
        if (!run(s, b.ops, summaries, out)) return none;
        const std::vector<uint32_t> next = b.end.successors();
        switch (b.end.kind) {
        case BlockEnd::Kind::FallThrough:
        case BlockEnd::Kind::Jump:
        case BlockEnd::Kind::Branch: break;
        case BlockEnd::Kind::JumpTable:
            if (b.writable_table) return none;
            break;
        case BlockEnd::Kind::Return:
            if (!pop || *pop != b.ret_pop || s.r[kEsp] != Value{Value::Stack, 0}) return none;
            out.kept &= still_entry(s);
            break;
        case BlockEnd::Kind::TailJump: {
            auto it = summaries.find(b.end.target);
            if (it == summaries.end() || !pop || it->second.pop != pop || s.r[kEsp] != Value{Value::Stack, 0})
                return none;
            out.kept &= still_entry(s) & it->second.kept;
            // The target runs on this function's frame: an address above the return address handed to it
            // (in a register or an argument word) or that left before lets it write the caller's words.
            bool above = s.caller_frame_out;
            for (int i = 0; i < 8; ++i)
                if (i != kEsp && in_caller_frame(s.r[i])) above = true;
            for (const auto& [off, v] : s.slots)
                if (off >= 0 && in_caller_frame(v)) above = true;
            if (above || it->second.writes_above == kWildWrites) {
                out.writes_above = kWildWrites;
            } else {
                note_write(out, 4 + int64_t{it->second.writes_above});
            }
            break;
        }
        default: return none;  // indirect jumps, stops: the runtime or unknown code takes over
        }
        for (uint32_t t : next) {
            auto it = fo.index.find(t);
            if (it == fo.index.end()) return none;
            State joined = join(in[it->second], s);
            if (!(joined == in[it->second])) {
                in[it->second] = std::move(joined);
                if (!queued[it->second]) {
                    queued[it->second] = true;
                    work.push_back(it->second);
                }
            }
        }
    }
    CallSummary result;
    result.kept = out.kept;
    result.pop = pop;
    result.writes_above = out.writes_above;
    return result;
}

// The pop every return of the function agrees on (tail jumps take their target's); nothing if they
// disagree or the function never returns through its own code.
std::map<uint32_t, std::optional<uint32_t>> candidate_pops(const Program& program,
                                                           const std::map<uint32_t, FunctionOps>& ops) {
    std::map<uint32_t, std::optional<uint32_t>> pops;
    std::map<uint32_t, bool> conflict;
    for (const auto& [entry, fo] : ops)
        for (const BlockOps& b : fo.blocks)
            if (b.end.kind == BlockEnd::Kind::Return) {
                if (pops[entry] && *pops[entry] != b.ret_pop) conflict[entry] = true;
                pops[entry] = b.ret_pop;
            }
    // Functions that only jump on: their targets' pops, a few rounds deep.
    for (int round = 0; round < 8; ++round) {
        bool changed = false;
        for (const auto& [entry, fo] : ops) {
            if (pops[entry] || conflict[entry]) continue;
            for (const BlockOps& b : fo.blocks)
                if (b.end.kind == BlockEnd::Kind::TailJump && program.functions.count(b.end.target)) {
                    auto it = pops.find(b.end.target);
                    if (it != pops.end() && it->second) {
                        pops[entry] = it->second;
                        changed = true;
                        break;
                    }
                }
        }
        if (!changed) break;
    }
    for (const auto& [entry, c] : conflict)
        if (c) pops[entry].reset();
    return pops;
}

}  // namespace

CallSummaries call_summaries(const Program& program, const LiftContext& context) {
    std::map<uint32_t, FunctionOps> ops;
    for (const auto& [entry, f] : program.functions) ops.emplace(entry, compile_function(f, program, context));
    const auto pops = candidate_pops(program, ops);
    std::map<uint32_t, std::set<uint32_t>> callers;
    for (const auto& [entry, fo] : ops)
        for (uint32_t callee : fo.callees) callers[callee].insert(entry);

    // Greatest fixed point: start from "keeps everything" and weaken until nothing changes.
    CallSummaries summaries;
    for (const auto& [entry, fo] : ops) {
        CallSummary s;
        s.kept = kCalleeSaved;
        auto it = pops.find(entry);
        if (it != pops.end()) s.pop = it->second;
        summaries.emplace(entry, s);
    }
    std::deque<uint32_t> work;
    std::set<uint32_t> queued;
    for (const auto& [entry, fo] : ops) {
        work.push_back(entry);
        queued.insert(entry);
    }
    while (!work.empty()) {
        const uint32_t entry = work.front();
        work.pop_front();
        queued.erase(entry);
        const CallSummary old = summaries[entry];
        CallSummary now = analyze(ops[entry], entry, old.pop, summaries);
        // Only ever weaker than before, so the iteration ends.
        now.kept &= old.kept;
        if (!now.pop || now.pop != old.pop) now.pop.reset();
        now.writes_above = std::max(now.writes_above, old.writes_above);
        if (now.kept == old.kept && now.pop == old.pop && now.writes_above == old.writes_above) continue;
        summaries[entry] = now;
        for (uint32_t caller : callers[entry])
            if (queued.insert(caller).second) work.push_back(caller);
    }
    return summaries;
}

std::string keeps_comment(const CallSummary& summary, FlagSet flags) {
    static const char* const kNames[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    static const char* const kFlags[7] = {"cf", "pf", "af", "zf", "sf", "of", "df"};
    std::string regs;
    for (int r : {3, 5, 6, 7})
        if (summary.kept & (1u << r)) regs += std::string(regs.empty() ? "" : " ") + kNames[r];
    if (regs.empty() && !summary.pop) return std::string();
    std::string text = " /* keeps";
    if (!regs.empty()) text += " " + regs;
    if (summary.pop) text += std::string(regs.empty() ? "" : ",") + " pops " + std::to_string(4 + *summary.pop);
    if ((flags & kAllFlags) != kAllFlags) {
        text += ", flags";
        for (int f = 0; f < 7; ++f)
            if (flags & (1u << f)) text += std::string(" ") + kFlags[f];
    }
    return text + " */";
}

}  // namespace tarvex::lift
