/*
 * Builds one function's blocks in two phases. The first walks from the entry with a worklist,
 * decoding each address once into `decoded`, recording in `ends` how each terminating instruction
 * leaves its block, and collecting block starts from branch, jump and table targets. The second
 * cuts a block from each start by following decoded instructions until it meets a recorded end,
 * another entry or another block start.
 */
#include "discover/function_body.h"

#include <unordered_map>
#include <vector>

#include "discover/decoding.h"
#include "discover/jump_table.h"

namespace tarvex {

Function refine_function(const GuestImageView& view, uint32_t entry, const std::set<uint32_t>& entries,
                         const TableRanges& table_ranges, std::set<uint32_t>& bad_decodes) {
    std::unordered_map<uint32_t, DecodedInstruction> decoded;
    std::unordered_map<uint32_t, BlockEnd> ends;
    std::set<uint32_t> block_starts{entry};
    std::vector<uint32_t> worklist{entry};

    auto is_other_entry = [&](uint32_t a) { return a != entry && entries.count(a) != 0; };
    // Adds a block start; true when it is new (and so must be walked).
    auto add_start = [&](uint32_t a) {
        if (block_starts.insert(a).second) worklist.push_back(a);
    };

    while (!worklist.empty()) {
        const uint32_t s = worklist.back();
        worklist.pop_back();
        uint32_t a = s;
        for (;;) {
            // Reaching an address already decoded, from this run or another, marks it a block
            // start, so the second phase splits the earlier block there with a fall-through.
            if (decoded.count(a)) {
                // The flow joins code already taken.
                block_starts.insert(a);
                break;
            }
            if (in_table_range(table_ranges, a)) {
                // A table range at the start of a run counts as a bad decode; reached by running
                // on from the previous instruction, it just ends the run.
                if (a == s) bad_decodes.insert(a);
                break;
            }
            std::optional<DecodedInstruction> d = decode_at(view, a);
            if (!d) {
                bad_decodes.insert(a);
                break;
            }
            // The overlapping instruction is kept in neither decoded nor ends, so the second phase
            // ends the block just before it.
            if (overlaps_table_range(table_ranges, a, d->length)) break;
            decoded.emplace(a, *d);
            const uint32_t f = d->following();

            Classification c = classify(*d);
            std::optional<RecognisedTable> table;
            // Only IndirectBranch flows are tried as jump tables; one that is not recognised ends
            // its block as an indirect jump.
            if (c.cls == InsnClass::Indirect && d->flow == Flow::IndirectBranch) {
                table = scan_instructions(view, *d);
                if (table) c.cls = InsnClass::Table;
            }
            bool run_on = false;
            switch (c.cls) {
                case InsnClass::Stop:
                    ends[a] = BlockEnd::stop();
                    break;
                case InsnClass::Next:
                case InsnClass::Call:
                    if (is_other_entry(f)) break;  // block building makes this a tail jump
                    a = f;
                    run_on = true;
                    break;
                case InsnClass::Jump: {
                    const uint32_t t = *c.target;
                    // A jump back to the function's own entry stays an ordinary jump and adds no
                    // start, since the entry already is one; a jump to another entry ends the
                    // block as a tail jump.
                    if (t == entry) {
                        ends[a] = BlockEnd::jump(t);
                    } else if (entries.count(t)) {
                        ends[a] = BlockEnd::tail_jump(t);
                    } else {
                        add_start(t);
                        ends[a] = BlockEnd::jump(t);
                    }
                    break;
                }
                case InsnClass::Indirect:
                    ends[a] = BlockEnd::indirect_jump();
                    break;
                case InsnClass::Table:
                    for (uint32_t t : table->targets) add_start(t);
                    ends[a] = BlockEnd::jump_table(table->targets, table->table);
                    break;
                case InsnClass::Branch:
                    add_start(*c.target);
                    // Both the taken target and the fall-through become starts, so the
                    // fall-through is walked as its own block.
                    add_start(f);
                    ends[a] = BlockEnd::branch(*c.target, f);
                    break;
                case InsnClass::Return: {
                    const bool has_pop = d->form == Form::Ret_imm16_32 || d->form == Form::Ret_imm16_16 ||
                                         d->form == Form::Retf_imm16_32 || d->form == Form::Retf_imm16_16;
                    // RET n keeps its 16-bit pop count; a plain RET records 0.
                    ends[a] = BlockEnd::ret(has_pop ? static_cast<uint16_t>(d->immediate) : 0);
                    break;
                }
            }
            if (!run_on) break;
        }
    }

    Function fn;
    fn.entry = entry;
    for (uint32_t s : block_starts) {
        Block block;
        block.start = s;
        uint32_t a = s;
        for (;;) {
            auto it = decoded.find(a);
            if (it == decoded.end()) break;  // ends with Stop
            block.instructions.push_back(it->second);
            if (auto e = ends.find(a); e != ends.end()) {
                block.end = e->second;
                break;
            }
            const uint32_t f = it->second.following();
            // With no recorded end, the walk ran on here; a next address that is another entry
            // becomes a tail jump, matching the walk's refusal to run on into it.
            if (is_other_entry(f)) {
                block.end = BlockEnd::tail_jump(f);
                break;
            }
            if (block_starts.count(f)) {
                block.end = BlockEnd::fall_through(f);
                break;
            }
            a = f;
        }
        fn.blocks.emplace(s, std::move(block));
    }
    return fn;
}

}  // namespace tarvex
