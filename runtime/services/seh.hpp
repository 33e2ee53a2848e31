// Guest structured exception dispatch: the raise and unwind exports, the bug check, and the report that
// ends a run whose exception no guest handler took.
#pragma once

#include <cstdint>

#include "zr4rt/guest.h"
#include "zr4rt/kernel.hpp"

namespace zr4rt::services::seh {

uint64_t rtl_raise_exception(GuestContext& ctx, const KArgs& args);
uint64_t rtl_unwind(GuestContext& ctx, const KArgs& args);
uint64_t ke_bug_check(GuestContext& ctx, const KArgs& args);

}  // namespace zr4rt::services::seh

namespace zr4rt::kernel {

// Builds the report of an exception nobody handled (the message, the exception record when `record` is
// not 0, the thrown C++ type and text, the generated functions on the host stack and the handler chain)
// and ends the run with code 74. Every guest read of the report is checked, so a garbage record or chain
// still gives the report.
[[noreturn]] void report_unhandled_exception(GuestContext& ctx, const char* message, uint32_t record);

}  // namespace zr4rt::kernel
