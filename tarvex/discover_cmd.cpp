// The discover subcommand.
#include <cstdio>

#include "addrlist.h"
#include "driver.h"
#include "load.h"

namespace tarvex {

zr4::Result<int, std::string> run_discover(const std::string& path, const std::optional<std::string>& hints,
                                           const std::optional<std::string>& /*census*/) {
    auto game = load_game(path);
    if (!game) return zr4::err(std::move(game.error()));
    auto hint_addresses = read_address_list(hints);
    if (!hint_addresses) return zr4::err(std::move(hint_addresses.error()));
    // Function discovery is the next step of this flow; until it exists the run ends here, after every
    // input (disc, executable, profile, hints) has been checked.
    return zr4::err(std::string("discovery is not built yet"));
}

}  // namespace tarvex
