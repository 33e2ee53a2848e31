// The text of the generated files besides the report: the shard files holding the lifted functions,
// functions.c with the game library's tables, symbols.tsv and cflags.txt.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "discover/program.h"
#include "profile.h"

namespace tarvex::emit {

inline constexpr size_t kMaxShards = 9999;

// "shard_NNNN.c"
std::string shard_file_name(size_t index);
// "void f_XXXXXXXX(GuestContext *ctx);"
std::string prototype_line(uint32_t address);

// Direct CALL rel32 targets and tail-jump targets of the function, ascending.
std::set<uint32_t> shard_prototype_addresses(const Function& function);
// The prototype lines of the set: addresses of functions of the program other than the function itself.
std::vector<std::string> write_prototypes(const std::set<uint32_t>& addresses, const Function& function,
                                          const Program& program);
std::vector<std::string> write_shard_prototypes(const Function& function, const Program& program);

// The shard's functions (ascending) with their texts, same order.
std::string shard_text(const std::vector<const Function*>& functions, const std::vector<const std::string*>& texts,
                       const Program& program);
std::string functions_c_text(const std::vector<uint32_t>& functions, const std::set<uint32_t>& continuations);
std::string symbols_text(const std::vector<uint32_t>& functions, const Profile& profile);
std::string join_lines(const std::vector<std::string>& lines);

// The seven compiler flags the generated C is written for.
const std::vector<std::string>& generated_cflags();

}  // namespace tarvex::emit
