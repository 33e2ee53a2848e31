// The synthetic game as later tests see it: its XBE (through the product's reader), the symbol table,
// the manifest and the profile must describe one and the same program, and the program must hold what
// it is made for (switch tables inside .text, code pointers in data, libgcc's 64-bit helpers, ...).
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "profile.h"
#include "zr4/xbe.h"

namespace {

// A file that will not open records a non-fatal failure and gives an empty vector, so the caller's
// own checks fail afterwards.
std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives 40 lowercase hex characters, the form compared with the manifest's xbe_sha1 and used as
// the profile's file name.
std::string sha1_hex(const std::vector<uint8_t>& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(bytes.data(), bytes.size(), digest);
    std::string out;
    char buf[3];
    for (unsigned char c : digest) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// One row of the symbol table. refs holds the ways the symbol is reached, with the names the tests
// below look for: entry, call, jump, pointer, pointer_run and immediate.
struct Symbol {
    uint32_t address = 0;
    uint32_t size = 0;
    std::string kind, binding, section, name;
    std::set<std::string> refs;
};

// Rows are tab-separated under a fixed header, with the address in hex and the size in decimal.
// refs is a comma list, or "-" when there are none. A row without exactly seven fields is reported
// and skipped.
std::vector<Symbol> read_symbols(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "address\tsize\tkind\tbinding\tsection\tname\trefs");
    std::vector<Symbol> out;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
        if (f.size() != 7) {
            ADD_FAILURE() << "bad row: " << line;
            continue;
        }
        Symbol s;
        s.address = uint32_t(std::stoul(f[0], nullptr, 16));
        s.size = uint32_t(std::stoul(f[1]));
        s.kind = f[2];
        s.binding = f[3];
        s.section = f[4];
        s.name = f[5];
        if (f[6] != "-") {
            std::stringstream rs(f[6]);
            for (std::string r; std::getline(rs, r, ',');) s.refs.insert(r);
        }
        out.push_back(s);
    }
    return out;
}

class SynthGame : public ::testing::Test {
protected:
    // Loads the XBE, symbols and manifest once into static heap objects that every test shares. A
    // parse failure makes ASSERT_TRUE return early, before the symbols and manifest are read.
    static void SetUpTestSuite() {
        xbe_bytes = new std::vector<uint8_t>(slurp(SYNTH_XBE));
        auto parsed = zr4::parse_xbe(*xbe_bytes);
        ASSERT_TRUE(parsed.ok()) << zr4::xbe_error_text(parsed.error());
        xbe = new zr4::Xbe(std::move(parsed.value()));
        symbols = new std::vector<Symbol>(read_symbols(SYNTH_SYMBOLS));
        std::ifstream in(SYNTH_MANIFEST);
        manifest = new nlohmann::json(nlohmann::json::parse(in));
    }
    static void TearDownTestSuite() {
        delete xbe_bytes;
        delete xbe;
        delete symbols;
        delete manifest;
    }

    // Linear search that returns the first symbol with that name, or null when there is none.
    static const Symbol* find(const std::string& name) {
        for (const auto& s : *symbols)
            if (s.name == name) return &s;
        return nullptr;
    }
    static const zr4::XbeSection& text_section() {
        for (const auto& s : xbe->sections)
            if (s.name == ".text") return s;
        throw std::runtime_error("no .text in the XBE");
    }
    // address is a virtual address; the image is laid out from xbe->base, so the offset is address
    // minus base. The word is read in host byte order.
    static uint32_t word_at(uint32_t address) {
        uint32_t v = 0;
        std::memcpy(&v, xbe->image.data() + (address - xbe->base), 4);
        return v;
    }

    static std::vector<uint8_t>* xbe_bytes;
    static zr4::Xbe* xbe;
    static std::vector<Symbol>* symbols;
    static nlohmann::json* manifest;
};
std::vector<uint8_t>* SynthGame::xbe_bytes;
zr4::Xbe* SynthGame::xbe;
std::vector<Symbol>* SynthGame::symbols;
nlohmann::json* SynthGame::manifest;

// The profiles folder must hold exactly one .toml file, named by the SHA-1 of the XBE, so a
// profile for an older build counts as a failure.
TEST_F(SynthGame, ProfileIsNamedByTheXbeDigestAndLoadsAsTheRecompilerReadsIt) {
    const std::string digest = sha1_hex(*xbe_bytes);
    EXPECT_EQ((*manifest)["xbe_sha1"], digest);
    std::vector<std::string> tomls;
    for (const auto& e : std::filesystem::directory_iterator(SYNTH_PROFILES_DIR))
        if (e.path().extension() == ".toml") tomls.push_back(e.path().filename().string());
    ASSERT_EQ(tomls, std::vector<std::string>{digest + ".toml"}) << "stale or missing profiles";

    // The outer result says whether loading worked; the inner optional says whether a profile for
    // this digest exists.
    auto loaded = tarvex::load_profile(digest, SYNTH_PROFILES_DIR);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    ASSERT_TRUE(loaded.value().has_value());
    const tarvex::Profile& p = *loaded.value();
    EXPECT_EQ(p.name, "zr4 synth");
    EXPECT_EQ(p.code_sections, std::vector<std::string>{".text"});
    EXPECT_EQ(p.extra_entries, (*manifest)["extra_entries"].get<std::vector<uint32_t>>());
    // The extra entries are the functions that a lone data word names and nothing discovery follows.
    EXPECT_FALSE(p.extra_entries.empty());
    // Collected in symbol-table order and compared in order, so the profile must list the same
    // addresses in the same sequence.
    std::vector<uint32_t> lone_only;
    for (const auto& s : *symbols)
        if (s.kind == "function" && s.refs.count("pointer") && !s.refs.count("entry") && !s.refs.count("call") &&
            !s.refs.count("pointer_run") && !s.refs.count("immediate"))
            lone_only.push_back(s.address);
    EXPECT_EQ(p.extra_entries, lone_only);
}

TEST_F(SynthGame, EntryTestsAndDebugOutputNameTheXbesCode) {
    const Symbol* entry = find("guest_entry");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(xbe->entry, entry->address);
    EXPECT_EQ((*manifest)["entry_point"], entry->address);
    EXPECT_TRUE(entry->refs.count("entry"));

    const auto& tests = (*manifest)["tests"];
    const auto& output = (*manifest)["debug_output"];
    // The output has one line per test, in test order, plus a closing "synth: done".
    ASSERT_GE(tests.size(), 8u);
    ASSERT_EQ(output.size(), tests.size() + 1);
    EXPECT_EQ(output.back(), "synth: done");
    std::set<uint32_t> results;
    for (size_t i = 0; i < tests.size(); ++i) {
        const auto& t = tests[i];
        const std::string name = t["function"];
        const Symbol* s = find(name);
        ASSERT_NE(s, nullptr) << name;
        EXPECT_EQ(t["address"], s->address) << name;
        EXPECT_EQ(s->kind, "function");
        EXPECT_TRUE(s->refs.count("call")) << name << " is called by guest_entry";
        const auto args = t["args"].get<std::vector<uint32_t>>();
        ASSERT_EQ(args.size(), 3u);
        const uint32_t result = t["result"];
        // For example, synth_f0001 with args 1, 2, 3 and result 6 must print "synth_f0001
        // a=0x00000001 b=0x00000002 d=0x00000003 -> 0x00000006".
        char line[160];
        std::snprintf(line, sizeof line, "%s a=0x%08x b=0x%08x d=0x%08x -> 0x%08x", name.c_str(), args[0],
                      args[1], args[2], result);
        EXPECT_EQ(output[i], line);
        results.insert(result);
    }
    // Results that do not depend on the arguments would prove nothing about the lifted code.
    EXPECT_GT(results.size(), tests.size() / 2);
}

// The same guest_entry, run on this machine as a child process, prints exactly the manifest's lines.
TEST_F(SynthGame, GuestEntryPrintsTheManifestsLines) {
    // Runs the host build of guest_entry through the shell. fgets keeps at most 255 characters per
    // call, so a longer line would be split into two entries.
    FILE* child = popen(SYNTH_HOST_GUEST_ENTRY, "r");
    ASSERT_NE(child, nullptr);
    std::vector<std::string> lines;
    char buf[256];
    while (std::fgets(buf, sizeof buf, child)) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    // pclose returns a wait status, and 0 means the child exited normally with status 0.
    EXPECT_EQ(pclose(child), 0);
    EXPECT_EQ(lines, (*manifest)["debug_output"].get<std::vector<std::string>>());
}

// Each symbol must fit inside the XBE section named in its row; a name with no such section leaves
// inside false. Sums are 64-bit so a range ending at the top of memory does not wrap. Among sized
// .text symbols, one may end exactly where the next begins.
TEST_F(SynthGame, SymbolsLieInTheXbesSectionsWithoutOverlap) {
    const auto& text = text_section();
    std::vector<const Symbol*> in_text;
    for (const auto& s : *symbols) {
        bool inside = false;
        for (const auto& sec : xbe->sections)
            if (sec.name == s.section)
                inside = s.address >= sec.virtual_address &&
                         uint64_t(s.address) + s.size <= uint64_t(sec.virtual_address) + sec.virtual_size;
        EXPECT_TRUE(inside) << s.name << " outside " << s.section;
        if (s.section == ".text" && s.size) in_text.push_back(&s);
    }
    std::sort(in_text.begin(), in_text.end(), [](auto* a, auto* b) { return a->address < b->address; });
    for (size_t i = 1; i < in_text.size(); ++i)
        EXPECT_LE(in_text[i - 1]->address + in_text[i - 1]->size, in_text[i]->address)
            << in_text[i - 1]->name << " overlaps " << in_text[i]->name;
    EXPECT_GE(text.virtual_size, 0x10000u);
}

TEST_F(SynthGame, EveryGeneratedFunctionIsThereAndReferenced) {
    // Names run from synth_f0000 upward with four zero-padded digits; for example, i = 7 looks up
    // synth_f0007.
    const unsigned count = (*manifest)["generated_functions"];
    for (unsigned i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "synth_f%04u", i);
        const Symbol* s = find(name);
        ASSERT_NE(s, nullptr) << name;
        EXPECT_EQ(s->kind, "function");
        EXPECT_GT(s->size, 0u) << name;
        EXPECT_FALSE(s->refs.empty()) << name << " is reached by nothing";
    }
    // Each way of reaching a function is present.
    std::map<std::string, unsigned> by_ref;
    for (const auto& s : *symbols)
        for (const auto& r : s.refs) ++by_ref[r];
    for (const char* r : {"entry", "call", "jump", "pointer_run", "pointer", "immediate"})
        EXPECT_GT(by_ref[r], 0u) << "no function reached by " << r;
    // 64-bit division and remainder go through libgcc's helpers.
    for (const char* helper : {"__udivdi3", "__umoddi3", "__divdi3", "__moddi3"}) {
        const Symbol* s = find(helper);
        ASSERT_NE(s, nullptr) << helper;
        EXPECT_TRUE(s->refs.count("call")) << helper;
    }
}

// Every switch table sits in .text right after its function's code (a two-level switch's byte table
// right after its jump table), the jump tables hold addresses inside that function, the byte tables
// name only entries of their jump table, and at least one int3 follows the last table; every function
// starts after int3 padding or right where the code before it ends (a return or jump, never a table).
TEST_F(SynthGame, JumpTablesLieAmongTheCodeAndPointIntoTheirFunction) {
    const auto& text = text_section();
    auto is_table = [](const Symbol& s) { return s.kind == "jumptable" || s.kind == "indextable"; };
    unsigned jump_tables = 0, index_tables = 0;
    // Symbols are in address order: a function's tables follow its code and each other.
    const Symbol* previous = nullptr;
    // previous is the last symbol seen, so for a table it is either its function or an earlier
    // table of that function.
    for (size_t i = 0; i < symbols->size(); ++i) {
        const Symbol& s = (*symbols)[i];
        if (!is_table(s)) {
            previous = &s;
            continue;
        }
        EXPECT_EQ(s.section, ".text");
        const std::string suffix = s.kind == "jumptable" ? ".jumptable." : ".indextable.";
        // The owner is the table name up to its suffix; for example, "synth_f0003.jumptable.0"
        // belongs to "synth_f0003".
        const Symbol* owner = find(s.name.substr(0, s.name.find(suffix)));
        ASSERT_NE(owner, nullptr) << s.name;
        ASSERT_NE(previous, nullptr);
        EXPECT_TRUE(previous == owner || previous->name.rfind(owner->name + ".", 0) == 0)
            << s.name << " follows " << previous->name;
        EXPECT_LE(previous->address + previous->size, s.address);
        // A gap under 4 bytes allows alignment padding: a function ending at 0x1023 with its table
        // at 0x1024 passes. The line above ensures the unsigned difference does not wrap.
        EXPECT_LT(s.address - (previous->address + previous->size), 4u) << s.name << " is not at its function's end";
        if (s.kind == "jumptable") {
            ++jump_tables;
            ASSERT_EQ(s.size % 4, 0u) << s.name;
            // At least three 4-byte entries are required.
            ASSERT_GE(s.size, 12u) << s.name;
            for (uint32_t a = s.address; a < s.address + s.size; a += 4) {
                const uint32_t target = word_at(a);
                // Strict bounds: no entry may point at the function's first byte or past its end.
                EXPECT_TRUE(target > owner->address && target < owner->address + owner->size)
                    << s.name << " entry " << std::hex << target;
            }
        } else {
            ++index_tables;
            const Symbol* jumps = find(owner->name + ".jumptable.0");
            ASSERT_NE(jumps, nullptr) << s.name;
            std::set<uint8_t> used;
            for (uint32_t a = s.address; a < s.address + s.size; ++a) used.insert(xbe->image.at(a - xbe->base));
            // Every case is reachable, none beyond the jump table.
            EXPECT_EQ(used.size(), jumps->size / 4) << s.name;
            EXPECT_LT(*used.rbegin(), jumps->size / 4) << s.name;
        }
        // Only the last table in a run of tables must be followed by an int3 (0xCC) byte.
        const bool last = i + 1 == symbols->size() || !is_table((*symbols)[i + 1]);
        if (last) EXPECT_EQ(xbe->image.at(s.address + s.size - xbe->base), 0xCC) << "no int3 after " << s.name;
        previous = &s;
    }
    EXPECT_GT(jump_tables, 0u);
    EXPECT_GT(index_tables, 0u);

    std::vector<const Symbol*> code;
    for (const auto& s : *symbols)
        if (s.section == ".text" && s.size) code.push_back(&s);
    std::sort(code.begin(), code.end(), [](auto* a, auto* b) { return a->address < b->address; });
    unsigned packed = 0, padded = 0;
    for (size_t i = 1; i < code.size(); ++i) {
        const Symbol& f = *code[i];
        // Only functions named synth_ are checked, but the symbol before one may be any sized
        // .text symbol.
        if (f.kind != "function" || f.name.rfind("synth_", 0) != 0) continue;
        const Symbol& before = *code[i - 1];
        // Both layouts must occur: a function right after the code before it, and one after a run
        // of 0xCC padding.
        if (before.address + before.size == f.address) {
            EXPECT_FALSE(is_table(before)) << f.name << " follows a table directly";
            ++packed;
        } else {
            for (uint32_t a = before.address + before.size; a < f.address; ++a)
                EXPECT_EQ(xbe->image.at(a - xbe->base), 0xCC) << "padding before " << f.name;
            ++padded;
        }
    }
    EXPECT_GT(packed, 0u);
    EXPECT_GT(padded, 0u);
    EXPECT_GE(text.virtual_address, xbe->base);
}

// Recursion survives compilation: some generated functions still call their own entry.
TEST_F(SynthGame, SomeFunctionsCallThemselves) {
    unsigned recursive = 0;
    for (const auto& s : *symbols) {
        if (s.kind != "function" || s.name.rfind("synth_f", 0) != 0) continue;
        // Reads every byte offset of the function as a possible 0xE8 call rel32, not only
        // instruction starts. The target is the address after the 5-byte call plus the
        // displacement, wrapping at 32 bits: a call at 0x11020 with displacement 0xFFFFFFE0 gives
        // 0x11025 - 0x20 = 0x11005.
        for (uint32_t a = s.address; a + 5 <= s.address + s.size; ++a) {
            if (xbe->image.at(a - xbe->base) != 0xE8) continue;
            const uint32_t target = a + 5 + word_at(a + 1);
            if (target == s.address) {
                ++recursive;
                break;
            }
        }
    }
    EXPECT_GT(recursive, 0u);
}

}  // namespace
