#include "lift/flagset.h"

namespace tarvex {

std::string flag_set_text(FlagSet flags) {
    static constexpr struct {
        uint8_t bit;
        const char* name;
    } kNames[] = {{FlagSet::CF, "CF"}, {FlagSet::PF, "PF"}, {FlagSet::AF, "AF"}, {FlagSet::ZF, "ZF"},
                  {FlagSet::SF, "SF"}, {FlagSet::OF, "OF"}, {FlagSet::DF, "DF"}};
    std::string text = "Flags(";
    bool first = true;
    for (const auto& entry : kNames) {
        if (!flags.has(entry.bit)) continue;
        if (!first) text += '|';
        text += entry.name;
        first = false;
    }
    text += ')';
    return text;
}

}  // namespace tarvex
