// The guest's exception tables and the lift-time discovery built on them.
//
// The guest compiler's exception handling leaves code that no call or jump reaches: catch handlers,
// unwind actions, structured-exception filters, termination handlers and handler bodies are entered
// only by the exception dispatcher, through tables in the data. The scan reads those tables (trusting
// nothing in them) and names the addresses discovery has to take as function entries; discover_all
// alternates discovery with the scan until no new handler turns up, at most five discovery runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "discover/image_view.h"
#include "discover/program.h"

namespace tarvex {

// What one scan of the exception tables found. Every address is code.
struct EhScanResult {
    // Catch handler addresses of accepted try/catch records.
    std::set<uint32_t> catch_handlers;
    // Other code the dispatcher calls: unwind actions, the handler routines pushed by prolog routines,
    // filter functions and termination handlers.
    std::set<uint32_t> funclets;
    // Handler bodies of scope entries with a filter: execution resumes there after the unwind.
    std::set<uint32_t> seh_continuations;
    // For each function that names a scope table, the handler bodies of that table.
    std::map<uint32_t, std::set<uint32_t>> seh_bodies_by_function;

    bool operator==(const EhScanResult&) const = default;
};

// A prolog routine: a function whose entry block starts with PUSH imm32 (a code address: the frame's
// handler routine) followed by a load of EAX from FS:[0].
struct SehPrologRoutine {
    uint32_t entry = 0;
    uint32_t handler = 0;

    bool operator==(const SehPrologRoutine&) const = default;
};

// Prolog routine entry -> pushed handler address.
using SehPrologMap = std::map<uint32_t, uint32_t>;

// The prolog routine `function` is, if it is one. The view says whether the pushed value is code.
std::optional<SehPrologRoutine> find_seh_frames(const GuestImageView& view, const Function& function);
SehPrologMap build_seh_prolog_map(const GuestImageView& view, const Program& program);

// True when the function stores ESP to FS:[0] anywhere, or has a call site of a prolog routine
// (PUSH imm32 immediately followed by CALL rel32 to an entry of the prolog map).
bool registers_eh_frame(const Function& function, const SehPrologMap& prologs);

// The three address sets of the try/catch records, the prolog routines and the scope tables (named at
// prolog call sites, or pushed right before the frame's handler routine by a function that builds its
// frame itself). Never fails: whatever does not check out is dropped.
EhScanResult scan_eh_scopes(const GuestImageView& view, const Program& program);

// Entries of the functions that register an exception frame, ascending: those of registers_eh_frame,
// and those whose frame the guest compiler's frame helper builds (MOV EAX, handler stub; CALL helper).
std::set<uint32_t> collect_eh_frame_functions(const GuestImageView& view, const Program& program);

// Where execution resumes after the catch handlers of `result` that are functions of `program`: the
// code immediate of a MOV EAX, imm32 that directly precedes the return of one of their blocks.
std::set<uint32_t> merge_eh_results(const GuestImageView& view, const Program& program, const EhScanResult& result);

// Lift-time discovery: discover_to_fixpoint, then the exception scan, repeated with the handlers it
// finds as further entries until a scan finds none (at most five discovery runs). The result has its
// eh_continuations (those of every scan that are still function entries, and all of the last scan's)
// and eh_frame_functions filled (with the catch handlers that run into a continuation, those holding a
// try/catch of their own; eh_catch_continuations names the continuations each of them runs into).
// Never fails.
Program discover_all(const GuestImageView& view, const std::vector<uint32_t>& extra_entries,
                     const std::vector<uint32_t>& hints, const std::vector<uint32_t>& excluded);

}  // namespace tarvex
