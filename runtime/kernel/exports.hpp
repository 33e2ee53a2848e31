// The kernel export table: one row per ordinal 1-366, in ordinal order, in read-only data.
#pragma once

#include <array>

#include "zr4rt/kernel.hpp"

namespace zr4rt::kernel {

extern const std::array<ExportRow, kExportCount> kExportTable;

}  // namespace zr4rt::kernel
