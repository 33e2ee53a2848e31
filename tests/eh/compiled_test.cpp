// The scan over exception tables that a compiler made: C++ try/catch compiled for the console's
// 32-bit exception-handling ABI, linked at the XBE base and moved into an XBE. The compiler's own
// symbol names say which code is a catch funclet ("?catch$...") or an unwind funclet ("?dtor$...").
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "discover/driver.h"
#include "discover/image_view.h"
#include "eh/eh_scan.h"
#include "zr4/xbe.h"

namespace tarvex {
namespace {

#ifdef EH_COMPILED_XBE

std::vector<uint8_t> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// llvm-nm lines: address, kind, name (names may hold any printable character but spaces).
std::map<std::string, uint32_t> read_symbols(const char* path) {
    std::map<std::string, uint32_t> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string addr, kind, name;
        if (fields >> addr >> kind >> name) out[name] = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
    }
    return out;
}

std::set<uint32_t> with_prefix(const std::map<std::string, uint32_t>& symbols, const std::string& prefix) {
    std::set<uint32_t> out;
    for (const auto& [name, addr] : symbols)
        if (name.compare(0, prefix.size(), prefix) == 0) out.insert(addr);
    return out;
}

TEST(EhCompiled, CompilerTablesNameEveryFunclet) {
    const std::vector<uint8_t> bytes = read_file(EH_COMPILED_XBE);
    auto xbe = zr4::parse_xbe(bytes);
    ASSERT_TRUE(xbe) << zr4::xbe_error_text(xbe.error());
    Profile profile;
    profile.code_sections = {".text"};
    const GuestImageView view = build_image_view(*xbe, profile);

    const auto symbols = read_symbols(EH_COMPILED_SYMS);
    const std::set<uint32_t> catches = with_prefix(symbols, "?catch$");
    const std::set<uint32_t> unwinds = with_prefix(symbols, "?dtor$");
    const std::set<uint32_t> stubs = with_prefix(symbols, "___ehhandler$");
    ASSERT_EQ(catches.size(), 4u);   // two_catches: 2, nested: 2
    ASSERT_EQ(unwinds.size(), 4u);   // two_catches: 1, nested: 2, only_unwind: 1
    ASSERT_EQ(stubs.size(), 3u);

    const Program first = discover_to_fixpoint(view, {}, {}, {});
    const Program all = discover_all(view, {}, {}, {});
    // The handler stubs are found by discovery itself (their addresses are stored by the functions'
    // prologs); the funclets only through the tables behind the stubs.
    for (uint32_t s : stubs) EXPECT_EQ(first.functions.count(s), 1u) << std::hex << s;
    for (const std::set<uint32_t>* set : {&catches, &unwinds})
        for (uint32_t a : *set) {
            EXPECT_EQ(first.functions.count(a), 0u) << std::hex << a;
            EXPECT_EQ(all.functions.count(a), 1u) << std::hex << a;
        }

    const EhScanResult scan = scan_eh_scopes(view, all);
    EXPECT_EQ(scan.catch_handlers, catches);
    EXPECT_EQ(scan.funclets, unwinds);
    EXPECT_TRUE(scan.seh_continuations.empty());

    // This compiler's catch funclets restore their frame between loading the continuation into EAX
    // and returning, and its functions link their frames through a register other than ESP: neither
    // is the guest compiler's form, so there are no continuations and no frame functions.
    EXPECT_TRUE(all.eh_continuations.empty());
    EXPECT_TRUE(all.eh_frame_functions.empty());
}

#else

TEST(EhCompiled, CompilerTablesNameEveryFunclet) { GTEST_SKIP() << "no clang/lld-link/llvm-nm at configure time"; }

#endif

}  // namespace
}  // namespace tarvex
