// Text form of a flag set (the set itself, FlagSet with its kFlag* bits, is the decoder module's).
#pragma once

#include <string>

#include "decode/decoder.h"

namespace tarvex {

// "Flags(CF|ZF)"; the empty set is "Flags()". Only used in internal-error messages.
std::string flag_set_text(FlagSet flags);

}  // namespace tarvex
