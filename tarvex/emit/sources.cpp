/*
 * Builds the text of the generated files other than the report: shard files with lifted function
 * texts under prototypes for the functions they reach, functions.c with the address-to-function
 * table and the exception-handling continuations, symbols.tsv and the flag list. Prototypes come
 * from each function's direct calls and tail jumps, kept only when they name a function entry of
 * the program.
 */
#include "emit/sources.h"

#include <cstdio>

#include "lift/function.h"

namespace tarvex::emit {

std::string shard_file_name(size_t index) {
    char name[32];
    // Four zero-padded digits, so index 7 gives shard_0007.c; kMaxShards keeps every index within
    // four digits, the only form is_generated_file_name accepts.
    std::snprintf(name, sizeof name, "shard_%04zu.c", index);
    return name;
}

std::string prototype_line(uint32_t address) { return "void " + lift::function_name(address) + "(GuestContext *ctx);"; }

std::set<uint32_t> shard_prototype_addresses(const Function& function) {
    std::set<uint32_t> addresses;
    for (const auto& [start, block] : function.blocks) {
        for (const DecodedInstruction& insn : block.instructions)
            if (insn.form == Form::Call_rel32_32) addresses.insert(insn.target);
        // A tail jump also enters another function's definition, so its target needs a declaration
        // too.
        if (block.end.kind == BlockEnd::Kind::TailJump) addresses.insert(block.end.target);
    }
    return addresses;
}

std::vector<std::string> write_prototypes(const std::set<uint32_t>& addresses, const Function& function,
                                          const Program& program) {
    std::vector<std::string> lines;
    for (uint32_t address : addresses)
        if (address != function.entry && program.functions.count(address)) lines.push_back(prototype_line(address));
    return lines;
}

std::vector<std::string> write_shard_prototypes(const Function& function, const Program& program) {
    return write_prototypes(shard_prototype_addresses(function), function, program);
}

std::string shard_text(const std::vector<const Function*>& functions, const std::vector<const std::string*>& texts,
                       const Program& program) {
    std::set<std::string> prototypes;
    // The set drops prototypes that several functions of the shard share and orders the rest by
    // their text.
    for (const Function* function : functions)
        for (std::string& line : write_shard_prototypes(*function, program)) prototypes.insert(std::move(line));
    std::string text = "#include <zr4rt/guest.h>\n\n";
    for (const std::string& line : prototypes) text += line + "\n";
    // Only texts is written here, while functions only supplies prototypes, so both vectors must
    // list the same functions.
    for (const std::string* function_text : texts) {
        text += '\n';
        text += *function_text;
    }
    return text;
}

std::string functions_c_text(const std::vector<uint32_t>& functions, const std::set<uint32_t>& continuations) {
    std::string text = "#include <zr4rt/guest.h>\n\n";
    for (uint32_t address : functions) text += prototype_line(address) + "\n";
    text += "\nconst ZR4FuncEntry zr4_func_table[] = {\n";
    for (uint32_t address : functions)
        text += "  {0x" + lift::hex8(address) + "u, " + lift::function_name(address) + "},\n";
    text += "};\n";
    text += "const uint32_t zr4_func_count = " + std::to_string(functions.size()) + ";\n\n";
    text += "const uint32_t zr4_eh_continuations[] = {";
    // C does not allow an empty array initializer, so an empty set writes a single 0 while the
    // count stays 0.
    if (continuations.empty()) {
        text += "0";
    } else {
        bool first = true;
        for (uint32_t address : continuations) {
            if (!first) text += ", ";
            first = false;
            text += "0x" + lift::hex8(address) + "u";
        }
    }
    text += "};\n";
    text += "const uint32_t zr4_eh_continuation_count = " + std::to_string(continuations.size()) + ";\n";
    // ZR4RT_ABI_VERSION is expanded when the generated file is compiled, so the value is that of
    // the header it was built against.
    text += "const uint32_t zr4_game_abi_version = ZR4RT_ABI_VERSION;\n";
    return text;
}

std::string symbols_text(const std::vector<uint32_t>& functions, const Profile& profile) {
    std::string text;
    for (uint32_t address : functions) {
        auto it = profile.functions.find(address);
        // The profile's name is used when it has one; otherwise the generated function name.
        text += "0x" + lift::hex8(address) + "\t" +
                (it != profile.functions.end() ? it->second.name : lift::function_name(address)) + "\n";
    }
    return text;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// -fvisibility=protected: a call from one generated function to another binds inside the game library
// (a direct call, no trip through the PLT), while the functions stay visible by name to crash reports.
const std::vector<std::string>& generated_cflags() {
    // -fwrapv makes signed overflow wrap, and -fno-strict-aliasing lets the same memory be read
    // through different types.
    static const std::vector<std::string> flags = {"-std=c11",   "-O2",     "-fPIC",        "-fno-strict-aliasing",
                                                   "-fwrapv", "-ffp-model=strict", "-mno-red-zone",
                                                   "-fvisibility=protected"};
    return flags;
}

}  // namespace tarvex::emit
