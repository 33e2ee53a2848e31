/*
 * Seeds discovery with the entry point, extra entries and hints, collects code pointers found in
 * data, then reruns the block-walking pass until the table ranges it reports equal those it was
 * given. Each entry of the final pass is refined into a function, all sharing one bad-decode set,
 * and the pass's rejected seeds are kept.
 */
#include "discover/driver.h"

#include "discover/function_body.h"
#include "discover/walker.h"

namespace tarvex {

std::set<uint32_t> pointer_candidates(const GuestImageView& view, AddressRange kernel_imports) {
    std::set<uint32_t> out;
    for (const AddressRange& range : view.data_ranges()) {
        if (range.end <= range.start) continue;
        auto bytes = view.read_bytes(range.start, range.end - range.start);
        if (!bytes) continue;
        std::vector<uint32_t> run;
        auto flush = [&] {
            // A lone code-looking word is dropped; only runs of two or more, as in a table of
            // function pointers, are kept.
            if (run.size() >= 2) out.insert(run.begin(), run.end());
            run.clear();
        };
        // Words are read little-endian in 4-byte steps from the range start; a trailing partial
        // word is ignored, and a run breaks at any word that is not a code address or that points
        // into the kernel import table.
        for (size_t off = 0; off + 4 <= bytes->size(); off += 4) {
            const uint8_t* p = bytes->data() + off;
            const uint32_t w = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
            const bool import = w >= kernel_imports.start && w < kernel_imports.end;
            if (view.is_code(w) && !import) {
                run.push_back(w);
            } else {
                flush();
            }
        }
        flush();
    }
    return out;
}

Program discover_to_fixpoint(const GuestImageView& view, const std::vector<uint32_t>& extra_entries,
                             const std::vector<uint32_t>& hints, const std::vector<uint32_t>& excluded) {
    const AddressRange imports = view.kernel_thunk_range();
    const std::set<uint32_t> excluded_set(excluded.begin(), excluded.end());
    std::set<uint32_t> seeds{view.entry_point()};
    seeds.insert(extra_entries.begin(), extra_entries.end());
    seeds.insert(hints.begin(), hints.end());
    const std::set<uint32_t> pointers = pointer_candidates(view, imports);

    // Table ranges only grow from one pass to the next, so this ends.
    TableRanges tables;
    PassResult pass;
    for (;;) {
        pass = discover_pass(view, imports, excluded_set, seeds, pointers, tables);
        // When the ranges differ, the pass repeats with the ranges it just reported.
        if (pass.table_ranges == tables) break;
        tables = pass.table_ranges;
    }

    Program program;
    std::set<uint32_t> bad;
    for (uint32_t entry : pass.entries)
        program.functions.emplace(entry, refine_function(view, entry, pass.entries, pass.table_ranges, bad));
    program.bad_decodes.assign(bad.begin(), bad.end());
    program.rejected_seeds = pass.rejected;
    return program;
}

}  // namespace tarvex
