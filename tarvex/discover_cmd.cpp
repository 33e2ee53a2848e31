// The discover subcommand: function discovery alone, as a diagnostic of what the recompiler finds.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "addrlist.h"
#include "discover/census.h"
#include "discover/driver.h"
#include "discover/image_view.h"
#include "discover/program.h"
#include "driver.h"
#include "load.h"

namespace tarvex {

// Loads the game and the hint list, then runs control-flow discovery. It prints each bad decode to
// stderr and the summary counts to stdout, and can write the census JSON. A failure comes back as
// error text, and success returns exit code 0.
zr4::Result<int, std::string> run_discover(const std::string& path, const std::optional<std::string>& hints,
                                           const std::optional<std::string>& census) {
    auto game = load_game(path);
    if (!game) return zr4::err(std::move(game.error()));
    auto hint_addresses = read_address_list(hints);
    if (!hint_addresses) return zr4::err(std::move(hint_addresses.error()));

    const Profile& profile = game->profile;
    GuestImageView view = build_image_view(game->xbe, profile);
    // The exception-table scan belongs to lifting; this diagnostic shows what control flow alone finds.
    Program program = discover_to_fixpoint(view, profile.extra_entries, *hint_addresses, profile.exclude_functions);

    for (uint32_t addr : program.bad_decodes) std::fprintf(stderr, "bad decode at 0x%08x\n", addr);
    // Flushing stderr first keeps the bad-decode lines ahead of the summary when both streams go
    // to the same place.
    std::fflush(stderr);
    ProgramCounts counts = program_counts(program);
    std::printf("functions=%llu blocks=%llu instructions=%llu rejected_seeds=%llu bad_decodes=%llu\n",
                static_cast<unsigned long long>(counts.functions), static_cast<unsigned long long>(counts.blocks),
                static_cast<unsigned long long>(counts.instructions),
                static_cast<unsigned long long>(counts.rejected_seeds),
                static_cast<unsigned long long>(counts.bad_decodes));
    std::fflush(stdout);

    if (census) {
        std::string text = census_json(instruction_census(program));
        FILE* f = std::fopen(census->c_str(), "wb");
        bool written = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
        // errno is saved before fclose can change it, so an open or write failure reports its own
        // cause.
        int saved = errno;
        // A close failure replaces the cause only when the write itself had succeeded.
        if (f && std::fclose(f) != 0 && written) {
            written = false;
            saved = errno;
        }
        // EIO stands in for a failure that left errno at zero, such as a short write.
        if (!written) return zr4::err(*census + ": " + std::strerror(saved ? saved : EIO));
    }
    return 0;
}

}  // namespace tarvex
