// The lift subcommand.
#include <cstdio>

#include "addrlist.h"
#include "driver.h"
#include "load.h"

namespace tarvex {

void apply_trace_list(Profile& profile, const std::vector<uint32_t>& trace) {
    for (uint32_t addr : trace) {
        auto [it, inserted] = profile.functions.try_emplace(addr);
        if (inserted) {
            char name[16];
            std::snprintf(name, sizeof name, "f_%08x", addr);
            it->second.name = name;
        }
        it->second.trace = true;
    }
}

zr4::Result<int, std::string> run_lift(const std::string& path, const std::string& /*out*/,
                                       const std::optional<std::string>& hints, bool /*check_ret*/,
                                       size_t /*shard*/, const std::optional<std::string>& trace) {
    auto game = load_game(path);
    if (!game) return zr4::err(std::move(game.error()));
    auto hint_addresses = read_address_list(hints);
    if (!hint_addresses) return zr4::err(std::move(hint_addresses.error()));
    auto trace_addresses = read_address_list(trace);
    if (!trace_addresses) return zr4::err(std::move(trace_addresses.error()));
    apply_trace_list(game->profile, *trace_addresses);
    // Discovery, lifting and the output writer are the next steps of this flow; until they exist the
    // run ends here, after every input has been checked.
    return zr4::err(std::string("lifting is not built yet"));
}

}  // namespace tarvex
