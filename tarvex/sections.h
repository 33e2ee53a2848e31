// The sections subcommand: lists default.xbe's sections and linked library versions (needs no profile).
#pragma once

#include <iosfwd>
#include <string>

#include "zr4/result.h"

namespace tarvex {

// Prints the table on `out` and returns 0, or the error text ("{path}: ..." / "default.xbe: ...").
zr4::Result<int, std::string> run_sections(const std::string& path, std::ostream& out);

}  // namespace tarvex
