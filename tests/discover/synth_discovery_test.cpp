// Discovery over the synthetic game, checked against its ground truth: every function the game
// reaches by its entry, a call, a run of code pointers, a lone pointer named as an extra entry or an
// immediate is found; nothing else becomes a function; every switch table among the code becomes a
// jump table of its function; and nothing fails to decode.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "discover/driver.h"
#include "zr4/xbe.h"

namespace tarvex {
namespace {

struct Symbol {
    uint32_t address = 0;
    uint32_t size = 0;
    std::string kind, section, name;
    std::set<std::string> refs;
};

std::vector<Symbol> read_symbols(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // header
    std::vector<Symbol> out;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
        if (f.size() != 7) continue;
        Symbol s;
        s.address = static_cast<uint32_t>(std::stoul(f[0], nullptr, 16));
        s.size = static_cast<uint32_t>(std::stoul(f[1]));
        s.kind = f[2];
        s.section = f[4];
        s.name = f[5];
        std::stringstream rs(f[6]);
        for (std::string r; std::getline(rs, r, ',');)
            if (r != "-") s.refs.insert(r);
        out.push_back(s);
    }
    return out;
}

class SynthDiscovery : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::ifstream in(SYNTH_XBE, std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        auto parsed = zr4::parse_xbe(bytes);
        ASSERT_TRUE(parsed.ok());
        xbe = new zr4::Xbe(std::move(parsed.value()));
        std::ifstream m(SYNTH_MANIFEST);
        const nlohmann::json manifest = nlohmann::json::parse(m);
        Profile profile;
        profile.code_sections = manifest["code_sections"].get<std::vector<std::string>>();
        profile.extra_entries = manifest["extra_entries"].get<std::vector<uint32_t>>();
        view = new GuestImageView(build_image_view(*xbe, profile));
        program = new Program(discover_to_fixpoint(*view, profile.extra_entries, {}, {}));
        symbols = new std::vector<Symbol>(read_symbols(SYNTH_SYMBOLS));
    }
    static void TearDownTestSuite() {
        delete program;
        delete view;
        delete xbe;
        delete symbols;
    }

    static zr4::Xbe* xbe;
    static GuestImageView* view;
    static Program* program;
    static std::vector<Symbol>* symbols;
};
zr4::Xbe* SynthDiscovery::xbe;
GuestImageView* SynthDiscovery::view;
Program* SynthDiscovery::program;
std::vector<Symbol>* SynthDiscovery::symbols;

TEST_F(SynthDiscovery, FindsEveryFunctionTheGameReachesAndNothingElse) {
    ASSERT_NE(program, nullptr);
    EXPECT_TRUE(program->bad_decodes.empty());
    std::set<uint32_t> functions;
    for (const Symbol& s : *symbols) {
        if (s.kind != "function") continue;
        functions.insert(s.address);
        for (const char* how : {"entry", "call", "pointer_run", "pointer", "immediate"}) {
            if (s.refs.count(how)) {
                EXPECT_EQ(program->functions.count(s.address), 1u) << s.name << " reached by " << how;
                break;
            }
        }
    }
    for (const auto& [entry, fn] : program->functions)
        EXPECT_EQ(functions.count(entry), 1u) << "0x" << std::hex << entry << " is no function of the game";
}

TEST_F(SynthDiscovery, SwitchTablesAmongTheCodeBecomeJumpTables) {
    ASSERT_NE(program, nullptr);
    std::map<std::string, uint32_t> address_of;
    for (const Symbol& s : *symbols) address_of[s.name] = s.address;
    unsigned tables = 0;
    for (const Symbol& s : *symbols) {
        if (s.kind != "jumptable") continue;
        ++tables;
        const std::string owner = s.name.substr(0, s.name.find(".jumptable."));
        ASSERT_EQ(address_of.count(owner), 1u) << s.name;
        // The owner may be reached only by jumps, as blocks of other functions; look in all of them.
        bool found = false;
        for (const auto& [entry, fn] : program->functions) {
            for (const auto& [start, block] : fn.blocks) {
                if (block.end.kind == BlockEnd::Kind::JumpTable && block.end.target == s.address) {
                    found = true;
                    EXPECT_EQ(block.end.targets.size(), s.size / 4) << s.name;
                }
            }
            // No function starts inside a table.
            EXPECT_FALSE(entry >= s.address && entry < s.address + s.size) << s.name;
        }
        EXPECT_TRUE(found) << s.name << " was not recognised";
    }
    EXPECT_GT(tables, 0u);
}

}  // namespace
}  // namespace tarvex
