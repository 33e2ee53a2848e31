// Pieces of the kernel dispatcher that are worth seeing on their own: the call statistics and the
// argument text of the call trace.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "zr4rt/kernel.hpp"

namespace zr4rt::kernel {

// Kernel calls counted by (ordinal, guest return address), reported every 10 s as the eight busiest
// call sites. Not thread-safe on its own: the dispatcher guards it with the statistics mutex.
class CallStatistics {
public:
    static constexpr uint64_t kReportIntervalNs = 10'000'000'000ull;
    static constexpr size_t kReportedSites = 8;

    // Counts one call made at now_ns. When a report is due, fills `report` with the log text, starts a
    // new period and returns true. The first call only starts the period.
    bool count(uint32_t ordinal, const char* name, uint32_t return_address, uint64_t now_ns,
               std::string& report);

private:
    std::unordered_map<uint64_t, uint64_t> calls_;  // ordinal << 32 | return address -> count
    std::unordered_map<uint32_t, const char*> names_;
    uint64_t total_ = 0;
    uint64_t last_report_ns_ = 0;
    bool started_ = false;
};

// The traced arguments: the first min(arg_count, 4) as "%x" joined by ", " (at most 64 characters),
// then ", ..." when the export takes five or more.
std::string trace_arguments(const KArgs& args, uint8_t arg_count);

}  // namespace zr4rt::kernel
