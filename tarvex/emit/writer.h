// The output writer: lifts every function of the Program on worker threads and writes the output
// folder (shard files, functions.c, symbols.tsv, report.json, cflags.txt). Nothing is written unless every
// function could be lifted; every file is replaced through a temporary file in the same folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "checks.h"
#include "discover/program.h"
#include "lift/function.h"
#include "zr4/result.h"

namespace tarvex::emit {

struct IoError {
    std::string path;
    std::error_code error;
};
struct ShardSizeZero {};
struct TooManyShards {
    uint64_t needed = 0;
};
struct LiftFailed {
    uint32_t address = 0;
    CheckError error;
};
using EmitError = std::variant<IoError, ShardSizeZero, TooManyShards, LiftFailed>;

std::string emit_error_text(const EmitError& error);

struct StaleAllow {
    std::string check;
    uint32_t address = 0;
};

struct WriteSummary {
    std::vector<StaleAllow> stale_allows;
    uint64_t functions = 0;
    uint64_t shards = 0;
    lift::UnimplTally unimpl;
    std::map<std::string, std::vector<uint32_t>> unallowed;  // only checks with uncovered hits
};

// One worker's output: its functions' results in order, and its tally.
struct WorkerResult {
    std::vector<lift::LiftResult> results;
    lift::UnimplTally tally;
};

// What every worker reads: the program, the driver's context (copied per worker), the entry live-in map.
struct SharedLiftInputs {
    const Program* program = nullptr;
    const lift::LiftContext* context = nullptr;
    const EntryLiveIn* entry_live_in = nullptr;
    const lift::CallSummaries* call_summaries = nullptr;
};

zr4::Result<WriteSummary, EmitError> write_output(const Program& program, lift::LiftContext& context,
                                                  const std::string& out_dir, uint64_t shard_size);

zr4::Result<std::monostate, EmitError> write_via_temp(const std::string& target, const std::string& bytes);
bool is_generated_file_name(const std::string& name);

// Workers and chunks: W = min(P, max(1, ceil(n / 64))), chunks of max(1, ceil(n / W)) functions.
size_t lift_chunk_size(size_t functions, size_t processors);
size_t available_processors();
WorkerResult lift_job(const std::vector<const Function*>& chunk, const SharedLiftInputs& inputs);
std::vector<WorkerResult> spawn_lift_workers(const std::vector<const Function*>& functions, size_t chunk_size,
                                             const SharedLiftInputs& inputs);

}  // namespace tarvex::emit
