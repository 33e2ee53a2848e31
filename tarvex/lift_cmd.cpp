// The lift subcommand.
#include <algorithm>
#include <cstdio>

#include "addrlist.h"
#include "discover/image_view.h"
#include "driver.h"
#include "eh/eh_scan.h"
#include "emit/writer.h"
#include "lift/control.h"
#include "load.h"

namespace tarvex {

// Runs the lift subcommand. It loads the game and its profile, reads the optional hint and trace
// address lists, and marks each traced address as a traced function in the profile before the
// image view and discovery read that profile. It then moves discovery's exception-handling tables
// and the writable section ranges into a lift context, and hands the program and the context to
// the output writer. Finally it prints a one-line summary to stdout and one stderr line per
// unallowed check hit or stale allow entry.
void apply_trace_list(Profile& profile, const std::vector<uint32_t>& trace) {
    for (uint32_t addr : trace) {
        // try_emplace leaves an existing profile entry and its name untouched; only a newly
        // created entry gets a generated name. For example, 0x12ab0 gives "f_00012ab0", which is
        // 11 bytes with the terminator and fits the 16-byte buffer.
        auto [it, inserted] = profile.functions.try_emplace(addr);
        if (inserted) {
            char name[16];
            std::snprintf(name, sizeof name, "f_%08x", addr);
            it->second.name = name;
        }
        it->second.trace = true;
    }
}

// Load and address-list failures return early as error text. Otherwise the result is 3 when any
// unimplemented item was counted, else 0. Unallowed check hits and stale allow entries are printed
// but never change the result.
zr4::Result<int, std::string> run_lift(const std::string& path, const std::string& out,
                                       const std::optional<std::string>& hints, bool check_ret, size_t shard,
                                       const std::optional<std::string>& trace, bool no_inline) {
    auto game = load_game(path);
    if (!game) return zr4::err(std::move(game.error()));
    auto hint_addresses = read_address_list(hints);
    if (!hint_addresses) return zr4::err(std::move(hint_addresses.error()));
    auto trace_addresses = read_address_list(trace);
    if (!trace_addresses) return zr4::err(std::move(trace_addresses.error()));
    Profile& profile = game->profile;
    // The profile is changed here, before build_image_view and discover_all receive it, so traced
    // addresses that were not already in the profile enter as functions.
    apply_trace_list(profile, *trace_addresses);

    const GuestImageView view = build_image_view(game->xbe, profile);
    Program program = discover_all(view, profile.extra_entries, *hint_addresses, profile.exclude_functions);

    lift::LiftContext context;
    context.kernel_imports = view.kernel_thunk_range();
    context.kernel_slots = lift::kernel_thunk_slots(game->xbe);
    context.profile = &profile;
    // The three tables are moved out of the program and then cleared, so the program handed to the
    // writer holds empty containers rather than moved-from ones in an unspecified state.
    context.eh_continuations = std::move(program.eh_continuations);
    context.eh_frame_functions = std::move(program.eh_frame_functions);
    context.eh_catch_continuations = std::move(program.eh_catch_continuations);
    program.eh_continuations.clear();
    program.eh_frame_functions.clear();
    program.eh_catch_continuations.clear();
    context.check_ret = check_ret;
    context.inline_leaves = !no_inline;
    for (const zr4::XbeSection& section : game->xbe.sections) {
        constexpr uint32_t kWritable = 0x1;  // the section's writable flag
        if (!(section.flags & kWritable) || section.virtual_size == 0) continue;
        // The end is summed in 64 bits so a section near the top of the address space does not
        // wrap. For example, 0xFFFFF000 + 0x2000 = 0x100001000, which is clamped to 0xFFFFFFFF.
        const uint64_t end = uint64_t{section.virtual_address} + section.virtual_size;
        context.writable_data.push_back({section.virtual_address, static_cast<uint32_t>(std::min<uint64_t>(end, 0xFFFFFFFFull))});
    }

    auto written = emit::write_output(program, context, out, shard);
    if (!written) return zr4::err(emit::emit_error_text(written.error()));
    const emit::WriteSummary& summary = *written;

    uint64_t unimpl = 0;
    // unimpl totals the counts over all names, while the number of distinct names is printed as
    // kinds.
    for (const auto& [name, count] : summary.unimpl) unimpl += count;
    uint64_t unallowed = 0;
    for (const auto& [check, addresses] : summary.unallowed) unallowed += addresses.size();
    std::printf("functions=%llu shards=%llu unimpl=%llu kinds=%zu unallowed_check_hits=%llu stale_allows=%zu\n",
                static_cast<unsigned long long>(summary.functions), static_cast<unsigned long long>(summary.shards),
                static_cast<unsigned long long>(unimpl), summary.unimpl.size(),
                static_cast<unsigned long long>(unallowed), summary.stale_allows.size());
    // stdout is flushed before the stderr detail lines, so the summary comes first when both
    // streams go to the same place.
    std::fflush(stdout);
    for (const auto& [check, addresses] : summary.unallowed)
        for (uint32_t address : addresses)
            std::fprintf(stderr, "check %s: 0x%08x (not allowlisted)\n", check.c_str(), address);
    for (const emit::StaleAllow& stale : summary.stale_allows)
        std::fprintf(stderr, "check %s: allow entry 0x%08x no longer hits\n", stale.check.c_str(), stale.address);
    return unimpl != 0 ? 3 : 0;
}

}  // namespace tarvex
