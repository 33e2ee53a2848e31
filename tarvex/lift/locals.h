// Guest registers, flags and XMM registers in C locals: the lowerings write every register as "ctx->r[R]",
// every flag as "ctx->F" and every XMM register as "ctx->xmm[N]" (or through zr4_xmm_ld/zr4_xmm_st); inside
// a generated function those become locals the compiler keeps in host registers,
// and the context turns into the spill area, written before whatever may look at it (calls of generated
// functions, runtime entries, the safepoint, returns) and read back after.
#pragma once

#include <string>

#include "decode/decoder.h"

namespace tarvex::lift {

// The declarations that load the locals the body uses from the context (and the window base), then the
// body's lines with the registers and flags renamed to those locals and the spills and reloads around
// each line that leaves the function's own code. Only locals the body assigns are spilled; every local
// it uses is read back after a call. Comment lines stay as they are.
// `return_flags`: the flags a plain return leaves in the context for the caller (the others are dead there).
std::string keep_registers_in_locals(const std::string& body, FlagSet return_flags = kAllFlags);

}  // namespace tarvex::lift
