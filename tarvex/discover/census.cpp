/*
 * Counts decoded instructions by mnemonic over every block of every function, then renders the
 * name-keyed counts as pretty-printed JSON.
 */
#include "discover/census.h"

#include <nlohmann/json.hpp>
#include <unordered_map>

namespace tarvex {

Census instruction_census(const Program& program) {
    std::unordered_map<Mnemonic, uint64_t> counts;
    for (const auto& [entry, function] : program.functions)
        for (const auto& [start, block] : function.blocks)
            for (const DecodedInstruction& insn : block.instructions) ++counts[insn.mnemonic];
    Census census;
    // Counting is keyed by the enum first, and names are looked up once per distinct mnemonic; +=
    // merges any mnemonics that share a name.
    for (const auto& [mnemonic, count] : counts) census[mnemonic_name(mnemonic)] += count;
    return census;
}

std::string census_json(const Census& census) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, count] : census) object[name] = count;
    return object.dump(2) + "\n";
}

}  // namespace tarvex
