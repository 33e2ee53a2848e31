#include "discover/walker.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "discover/decoding.h"
#include "discover/jump_table.h"

namespace tarvex {
namespace {

struct WorkItem {
    uint32_t address;
    bool body;  // reached from the walk's start without passing through a call
};

// Everything one walk (the main walk or a trial walk) collects.
struct Walk {
    InstructionMap map;
    std::set<uint32_t> call_targets;
    std::set<uint32_t> immediates;
    std::vector<AddressRange> found_ranges;
    std::vector<WorkItem> primary;
    std::vector<WorkItem> deferred;

    bool next_item(WorkItem& item) {
        if (!primary.empty()) {
            item = primary.back();
            primary.pop_back();
            return true;
        }
        if (!deferred.empty()) {
            item = deferred.back();
            deferred.pop_back();
            return true;
        }
        return false;
    }
};

// Instructions a function body does not start with or run through in ordinary game code: far
// transfers, privileged and I/O instructions, and the BCD and segment-loading relics.
bool implausible(const DecodedInstruction& d) {
    switch (d.form) {
        case Form::Call_ptr1616: case Form::Call_ptr1632: case Form::Call_m1616: case Form::Call_m1632:
        case Form::Jmp_ptr1616: case Form::Jmp_ptr1632: case Form::Jmp_m1616: case Form::Jmp_m1632:
        case Form::Mov_r32_cr: case Form::Mov_cr_r32: case Form::Mov_r32_dr: case Form::Mov_dr_r32:
            return true;
        case Form::Int_imm8: return d.immediate != 3;
        default: break;
    }
    switch (d.mnemonic) {
        case Mnemonic::Aaa: case Mnemonic::Aad: case Mnemonic::Aam: case Mnemonic::Aas: case Mnemonic::Arpl:
        case Mnemonic::Bound: case Mnemonic::Cli: case Mnemonic::Daa: case Mnemonic::Das: case Mnemonic::Hlt:
        case Mnemonic::In: case Mnemonic::Insb: case Mnemonic::Insw: case Mnemonic::Insd: case Mnemonic::Into:
        case Mnemonic::Invd: case Mnemonic::Invlpg: case Mnemonic::Iret: case Mnemonic::Iretd: case Mnemonic::Lds:
        case Mnemonic::Les: case Mnemonic::Lfs: case Mnemonic::Lgs: case Mnemonic::Lss: case Mnemonic::Lgdt:
        case Mnemonic::Lidt: case Mnemonic::Lldt: case Mnemonic::Lmsw: case Mnemonic::Ltr: case Mnemonic::Out:
        case Mnemonic::Outsb: case Mnemonic::Outsw: case Mnemonic::Outsd: case Mnemonic::Rdmsr:
        case Mnemonic::Wrmsr: case Mnemonic::Retf: case Mnemonic::Sgdt: case Mnemonic::Sidt: case Mnemonic::Sldt:
        case Mnemonic::Smsw: case Mnemonic::Str: case Mnemonic::Sti: case Mnemonic::Wbinvd:
            return true;
        default: return false;
    }
}

// What ends right before a function start: a return, an unconditional jump, a halt or a trap.
bool ends_previous_code(const DecodedInstruction& d) {
    switch (d.form) {
        case Form::Ret_imm16_32: case Form::Ret_32: case Form::Jmp_rel32_32: case Form::Jmp_rel8_32:
        case Form::Jmp_rm32:
            return true;
        default: return d.mnemonic == Mnemonic::Hlt || d.mnemonic == Mnemonic::Ud2;
    }
}

class Pass {
public:
    Pass(const GuestImageView& view, AddressRange imports, const std::set<uint32_t>& excluded,
         const std::set<uint32_t>& seeds, const std::set<uint32_t>& pointers, const TableRanges& previous)
        : view_(view), imports_(imports), excluded_(excluded), seeds_(seeds), pointers_(pointers),
          previous_(previous) {}

    PassResult run() {
        for (;;) {
            Walk main;
            main.map.reserve(expected_instructions_);
            for (uint32_t s : seeds_) main.primary.push_back({s, true});  // highest seed on top
            walk_main(main);
            expected_instructions_ = main.map.size();

            entries_ = seeds_;
            entries_.insert(main.call_targets.begin(), main.call_targets.end());
            call_targets_ = main.call_targets;
            // The known instructions are the main walk's and those of the successful trial walks;
            // the main walk's map is kept as it is rather than copied.
            trial_known_.clear();
            main_map_ = &main.map;
            tables_ = previous_;
            for (const AddressRange& r : main.found_ranges) merge_table_range(tables_, r.start, r.end);

            std::set<uint32_t> candidates = pointers_;
            candidates.insert(main.immediates.begin(), main.immediates.end());
            rejected_.clear();
            std::set<uint32_t> accepted;
            while (!candidates.empty()) {
                const uint32_t c = *candidates.begin();
                candidates.erase(candidates.begin());
                evaluate(c, main.map, candidates, accepted);
            }

            for (uint32_t t : call_targets_) accepted.erase(t);
            std::vector<uint32_t> inside;
            for (uint32_t c : accepted)
                if (inside_known(main.map, c)) inside.push_back(c);
            if (inside.empty()) return {entries_, tables_, rejected_.size()};
            banned_.insert(inside.begin(), inside.end());
        }
    }

private:
    bool is_known(const InstructionMap& main_map, uint32_t a) const {
        return main_map.count(a) != 0 || trial_known_.count(a) != 0;
    }

    // inside_known_instruction over the known instructions (the main walk's and the trials').
    bool inside_known(const InstructionMap& main_map, uint32_t c) const {
        for (uint32_t i = 1; i <= 15 && c >= i; ++i) {
            auto it = main_map.find(c - i);
            if (it == main_map.end()) {
                it = trial_known_.find(c - i);
                if (it == trial_known_.end()) continue;
            }
            if (i < it->second.length || (i == it->second.length && it->second.falls_through)) return true;
        }
        return false;
    }

    bool is_import(uint32_t x) const { return x >= imports_.start && x < imports_.end; }

    // Steps shared by both walks once an instruction is taken: the immediate candidate, the record
    // in the walk's map and what the instruction's class adds to the work stacks. Returns the address
    // to continue at, or nothing when the path ends here.
    std::optional<uint32_t> take(Walk& w, const WorkItem& item, uint32_t a, const DecodedInstruction& d) {
        if (d.form == Form::Push_imm32 || d.form == Form::Mov_rm32_imm32 || d.form == Form::Mov_r32_imm32) {
            const uint32_t x = d.immediate;
            if (view_.is_code(x) && !is_import(x)) w.immediates.insert(x);
        }
        Classification c = classify(d);
        std::optional<RecognisedTable> table;
        if (d.flow == Flow::IndirectBranch) {
            table = scan_instructions(view_, d);
            if (table) c.cls = InsnClass::Table;
        }
        const uint32_t following = d.following();
        w.map[a] = {falls_through(c.cls), static_cast<uint8_t>(following - a)};
        switch (c.cls) {
            case InsnClass::Next: return following;
            case InsnClass::Call:
                w.call_targets.insert(*c.target);
                (item.body ? w.deferred : w.primary).push_back({*c.target, false});
                return following;
            case InsnClass::Branch:
                w.primary.push_back({*c.target, item.body});
                return following;
            case InsnClass::Jump:
                w.primary.push_back({*c.target, item.body});
                return std::nullopt;
            case InsnClass::Table:
                for (uint32_t t : table->targets) w.primary.push_back({t, item.body});
                w.found_ranges.insert(w.found_ranges.end(), table->ranges.begin(), table->ranges.end());
                return std::nullopt;
            case InsnClass::Indirect: case InsnClass::Return: case InsnClass::Stop:
                return std::nullopt;
        }
        return std::nullopt;
    }

    void walk_main(Walk& w) {
        WorkItem item{};
        while (w.next_item(item)) {
            std::optional<uint32_t> a = item.address;
            while (a) {
                if (w.map.count(*a)) break;
                std::optional<DecodedInstruction> d = decode_at(view_, *a);
                if (!d) break;
                if (overlaps_table_range(previous_, *a, d->length)) break;
                a = take(w, item, *a, *d);
            }
        }
    }

    // A walk from a candidate; it fails on anything that would not be ordinary function code.
    bool trial_walk(uint32_t c, Walk& w) {
        std::vector<AddressRange> ahead;
        for (;;) {
            Walk attempt;
            if (trial_attempt(c, attempt, ahead)) {
                w = std::move(attempt);
                return true;
            }
            // The walk takes a branch's target after its fall-through, so a call that does not return
            // can run into a table before the walk has read the jump that uses it (a bound tested at
            // the bottom of a loop): walk again with the tables this attempt found, while it finds new ones.
            bool grew = false;
            for (const AddressRange& r : attempt.found_ranges) {
                if (r.start >= r.end || tables_.count(r.start)) continue;
                if (std::find_if(ahead.begin(), ahead.end(), [&](const AddressRange& a) {
                        return a.start == r.start;
                    }) != ahead.end())
                    continue;
                ahead.push_back(r);
                grew = true;
            }
            if (!grew) return false;
        }
    }

    // One walk from the candidate. A path that goes wrong where it starts fails the walk at once; one
    // that goes wrong on straight-line flow may have run into a table not read yet, so the walk goes on
    // to collect the tables the rest of it reads, and fails at the end.
    bool trial_attempt(uint32_t c, Walk& w, const std::vector<AddressRange>& ahead) {
        w.primary.push_back({c, true});
        bool failed = false;
        WorkItem item{};
        while (w.next_item(item)) {
            std::optional<uint32_t> a = item.address;
            while (a) {
                if (is_known(*main_map_, *a) || w.map.count(*a)) break;
                // A call that does not return is followed by whatever the compiler put after it, often
                // the function's own jump table: straight-line flow that reaches the first byte of a
                // table ends there, as it does in the main walk. Jumping into one still fails.
                if (*a != item.address && starts_table(w, ahead, *a)) break;
                std::optional<DecodedInstruction> d = decode_at(view_, *a);
                if (!d || (item.body && implausible(*d)) || overlaps_table_range(tables_, *a, d->length)) {
                    if (*a == item.address) return false;
                    failed = true;
                    break;
                }
                a = take(w, item, *a, *d);
            }
        }
        return !failed;
    }

    // Whether a table range, known or found by this walk or an earlier attempt of it, begins at `a`.
    bool starts_table(const Walk& w, const std::vector<AddressRange>& ahead, uint32_t a) const {
        if (tables_.count(a)) return true;
        for (const AddressRange& r : w.found_ranges)
            if (r.start == a && r.start < r.end) return true;
        for (const AddressRange& r : ahead)
            if (r.start == a) return true;
        return false;
    }

    bool passes_start_test(uint32_t c) const {
        if (c == 0 || !view_.is_code(c - 1)) return true;
        // A jump table ends right before it: compilers put a function's tables after its code, and
        // the next function follows them without padding when the table ends on its alignment.
        if (in_table_range(tables_, c - 1)) return true;
        if (auto before = view_.read_bytes(c - 1, 1); before && ((*before)[0] == 0x90 || (*before)[0] == 0xCC))
            return true;
        for (uint32_t len = 1; len <= 15 && c >= len; ++len) {
            auto d = decode_at(view_, c - len);
            if (d && d->length == len && ends_previous_code(*d)) return true;
        }
        return false;
    }

    void evaluate(uint32_t c, const InstructionMap& main_map, std::set<uint32_t>& candidates,
                  std::set<uint32_t>& accepted) {
        if (entries_.count(c) || rejected_.count(c)) return;
        if (excluded_.count(c) || banned_.count(c) || in_table_range(tables_, c)) {
            rejected_.insert(c);
            return;
        }
        for (uint32_t i = 1; i <= 15 && c >= i; ++i) {
            auto it = main_map.find(c - i);
            if (it == main_map.end()) continue;
            if (it->second.length > i || (it->second.length == i && it->second.falls_through)) {
                rejected_.insert(c);
                return;
            }
        }
        if (!passes_start_test(c)) {
            rejected_.insert(c);
            return;
        }
        if (is_known(main_map, c)) {
            entries_.insert(c);
            accepted.insert(c);
            return;
        }
        Walk trial;
        if (!trial_walk(c, trial)) {
            rejected_.insert(c);
            return;
        }
        entries_.insert(c);
        accepted.insert(c);
        entries_.insert(trial.call_targets.begin(), trial.call_targets.end());
        call_targets_.insert(trial.call_targets.begin(), trial.call_targets.end());
        trial_known_.insert(trial.map.begin(), trial.map.end());
        for (const AddressRange& r : trial.found_ranges) merge_table_range(tables_, r.start, r.end);
        candidates.insert(trial.immediates.begin(), trial.immediates.end());
    }

    const GuestImageView& view_;
    const AddressRange imports_;
    const std::set<uint32_t>& excluded_;
    const std::set<uint32_t>& seeds_;
    const std::set<uint32_t>& pointers_;
    const TableRanges& previous_;

    std::set<uint32_t> banned_;  // survives restarts
    std::set<uint32_t> entries_;
    std::set<uint32_t> call_targets_;
    std::set<uint32_t> rejected_;
    InstructionMap trial_known_;  // known instructions beyond the main walk's
    const InstructionMap* main_map_ = nullptr;
    size_t expected_instructions_ = 0;
    TableRanges tables_;
};

}  // namespace

bool inside_known_instruction(const InstructionMap& map, uint32_t c) {
    if (map.empty()) return false;
    for (uint32_t i = 1; i <= 15 && c >= i; ++i) {
        auto it = map.find(c - i);
        if (it == map.end()) continue;
        if (i < it->second.length || (i == it->second.length && it->second.falls_through)) return true;
    }
    return false;
}

PassResult discover_pass(const GuestImageView& view, AddressRange kernel_imports, const std::set<uint32_t>& excluded,
                         const std::set<uint32_t>& seeds, const std::set<uint32_t>& pointer_candidates,
                         const TableRanges& previous_tables) {
    return Pass(view, kernel_imports, excluded, seeds, pointer_candidates, previous_tables).run();
}

}  // namespace tarvex
