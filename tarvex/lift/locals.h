// Guest registers and flags in C locals: the lowerings write every register as "ctx->r[R]" and every
// flag as "ctx->F"; inside a generated function those become locals the compiler keeps in host registers,
// and the context turns into the spill area, written before whatever may look at it (calls of generated
// functions, runtime entries, the safepoint, returns) and read back after.
#pragma once

#include <string>

namespace tarvex::lift {

// The declaration line that loads the locals from the context.
inline constexpr const char* kLocalsLine = "  ZR4_LOCALS;\n";

// The body's lines with the registers and flags renamed to the locals, and the spills and reloads
// around each line that leaves the function's own code. Comment lines stay as they are.
std::string keep_registers_in_locals(const std::string& body);

}  // namespace tarvex::lift
