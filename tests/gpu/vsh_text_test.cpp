// The vertex-program translator's text: the instruction blocks for the cases that decide where results
// go, operand texts, the listing, the hash, the full-screen line, and programs it must refuse or must
// not read past.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "vsh_programs.hpp"
#include "zr4rt/gpu_vsh.hpp"

using zr4test::vsh::Instruction;
using zr4test::vsh::Operand;
using zr4test::vsh::store;

namespace {

// Length in characters of the fixed text before the first instruction block; HeaderAndTail checks
// that the first "  {" starts exactly here and that the header ends with the a0 declaration, so
// any edit to the header text must change this number too.
constexpr size_t kHeaderLength = 1730;
// The first line of the position epilogue; blocks() cuts the translation here, so the epilogue
// never takes part in the block comparisons.
const std::string kEpilogueStart = "  vec4 p = R[12];\n";

// A refused program comes back as an empty string, which blocks() turns into its placeholder.
std::string translate(const std::vector<uint32_t>& words, uint32_t start = 0, uint64_t* hash = nullptr) {
    std::string text;
    zr4rt::gpu::translate_vertex_program(text, words.data(), start, hash);
    return text;
}

// The instruction blocks: what lies between the fixed header and the position epilogue.
std::string blocks(const std::string& text) {
    // A text shorter than the header, or one without the epilogue line, gets a placeholder that no
    // expected block string equals, so the test fails with a readable value. Without it, substr
    // would throw on a text shorter than the header.
    const size_t end = text.find(kEpilogueStart);
    if (text.size() < kHeaderLength || end == std::string::npos) return "(not a translation)";
    return text.substr(kHeaderLength, end - kHeaderLength);
}

// Operand fields in order: negate, swizzle, temporary, source. The swizzle takes two bits per
// component, highest first. 0x1B (00 01 10 11) reads .xyzw, 0xE4 reads .wzyx, 0x05 reads .xxyy and
// 0x55 reads .yyyy.
Operand temp(uint32_t t, uint32_t swizzle = 0x1B) { return {0, swizzle, t, 1}; }
Operand input(uint32_t swizzle = 0x1B) { return {0, swizzle, 0, 2}; }
Operand constant(uint32_t swizzle = 0x1B) { return {0, swizzle, 0, 3}; }

// 64-bit FNV-1a over each word's four bytes, lowest byte first whatever the host byte order. It is
// the expected value of the translator's hash over the slots it reads.
uint64_t fnv1a(const uint32_t* words, size_t count) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < count; ++i)
        for (int b = 0; b < 4; ++b) {
            h ^= (words[i] >> (8 * b)) & 0xFF;
            h *= 0x100000001B3ull;
        }
    return h;
}

TEST(VshText, MovFromTheZeroVector) {
    // Hand-written words: word 1 holds MAC code 1 at bits 21-24. Word 3 holds mac_mask 0xF,
    // temporary 5 and the end bit. Operand A's source and swizzle are zero, so it reads the zero
    // vector as .xxxx.
    std::vector<uint32_t> words(544, 0);
    words[1] = 0x00200000;
    words[3] = 0x0F500000 | 1;
    EXPECT_EQ(blocks(translate(words)),
              "  {\n"
              "    vec4 mac = vec4(0.0).xxxx;\n"
              "    R[5].xyzw = mac.xyzw;\n"
              "  }\n");
}

TEST(VshText, ScalarResultGoesToTemporaryOneWhenPairedWithAVectorOperation) {
    Instruction mad;
    mad.mac = 4;
    // MAC 4 and ILU 4 in one slot. The scalar unit reads operand C, and ilu_mask 0x8 selects x.
    mad.ilu = 4;
    mad.a = temp(2);
    mad.b = input();
    mad.input = 3;
    mad.c = constant();
    mad.constant = 7;
    mad.mac_mask = 0xF;
    mad.temporary = 9;
    mad.ilu_mask = 0x8;
    // Because a vector operation shares the slot, the scalar result goes to R[1] while the vector
    // result takes R[9].
    EXPECT_EQ(blocks(translate(store({mad}))),
              "  {\n"
              "    vec4 mac = R[2].xyzw * v[3].xyzw + c[7].xyzw;\n"
              "    vec4 ilu = vec4(inversesqrt(abs((c[7].xyzw).x)));\n"
              "    R[9].xyzw = mac.xyzw;\n"
              "    R[1].x = ilu.x;\n"
              "  }\n");
    Instruction rsq = mad;
    // Without the vector operation the scalar result goes to the instruction's own temporary,
    // R[9].
    rsq.mac = 0;
    EXPECT_EQ(blocks(translate(store({rsq}))),
              "  {\n"
              "    vec4 ilu = vec4(inversesqrt(abs((c[7].xyzw).x)));\n"
              "    R[9].x = ilu.x;\n"
              "  }\n");
    // MAC codes 14 and 15 give no vector line, so the scalar result keeps its register, and an
    // output naming the vector result is skipped.
    Instruction unused = mad;
    unused.mac = 15;
    unused.out_mask = 0xF;
    unused.out_index = 3;
    // out_ilu is 0, so the output names the absent vector result and no O[3] line appears.
    EXPECT_EQ(blocks(translate(store({unused}))),
              "  {\n"
              "    vec4 ilu = vec4(inversesqrt(abs((c[7].xyzw).x)));\n"
              "    R[9].x = ilu.x;\n"
              "  }\n");
}

TEST(VshText, ArlLoadsTheAddressRegisterAndWritesNoTemporary) {
    Instruction arl;
    // MAC 13 loads a0 from mac.x: the 0.0001 is added before floor. Neither mask gives a temporary
    // write here, even with temporary 6 and both masks full.
    arl.mac = 13;
    arl.ilu = 2;
    arl.a = constant(0x00);
    arl.constant = 4;
    arl.c = input();
    arl.mac_mask = 0xF;
    arl.ilu_mask = 0xF;
    arl.temporary = 6;
    arl.out_mask = 0xF;
    arl.out_index = 3;
    const std::string common =
        "  {\n"
        "    vec4 mac = c[4].xxxx;\n"
        "    vec4 ilu = vec4(1.0 / (v[0].xyzw).x);\n"
        "    a0 = int(floor(mac.x + 0.0001));\n";
    EXPECT_EQ(blocks(translate(store({arl}))), common + "  }\n");
    // The output names the scalar result instead, so O[3] is written from ilu.
    arl.out_ilu = 1;
    EXPECT_EQ(blocks(translate(store({arl}))), common + "    O[3].xyzw = ilu.xyzw;\n  }\n");
}

TEST(VshText, OutputDestinations) {
    struct Case {
        uint32_t bank, index, mask;
        const char* write;  // the output line, or "" for none
    } cases[] = {
        {1, 0, 0xF, "    R[12].xyzw = mac.xyzw;\n"},  // the position lives in temporary 12
        {1, 0x10, 0x9, "    R[12].xw = mac.xw;\n"},   // only bits 3-6 of the index count
        {1, 5, 0x6, "    O[5].yz = mac.yz;\n"},
        {1, 0x1F, 0x1, "    O[15].w = mac.w;\n"},
        {1, 5, 0x0, ""},                               // empty mask
        {0, 5, 0xF, ""},                               // the constant bank is not written
    };
    // A case whose write is empty expects a block holding only the mac line.
    for (const Case& c : cases) {
        Instruction mov;
        mov.mac = 1;
        mov.a = input();
        mov.out_bank = c.bank;
        mov.out_index = c.index;
        mov.out_mask = c.mask;
        EXPECT_EQ(blocks(translate(store({mov}))),
                  std::string("  {\n    vec4 mac = v[0].xyzw;\n") + c.write + "  }\n")
            << "bank " << c.bank << " index " << c.index;
    }
    // A later instruction reading temporary 12 sees the position.
    Instruction position;
    position.mac = 1;
    position.a = input();
    position.out_mask = 0xF;
    Instruction reader;
    reader.mac = 3;
    reader.a = temp(12);
    reader.c = temp(12, 0xFF);
    reader.mac_mask = 0xF;
    reader.temporary = 4;
    EXPECT_EQ(blocks(translate(store({position, reader}))),
              "  {\n    vec4 mac = v[0].xyzw;\n    R[12].xyzw = mac.xyzw;\n  }\n"
              "  {\n    vec4 mac = R[12].xyzw + R[12].wwww;\n    R[4].xyzw = mac.xyzw;\n  }\n");
}

TEST(VshText, OperationExpressions) {
    const struct {
        uint32_t mac, ilu;
        const char* line;
    } cases[] = {
        {2, 0, "    vec4 mac = R[1].xyzw * v[0].wzyx;\n"},
        {3, 0, "    vec4 mac = R[1].xyzw + -R[13].xxxx;\n"},
        {5, 0, "    vec4 mac = vec4(dot((R[1].xyzw).xyz, (v[0].wzyx).xyz));\n"},
        {6, 0, "    vec4 mac = vec4(dot((R[1].xyzw).xyz, (v[0].wzyx).xyz) + (v[0].wzyx).w);\n"},
        {7, 0, "    vec4 mac = vec4(dot(R[1].xyzw, v[0].wzyx));\n"},
        {8, 0, "    vec4 mac = vec4(1.0, (R[1].xyzw).y * (v[0].wzyx).y, (R[1].xyzw).z, (v[0].wzyx).w);\n"},
        {9, 0, "    vec4 mac = min(R[1].xyzw, v[0].wzyx);\n"},
        {10, 0, "    vec4 mac = max(R[1].xyzw, v[0].wzyx);\n"},
        {11, 0, "    vec4 mac = vec4(lessThan(R[1].xyzw, v[0].wzyx));\n"},
        {12, 0, "    vec4 mac = vec4(greaterThanEqual(R[1].xyzw, v[0].wzyx));\n"},
        {0, 1, "    vec4 ilu = -R[13].xxxx;\n"},
        {0, 3, "    vec4 ilu = vec4(rcc((-R[13].xxxx).x));\n"},
        {0, 5, "    vec4 ilu = vexp((-R[13].xxxx).x);\n"},
        {0, 6, "    vec4 ilu = vlog((-R[13].xxxx).x);\n"},
        {0, 7, "    vec4 ilu = vlit(-R[13].xxxx);\n"},
    };
    // Every mask is left at zero, so each block holds only its expression line. A is R[1].xyzw, B
    // is v[0] with 0xE4, and C is the negated R[13].xxxx. MAC lines use A and B, except add, which
    // uses A and C; ILU lines use C.
    for (const auto& c : cases) {
        Instruction in;
        in.mac = c.mac;
        in.ilu = c.ilu;
        in.a = temp(1);
        in.b = input(0xE4);
        // 13 is binary 1101: the high two bits (3) go to w2 bits 0-1 and the low two (1) go to w3
        // bits 30-31.
        in.c = {1, 0x00, 13, 1};  // C's temporary 13 is split over w2 and w3
        EXPECT_EQ(blocks(translate(store({in}))), std::string("  {\n") + c.line + "  }\n") << c.mac << "/" << c.ilu;
    }
}

TEST(VshText, SourceOperandExamples) {
    using namespace zr4rt::gpu;
    // Encodes the instruction and appends one operand's text after "=", naming that operand's
    // field positions. Only C passes true as the last argument.
    const auto text = [](const Instruction& in, char which) {
        uint32_t w[4];
        in.encode(w);
        std::string out = "=";  // the operand is appended
        if (which == 'A') vsh_source_operand(out, w, kVshNegA, kVshSwzA, kVshTmpA, kVshSrcA, false);
        if (which == 'B') vsh_source_operand(out, w, kVshNegB, kVshSwzB, kVshTmpB, kVshSrcB, false);
        if (which == 'C') vsh_source_operand(out, w, kVshNegC, kVshSwzC, kVshTmpC, kVshSrcC, true);
        return out;
    };
    Instruction in;
    in.a = temp(3, 0x05);
    EXPECT_EQ(text(in, 'A'), "=R[3].xxyy");
    in.b = {1, 0x1B, 0, 2};
    EXPECT_EQ(text(in, 'B'), "=-v[0].xyzw");
    in.c = constant(0xE4);
    in.constant = 5;
    in.relative = 1;
    // With the relative bit set, the index becomes a0 plus the constant field, clamped to 0..191.
    EXPECT_EQ(text(in, 'C'), "=c[clamp(a0 + 5, 0, 191)].wzyx");
    in.relative = 0;
    in.constant = 200;
    in.a = constant();
    // An absolute constant index of 200 is read as c[191].
    EXPECT_EQ(text(in, 'A'), "=c[191].xyzw");
    in.c = temp(14, 0x55);
    EXPECT_EQ(text(in, 'C'), "=R[14].yyyy");

    std::string masks;
    // Mask bit 3 is x and bit 0 is w: 0x5 gives yw, and 0 gives nothing. vsh_write_mask returns
    // the string it appended to, so the separator can be chained.
    for (uint32_t m : {0x0u, 0x8u, 0x5u, 0xEu, 0xFu}) zr4rt::gpu::vsh_write_mask(masks, m).push_back('|');
    EXPECT_EQ(masks, "|x|yw|xyz|xyzw|");
}

TEST(VshText, HeaderAndTail) {
    Instruction mov;
    mov.mac = 1;
    const std::string text = translate(store({mov}));
    // The first block starts right after the header, and the header's last 14 characters are the
    // a0 declaration.
    EXPECT_EQ(text.find("  {\n"), kHeaderLength);
    EXPECT_EQ(text.rfind("#version 450\n", 0), 0u);
    EXPECT_EQ(text.substr(kHeaderLength - 14, 14), "  int a0 = 0;\n");
    EXPECT_TRUE(text.ends_with("  oT3 = O[12];\n}\n"));
    // Without ZR4_GPU_FULLSCREEN, no full-screen position line is emitted.
    EXPECT_EQ(text.find("gl_Position = vec4(vec2("), std::string::npos);
    // An empty instruction gives no block.
    std::vector<uint32_t> empty(544, 0);
    // Only the end bit is set. Both operation codes are zero, so no block is produced.
    empty[3] = 1;
    EXPECT_EQ(blocks(translate(empty)), "");
}

TEST(VshText, FullScreenLineComesLastWhenTheVariableExists) {
    Instruction mov;
    mov.mac = 1;
    const auto words = store({mov});
    const std::string plain = translate(words);
    // The variable counts as soon as it exists, even when it is empty.
    ASSERT_EQ(setenv("ZR4_GPU_FULLSCREEN", "", 1), 0);  // any value, the empty one included
    const std::string full = translate(words);
    unsetenv("ZR4_GPU_FULLSCREEN");
    const size_t epilogue = full.find("  gl_Position = vec4(ndc * w, w);\n");
    const size_t line = full.find("  gl_Position = vec4(vec2((gl_VertexIndex % 3) == 1 ? 3.0 : -1.0, "
                                  "(gl_VertexIndex % 3) == 2 ? 3.0 : -1.0), 0.5, 1.0);\n");
    ASSERT_NE(epilogue, std::string::npos);
    ASSERT_NE(line, std::string::npos);
    EXPECT_LT(epilogue, line);
    // No gl_Position assignment follows the full-screen line, so that line decides the final
    // position.
    EXPECT_EQ(full.find("gl_Position =", full.find('\n', line)), std::string::npos);
    EXPECT_EQ(translate(words), plain);  // read again on every call
}

TEST(VshText, StartEndAndHash) {
    std::mt19937 rng(7);
    Instruction one = zr4test::vsh::random_instruction(rng);
    auto words = store({one});
    uint64_t hash = 0;
    ASSERT_FALSE(translate(words, 0, &hash).empty());
    // A one-slot program from slot 0 hashes its four words.
    EXPECT_EQ(hash, fnv1a(words.data(), 4));

    // End bit in slot 135 (from start 133: three slots hashed, empty ones too).
    std::vector<uint32_t> tail(544, 0);
    Instruction last;
    last.mac = 1;
    last.end = 1;
    last.encode(&tail[4 * 135]);
    ASSERT_FALSE(translate(tail, 133, &hash).empty());
    // Slots 133 and 134 are empty, yet all 12 words from the start slot through the end slot enter
    // the hash.
    EXPECT_EQ(hash, fnv1a(&tail[4 * 133], 12));

    // No end bit anywhere, or a start past the store: empty text, hash untouched.
    std::vector<uint32_t> endless(544, 0);
    for (int i = 0; i < 136; ++i) zr4test::vsh::random_instruction(rng).encode(&endless[4 * i]);
    // Clearing bit 0 of every fourth word removes the end bit from all 136 slots.
    for (int i = 0; i < 136; ++i) endless[4 * i + 3] &= ~1u;
    hash = 42;
    std::string text = "stale";
    // The "stale" text shows the output string is cleared, not appended to. Hash stays 42 because
    // it is written only when a translation is produced.
    EXPECT_TRUE(zr4rt::gpu::translate_vertex_program(text, endless.data(), 0, &hash).empty());
    EXPECT_TRUE(zr4rt::gpu::translate_vertex_program(text = "stale", words.data(), 136, &hash).empty());
    EXPECT_EQ(hash, 42u);
    EXPECT_TRUE(zr4rt::gpu::disassemble_vertex_program(text = "stale", words.data(), 136).empty());
    // The hash is left out when not asked for.
    EXPECT_FALSE(zr4rt::gpu::translate_vertex_program(text, words.data(), 0, nullptr).empty());
}

// The store is placed right before an unreadable page: neither function may look past slot 135.
TEST(VshText, NeverReadsPastTheLastSlot) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t bytes = 544 * 4;
    // Rounds the 2176-byte store up to whole pages (4096 with 4 KiB pages). The words are placed
    // so the last one ends at the guard page, and any read past slot 135 faults.
    const size_t span = (bytes + page - 1) / page * page;
    auto* base = static_cast<uint8_t*>(mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    ASSERT_EQ(mprotect(base + span, page, PROT_NONE), 0);
    auto* words = reinterpret_cast<uint32_t*>(base + span - bytes);
    std::mt19937 rng(11);
    for (int i = 0; i < 136; ++i) zr4test::vsh::random_instruction(rng).encode(&words[4 * i]);
    for (int i = 0; i < 136; ++i) words[4 * i + 3] &= ~1u;
    std::string text;
    uint64_t hash = 0;
    // Start 0xFFFFFFFF also checks that start plus an offset cannot wrap back into the store. With
    // no end bit, translation is always empty, while the listing is non-empty for any start up to
    // 135.
    for (uint32_t start : {0u, 100u, 135u, 136u, 0xFFFFFFFFu}) {
        EXPECT_TRUE(zr4rt::gpu::translate_vertex_program(text, words, start, &hash).empty());
        zr4rt::gpu::disassemble_vertex_program(text, words, start);
        EXPECT_EQ(text.empty(), start > 135);
    }
    // With an end bit in the last slot, both a start at 0 and a start at 135 translate.
    words[4 * 135 + 3] |= 1;
    EXPECT_FALSE(zr4rt::gpu::translate_vertex_program(text, words, 0, &hash).empty());
    EXPECT_FALSE(zr4rt::gpu::translate_vertex_program(text, words, 135, &hash).empty());
    munmap(base, span + page);
}

TEST(VshText, Listing) {
    Instruction first;
    first.w0 = 0xDEADBEEF;
    first.mac = 4;
    first.ilu = 4;
    first.a = temp(2, 0x05);
    first.b = {1, 0x1B, 0, 2};
    first.input = 3;
    first.c = constant(0xE4);
    first.constant = 5;
    first.relative = 1;
    first.mac_mask = 0xF;
    first.temporary = 9;
    first.ilu_mask = 0x8;
    // Bank 0 with index 200 is listed as oc[200], and out_mask 0x3 as zw.
    first.out_bank = 0;
    first.out_index = 200;
    first.out_mask = 0x3;
    first.out_ilu = 1;
    Instruction second;
    // MAC 14 is listed as "?". Its A and B source fields are zero, so they appear as the zero
    // vector.
    second.mac = 14;
    second.ilu = 0;
    second.c = temp(13, 0x00);
    second.out_index = 9;
    second.out_mask = 0xF;
    // Stored from slot 4, so its words are 16 to 23 of the store.
    const auto words = store({first, second}, 4);
    std::string text;
    zr4rt::gpu::disassemble_vertex_program(text, words.data(), 4);
    char expected[512];
    std::snprintf(expected, sizeof expected,
                  "  4: %08x %08x %08x %08x  mad/rsq r9 mac.xyzw ilu.x oc[200].zw (ilu)\n"
                  "      a=R[2].xxyy b=-v[3].xyzw c=c[clamp(a0 + 5, 0, 191)].wzyx\n"
                  "  5: %08x %08x %08x %08x  ?/nop r0 mac. ilu. o[9].xyzw\n"
                  "      a=vec4(0.0).xyzw b=vec4(0.0).xyzw c=R[13].xxxx\n",
                  words[16], words[17], words[18], words[19], words[20], words[21], words[22], words[23]);
    EXPECT_EQ(text, expected);
    // The words themselves, as the field table places them.
    EXPECT_EQ(words[16], 0xDEADBEEFu);
    // Word 1 of slot 4: ILU 4<<25 (0x08000000), MAC 4<<21 (0x00800000), constant 5<<13 (0xA000),
    // input 3<<9 (0x600) and swizzle 0x05 add up to 0x0880A605.
    EXPECT_EQ(words[17], 0x0880A605u);
    EXPECT_EQ(words[18], 0x26361390u);
    EXPECT_EQ(words[19], 0x3F983646u);
    // Listing a start slot holding empty instructions lists them up to the end.
    zr4rt::gpu::disassemble_vertex_program(text, words.data(), 3);
    // Slot 3 is all zeros, so its bank bit is 0 (oc) and its masks are empty.
    EXPECT_EQ(text.rfind("  3: 00000000 00000000 00000000 00000000  nop/nop r0 mac. ilu. oc[0].\n", 0), 0u);
}

}  // namespace
