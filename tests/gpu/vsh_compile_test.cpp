// Compile-all: every translated program must compile with the runtime's options and pass the SPIR-V
// validator; translating twice gives the same bytes. Failing cases leave their source and words in the
// test's output folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "vsh_programs.hpp"
#include "zr4rt/gpu_vsh.hpp"
#include "zr4test/shader/compile.hpp"

using zr4test::vsh::Instruction;
using zr4test::vsh::store;
namespace sh = zr4test::shader;

namespace {

struct Program {
    std::string name;
    std::vector<uint32_t> words;
    uint32_t start = 0;
};

void expect_compiles(const Program& p) {
    std::string text, again;
    uint64_t hash = 0, hash_again = 1;
    zr4rt::gpu::translate_vertex_program(text, p.words.data(), p.start, &hash);
    zr4rt::gpu::translate_vertex_program(again, p.words.data(), p.start, &hash_again);
    ASSERT_FALSE(text.empty()) << p.name;
    EXPECT_EQ(text, again) << p.name;
    EXPECT_EQ(hash, hash_again) << p.name;
    const sh::Compiled c = sh::compile_checked(text, sh::Stage::vertex, p.name, p.words);
    EXPECT_TRUE(c.ok) << p.name << ": " << c.error;
}

// Programs of the shapes that decide where results go.
std::vector<Program> edge_programs() {
    std::vector<Program> list;
    std::vector<uint32_t> zero_mov(544, 0);
    zero_mov[1] = 0x00200000;
    zero_mov[3] = 0x0F500001;
    list.push_back({"vsh_zero_mov", zero_mov});

    Instruction mad;
    mad.mac = 4;
    mad.ilu = 4;
    mad.a = {0, 0x1B, 2, 1};
    mad.b = {1, 0x1B, 0, 2};
    mad.c = {0, 0xE4, 0, 3};
    mad.relative = 1;
    mad.constant = 250;
    mad.mac_mask = 0xF;
    mad.temporary = 9;
    mad.ilu_mask = 0x8;
    mad.out_mask = 0x3;
    mad.out_index = 0;
    list.push_back({"vsh_mad_rsq", store({mad})});
    Instruction rsq = mad;
    rsq.mac = 0;
    rsq.out_ilu = 1;
    list.push_back({"vsh_rsq_alone", store({rsq})});
    Instruction arl;
    arl.mac = 13;
    arl.ilu = 6;
    arl.a = {0, 0, 0, 2};
    arl.mac_mask = 0xF;
    arl.ilu_mask = 0xF;
    arl.out_mask = 0xF;
    arl.out_ilu = 1;
    arl.out_index = 5;
    Instruction relative;
    relative.mac = 7;
    relative.a = {0, 0x1B, 0, 3};
    relative.b = {0, 0x1B, 0, 3};
    relative.constant = 190;
    relative.relative = 1;
    relative.out_mask = 0xF;
    list.push_back({"vsh_arl_relative", store({arl, relative})});
    std::vector<uint32_t> last_slot(544, 0);
    Instruction mov;
    mov.mac = 1;
    mov.a = {0, 0x1B, 12, 1};
    mov.out_mask = 0xF;
    mov.end = 1;
    mov.encode(&last_slot[4 * 135]);
    list.push_back({"vsh_end_in_135", last_slot, 133});
    list.push_back({"vsh_end_in_135_alone", last_slot, 135});

    // Every MAC and ILU code pairing, one per slot, with every output index and both result sources.
    std::mt19937 rng(3);
    for (int part = 0; part < 2; ++part) {
        std::vector<Instruction> pairs;
        for (uint32_t i = 0; i < 128; ++i) {
            Instruction in = zr4test::vsh::random_instruction(rng);
            in.mac = i % 16;
            in.ilu = i / 16;
            in.out_bank = 1;
            in.out_index = part * 128 + i;
            in.out_ilu = (i / 3) & 1;
            in.out_mask = 1 + i % 15;
            pairs.push_back(in);
        }
        list.push_back({"vsh_all_operations_" + std::to_string(part), store(pairs, 8 * part), 8u * part});
    }
    return list;
}

TEST(VshCompile, EdgeCases) {
    for (const Program& p : edge_programs()) expect_compiles(p);
}

TEST(VshCompile, FullScreenVariant) {
    ASSERT_EQ(setenv("ZR4_GPU_FULLSCREEN", "1", 1), 0);
    for (const Program& p : edge_programs()) expect_compiles({p.name + "_fullscreen", p.words, p.start});
    unsetenv("ZR4_GPU_FULLSCREEN");
}

// Seeded random programs: any length, any start slot, any field values. $ZR4_VSH_PROGRAMS sets how
// many each shard compiles (the long run behind the "slow" label uses many).
class VshCompileRandom : public testing::TestWithParam<int> {};

TEST_P(VshCompileRandom, Seeded) {
    const char* env = std::getenv("ZR4_VSH_PROGRAMS");
    const int count = env ? std::atoi(env) : 6;
    for (int i = 0; i < count; ++i) {
        const uint32_t seed = uint32_t(GetParam()) * 100003u + uint32_t(i);
        std::mt19937 rng(seed);
        const uint32_t start = rng() % 136;
        const size_t length = 1 + rng() % (136 - start);
        auto words = store(zr4test::vsh::random_instructions(rng, length), start);
        expect_compiles({"vsh_random_seed" + std::to_string(seed), words, start});
        if (HasFailure()) break;  // one failing case in the output folder is enough to start from
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, VshCompileRandom, testing::Range(0, 4));

}  // namespace
