/*
 * Formats a flag set as text such as "Flags(CF|ZF)" for error messages.
 */
#include "lift/flagset.h"

namespace tarvex {

// Names appear in fixed table order whatever the input order, and bits outside the seven named
// flags are left out.
std::string flag_set_text(FlagSet flags) {
    static constexpr struct {
        FlagSet bit;
        const char* name;
    } kNames[] = {{kFlagCF, "CF"}, {kFlagPF, "PF"}, {kFlagAF, "AF"}, {kFlagZF, "ZF"},
                  {kFlagSF, "SF"}, {kFlagOF, "OF"}, {kFlagDF, "DF"}};
    std::string text = "Flags(";
    bool first = true;
    for (const auto& entry : kNames) {
        if ((flags & entry.bit) == 0) continue;
        if (!first) text += '|';
        text += entry.name;
        first = false;
    }
    text += ')';
    return text;
}

}  // namespace tarvex
