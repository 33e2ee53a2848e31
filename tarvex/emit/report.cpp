/*
 * Finds the calls into kernel imports and estimates how many 32-bit stack words each call pushes,
 * then gathers these with the program counts and check results into a Report and renders that as
 * pretty JSON. kernel_call_sites first finds thunk functions that start with an indirect jump
 * through an import slot. It then walks each function twice: once to learn whether it builds an
 * EBP frame and where each callee-saved register is first written, and once per block to count
 * pushes, follow registers loaded from slots and record each call. build_report calls it once, and
 * serialize_report only reads the finished Report.
 */
#include "emit/report.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace tarvex::emit {

namespace {

// A memory operand naming a kernel import slot by its absolute address.
std::optional<uint32_t> slot_reference(const InstructionDetail& d, const lift::KernelSlotMap& slots) {
    const Operand* memory = d.memory_operand();
    if (!memory) return std::nullopt;
    const MemoryOperand& mem = memory->mem;
    // Only a bare displacement counts; any base or index register would make the address depend on
    // runtime values.
    if (mem.base != Reg::None || mem.index != Reg::None) return std::nullopt;
    // With a segment override other than DS, the displacement would be relative to another segment
    // base, so it is not taken as a slot address.
    if (d.insn.segment_override != Reg::None && d.insn.segment_override != Reg::DS) return std::nullopt;
    // The displacement is cut to 32 bits, the width of guest addresses, and the value returned is
    // the map's entry for that address.
    const uint32_t address = static_cast<uint32_t>(mem.disp);
    auto it = slots.find(address);
    if (it == slots.end()) return std::nullopt;
    return it->second;
}

bool is_reg(const InstructionDetail& d, unsigned i, Reg reg) {
    return i < d.insn.operand_count && d.op(i).kind == OperandKind::Register && d.op(i).reg == reg;
}

bool is_frame_setup(const InstructionDetail& d) {
    // The operand order matters: MOV ESP, EBP, the frame teardown, does not match.
    return d.insn.mnemonic == Mnemonic::Mov && is_reg(d, 0, Reg::EBP) && is_reg(d, 1, Reg::ESP);
}

bool writes_register_operand0(const DecodedInstruction& insn) {
    // CMP, PUSH and TEST only read their first operand; every other mnemonic with a register first
    // operand is treated as writing it.
    return insn.operand_count > 0 && insn.operand_kinds[0] == OperandKind::Register &&
           insn.mnemonic != Mnemonic::Cmp && insn.mnemonic != Mnemonic::Push && insn.mnemonic != Mnemonic::Test;
}

// Pushes of these four registers are left out of the count when they come before the register's
// first write in the function.
bool is_saved_register(Reg r) { return r == Reg::EBX || r == Reg::EBP || r == Reg::ESI || r == Reg::EDI; }

// SUB/ADD ESP, imm: the immediate, when the instruction is one.
std::optional<int32_t> esp_adjust(const InstructionDetail& d, Mnemonic m) {
    if (d.insn.mnemonic != m || !is_reg(d, 0, Reg::ESP) || d.insn.operand_count < 2 ||
        d.op(1).kind != OperandKind::Immediate)
        return std::nullopt;
    return static_cast<int32_t>(d.insn.immediate);
}

// Net stack words moved by one instruction: positive for pushes, negative for pops, and
// PUSHAD/POPAD move all eight general registers.
int64_t push_delta(const InstructionDetail& d) {
    switch (d.insn.form) {
    case Form::Push_r32:
    case Form::Push_rm32:
    case Form::Push_imm32:
    case Form::Push_imm8_32: return 1;
    case Form::Pop_r32:
    case Form::Pop_rm32: return -1;
    default: break;
    }
    switch (d.insn.mnemonic) {
    case Mnemonic::Pushfd: return 1;
    case Mnemonic::Popfd: return -1;
    case Mnemonic::Pushad: return 8;
    case Mnemonic::Popad: return -8;
    default: break;
    }
    // Bytes become words by truncating division: SUB ESP, 0x10 gives 4, ADD ESP, 8 gives -2, and
    // SUB ESP, 6 gives 1.
    if (auto imm = esp_adjust(d, Mnemonic::Sub)) return *imm / 4;
    if (auto imm = esp_adjust(d, Mnemonic::Add)) return -(*imm / 4);
    return 0;
}

}  // namespace

std::vector<KernelCallSite> kernel_call_sites(const Program& program, const lift::KernelSlotMap& slots) {
    std::vector<KernelCallSite> sites;
    // With no slots, no operand can name one, so both passes are skipped.
    if (slots.empty()) return sites;

    // A direct CALL to a thunk's entry is counted as a call to the import that the thunk jumps
    // through.
    std::map<uint32_t, uint32_t> thunks;  // function entry -> ordinal
    for (const auto& [entry, function] : program.functions) {
        auto block = function.blocks.find(entry);
        // A function whose entry block is missing or empty cannot be a thunk.
        if (block == function.blocks.end() || block->second.instructions.empty()) continue;
        const DecodedInstruction& first = block->second.instructions.front();
        if (first.form != Form::Jmp_rm32) continue;
        if (auto ord = slot_reference(detail(first), slots)) thunks.emplace(entry, *ord);
    }

    for (const auto& [entry, function] : program.functions) {
        // Function-wide facts: has_frame is set if MOV EBP, ESP appears in any block, and
        // first_write keeps the lowest address at which each saved register is written, whatever
        // order the blocks come in.
        bool has_frame = false;
        std::map<Reg, uint32_t> first_write;
        for (const auto& [start, block] : function.blocks) {
            for (const DecodedInstruction& insn : block.instructions) {
                const bool mov = insn.mnemonic == Mnemonic::Mov;
                // Only MOVs, for the frame test, and register writes matter in this pass, so other
                // instructions skip decoding their detail.
                if (!mov && !writes_register_operand0(insn)) continue;
                const InstructionDetail d = detail(insn);
                if (is_frame_setup(d)) has_frame = true;
                if (writes_register_operand0(insn) && d.op(0).kind == OperandKind::Register) {
                    const Reg full = full_gpr(d.op(0).reg);
                    if (is_saved_register(full)) {
                        // emplace keeps an entry already there, so a lower address found later has
                        // to replace it explicitly.
                        auto [it, inserted] = first_write.emplace(full, insn.address);
                        if (!inserted && insn.address < it->second) it->second = insn.address;
                    }
                }
            }
        }

        // Counts start at zero in every block, so pushes made in a predecessor block are not
        // attributed to a call in this one.
        for (const auto& [start, block] : function.blocks) {
            int64_t words = 0;
            std::map<Reg, uint32_t> held;  // register -> ordinal of the slot it was loaded from
            bool frame_setup = false;
            for (const DecodedInstruction& insn : block.instructions) {
                const bool is_call = insn.flow == Flow::Call || insn.flow == Flow::IndirectCall;
                // Calls, instructions with operands, PUSHFD and POPFD get a fully decoded detail;
                // the rest get one built from the instruction alone, which is enough for
                // push_delta's form and mnemonic tests.
                const bool needs_detail = is_call || insn.operand_count > 0 || insn.mnemonic == Mnemonic::Pushfd ||
                                          insn.mnemonic == Mnemonic::Popfd;
                const InstructionDetail d = needs_detail ? detail(insn) : InstructionDetail{insn, {}, 0, 0};
                if (insn.form == Form::Call_rel32_32) {
                    auto thunk = thunks.find(insn.target);
                    // The site records the words pushed since the start of the block or since the
                    // previous call.
                    if (thunk != thunks.end()) sites.push_back({thunk->second, insn.address, words});
                } else if (insn.form == Form::Call_rm32) {
                    // CALL reg counts only for a 32-bit register that was loaded from a slot
                    // earlier in this block and not written since.
                    if (d.op(0).kind == OperandKind::Register) {
                        auto it = held.find(full_gpr(d.op(0).reg));
                        if (it != held.end() && reg_class(d.op(0).reg) == RegClass::Gpr32)
                            sites.push_back({it->second, insn.address, words});
                    } else if (auto ord = slot_reference(d, slots)) {
                        sites.push_back({*ord, insn.address, words});
                    }
                }
                // After any call, held registers are forgotten and the count restarts, so each
                // site counts only the pushes made since the previous call.
                if (is_call) {
                    held.clear();
                    words = 0;
                    continue;
                }

                bool excluded = false;
                bool excluded_push_ecx = false;
                // A push of a saved register before its first write is a prologue save, not an
                // argument; so is one with no write anywhere. Example: PUSH ESI at 0x1000 with ESI
                // first written at 0x1004 is excluded.
                if (insn.form == Form::Push_r32 && d.op(0).kind == OperandKind::Register) {
                    const Reg r = d.op(0).reg;
                    if (is_saved_register(r)) {
                        auto it = first_write.find(r);
                        excluded = it == first_write.end() || insn.address < it->second;
                    } else if (r == Reg::ECX && has_frame && frame_setup) {
                        excluded = excluded_push_ecx = true;
                    }
                }
                // In a framed function SUB ESP, imm allocates locals, not argument space.
                if (has_frame && esp_adjust(d, Mnemonic::Sub)) excluded = true;
                if (!excluded) words += push_delta(d);

                if (is_frame_setup(d)) {
                    frame_setup = true;
                } else if (!excluded_push_ecx) {
                    frame_setup = false;
                }

                // MOV r32, [slot] marks the register as holding that import; continue skips the
                // erase below, which would drop the entry just made.
                if (insn.mnemonic == Mnemonic::Mov && insn.operand_count >= 2 &&
                    d.op(0).kind == OperandKind::Register && reg_class(d.op(0).reg) == RegClass::Gpr32 &&
                    d.op(1).kind == OperandKind::Memory) {
                    if (auto ord = slot_reference(d, slots)) {
                        held[d.op(0).reg] = *ord;
                        continue;
                    }
                }
                // Any other register write, partial ones such as AL included, forgets what its
                // full register held.
                if (writes_register_operand0(insn) && d.op(0).kind == OperandKind::Register)
                    held.erase(full_gpr(d.op(0).reg));
            }
        }
    }
    return sites;
}

Report build_report(const Program& program, const lift::KernelSlotMap& slots, const lift::UnimplTally& unimpl,
                    const std::string& xbe_sha1, const CheckResults& hits, const CheckResults& not_covered,
                    const std::vector<AllowPair>& stale, uint64_t shards) {
    Report report;
    // Only the counts and the kernel call sites are computed here; abi_version and tarvex_version
    // keep their defaults from Report.
    const ProgramCounts counts = program_counts(program);
    report.bad_decodes = program.bad_decodes;
    report.blocks = counts.blocks;
    report.hits = hits;
    report.unallowed = not_covered;
    report.functions = counts.functions;
    report.instructions = counts.instructions;
    report.kernel_call_sites = kernel_call_sites(program, slots);
    report.rejected_seeds = program.rejected_seeds;
    report.shards = shards;
    report.stale_allows = stale;
    report.unimpl = unimpl;
    report.xbe_sha1 = xbe_sha1;
    return report;
}

std::string serialize_report(const Report& report) {
    using Json = nlohmann::ordered_json;
    // ordered_json keeps keys in insertion order, so the order of the assignments below is the
    // order of the output.
    Json root = Json::object();
    root["abi_version"] = report.abi_version;
    root["bad_decodes"] = Json::array();
    for (uint32_t a : report.bad_decodes) root["bad_decodes"].push_back(a);
    root["blocks"] = report.blocks;
    Json checks = Json::object();
    // Each check in hits gets its hits and its unallowed addresses; a check missing from unallowed
    // gets an empty array.
    for (const auto& [name, hits] : report.hits) {
        Json check = Json::object();
        check["hits"] = Json::array();
        for (uint32_t a : hits) check["hits"].push_back(a);
        check["unallowed"] = Json::array();
        auto it = report.unallowed.find(name);
        if (it != report.unallowed.end())
            for (uint32_t a : it->second) check["unallowed"].push_back(a);
        checks[name] = std::move(check);
    }
    root["checks"] = std::move(checks);
    root["functions"] = report.functions;
    root["instructions"] = report.instructions;
    root["kernel_call_sites"] = Json::array();
    for (const KernelCallSite& site : report.kernel_call_sites) {
        // "0x%08x" needs 11 bytes with the terminator, so 16 is enough; site 0x12345 becomes
        // "0x00012345".
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", site.site);
        Json entry = Json::object();
        entry["ord"] = site.ord;
        entry["site"] = text;
        entry["pushes"] = site.pushes;
        root["kernel_call_sites"].push_back(std::move(entry));
    }
    root["rejected_seeds"] = report.rejected_seeds;
    root["shards"] = report.shards;
    root["stale_allows"] = Json::array();
    for (const auto& [check, addr] : report.stale_allows) {
        Json entry = Json::object();
        entry["check"] = check;
        entry["addr"] = addr;
        root["stale_allows"].push_back(std::move(entry));
    }
    Json unimpl = Json::object();
    for (const auto& [name, count] : report.unimpl) unimpl[name] = count;
    root["unimpl"] = std::move(unimpl);
    root["xbe_sha1"] = report.xbe_sha1;
    root["tarvex_version"] = report.tarvex_version;
    // dump throws if any string holds invalid UTF-8; the run then ends with status 1.
    try {
        return root.dump(2);
    } catch (const std::exception&) {
        std::fprintf(stderr, "fatal: serialize\n");
        std::exit(1);
    }
}

}  // namespace tarvex::emit
