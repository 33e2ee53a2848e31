// Instruction boundaries of a sizeable compiled corpus agree with objdump's, instruction by
// instruction: every instruction of gcc's output for the guest processor decodes, with the length
// the reference disassembler gives it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "decode/decoder.h"

namespace tarvex {
namespace {

std::vector<uint8_t> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Reference {
    std::vector<uint32_t> offsets;
    std::vector<std::string> lines;
};

// "  1c:\t8b 44 24 04 \tmov 0x4(%esp),%eax" -> offset 0x1c. Lines that continue a long instruction
// carry no text after the bytes and are not new instructions.
Reference read_objdump(const char* path) {
    Reference ref;
    std::ifstream in(path);
    std::string line;
    const std::regex insn(R"(^\s*([0-9a-f]+):\t([0-9a-f ]+)\t(.*)$)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, insn)) {
            ref.offsets.push_back(static_cast<uint32_t>(std::stoul(m[1].str(), nullptr, 16)));
            ref.lines.push_back(line);
        }
    }
    return ref;
}

class DecoderCorpus : public testing::TestWithParam<const char*> {};

TEST_P(DecoderCorpus, LengthsAgreeWithObjdump) {
    const std::string base = std::string(CORPUS_DIR) + "/" + GetParam();
    const std::vector<uint8_t> text = read_file((base + ".bin").c_str());
    const Reference ref = read_objdump((base + ".dis").c_str());
    ASSERT_GT(text.size(), 2000u) << "the corpus did not compile to a sizeable .text";
    ASSERT_GT(ref.offsets.size(), 800u);
    for (const std::string& l : ref.lines) ASSERT_EQ(l.find("(bad)"), std::string::npos) << l;

    std::vector<uint32_t> ours;
    uint32_t at = 0;
    while (at < text.size()) {
        ours.push_back(at);
        auto d = decode_instruction(std::span<const uint8_t>(text).subspan(at), 0x10000 + at);
        ASSERT_TRUE(d.has_value()) << "no instruction at .text+0x" << std::hex << at;
        at += d->length;
    }
    ASSERT_EQ(at, text.size());
    // Report the first disagreement with its objdump line.
    for (size_t i = 0; i < std::min(ours.size(), ref.offsets.size()); ++i) {
        ASSERT_EQ(ours[i], ref.offsets[i]) << "boundary " << i << " after: " << (i ? ref.lines[i - 1] : "");
    }
    EXPECT_EQ(ours.size(), ref.offsets.size());
}

INSTANTIATE_TEST_SUITE_P(Variants, DecoderCorpus, testing::Values("o2", "o3sse", "os"));

}  // namespace
}  // namespace tarvex
