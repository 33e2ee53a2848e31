// report.json: what a lift produced, for the people who keep the game's profile and for tools. Nothing
// in the system reads it back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "checks.h"
#include "discover/program.h"
#include "lift/function.h"

namespace tarvex::emit {

struct KernelCallSite {
    uint32_t ord = 0;
    uint32_t site = 0;
    int64_t pushes = 0;  // estimated 32-bit words pushed for the call in its block
};

struct Report {
    uint32_t abi_version = 6;  // the guest header's ZR4RT_ABI_VERSION that the written code is made for
    std::vector<uint32_t> bad_decodes;
    uint64_t blocks = 0;
    CheckResults hits;       // after the continuation filter
    CheckResults unallowed;  // the hits no allow entry covers (every check name present)
    uint64_t functions = 0;
    uint64_t instructions = 0;
    std::vector<KernelCallSite> kernel_call_sites;
    uint64_t rejected_seeds = 0;
    uint64_t shards = 0;
    std::vector<AllowPair> stale_allows;
    lift::UnimplTally unimpl;
    std::string xbe_sha1;
    std::string tarvex_version = "0.1.0";
};

std::vector<KernelCallSite> kernel_call_sites(const Program& program, const lift::KernelSlotMap& slots);

Report build_report(const Program& program, const lift::KernelSlotMap& slots, const lift::UnimplTally& unimpl,
                    const std::string& xbe_sha1, const CheckResults& hits, const CheckResults& not_covered,
                    const std::vector<AllowPair>& stale, uint64_t shards);

// Pretty JSON, two-space indentation, no final newline.
std::string serialize_report(const Report& report);

}  // namespace tarvex::emit
