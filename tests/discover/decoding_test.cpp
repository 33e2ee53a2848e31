// Decoding at guest addresses (code bounds, short fetches, the INT 2Dh breakpoint byte) and the
// classification of decoded instructions.
#include <gtest/gtest.h>

#include "bodies_image.h"
#include "discover/decoding.h"
#include "forms_image.h"
#include "guest_fixture.h"

namespace tarvex {
namespace {

using testing_support::GuestImage;
using testing_support::section;

// Wraps a raw byte pointer and a length as a span over the same bytes, so a test can hand the
// image all of kImage or only its first bytes.
std::span<const unsigned char> whole(const unsigned char* p, size_t n) { return {p, n}; }

// The code section ends two bytes past straddle, and the instruction there is five bytes long (see
// the next test). So decode_at must reject an instruction that starts inside code but runs past
// its end, not only one that starts outside.
TEST(DecodeAt, OnlyWhollyInsideCode) {
    using namespace bodies_image;
    GuestImage image{whole(kImage, sizeof kImage), kBase,
                     {section(".text", code_start, straddle + 2), section("DATA", data_start, data_end)}};
    const GuestImageView& v = image.view();
    EXPECT_TRUE(decode_at(v, runs_into).has_value());
    EXPECT_FALSE(decode_at(v, data_word).has_value());     // outside the code sections
    EXPECT_FALSE(decode_at(v, straddle).has_value());      // its last byte lies outside them
    EXPECT_FALSE(decode_at(v, later).has_value());         // not an instruction of the guest processor
    // One byte below the image base lies outside every section and every image byte.
    EXPECT_FALSE(decode_at(v, kBase - 1).has_value());
}

// The image is cut at code_end, so the fetch at the last RET is shorter than the 15-byte maximum
// instruction length. Decoding must still succeed from the bytes that exist.
TEST(DecodeAt, ShortFetchAtTheEndOfTheImage) {
    using namespace bodies_image;
    // The image ends right after the last RET: fewer than 15 bytes can be fetched there.
    GuestImage image{whole(kImage, code_end - kBase), kBase, {section(".text", code_start, code_end)}};
    auto d = decode_at(image.view(), last_ret);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->mnemonic, Mnemonic::Ret);
    // next() is the address just past the instruction, here the end of the truncated image.
    EXPECT_EQ(d->next(), code_end);
    auto mov = decode_at(image.view(), straddle);
    ASSERT_TRUE(mov.has_value());
    // Here the section reaches code_end, so the same mov that was rejected in the first test
    // decodes in full.
    EXPECT_EQ(mov->length, 5);
}

TEST(DecodeAt, InstructionEndingAtTheTopOfTheAddressSpace) {
    using namespace bodies_image;
    // The bytes of "mov $1, %eax; ret" copied to the top of the address space.
    std::vector<unsigned char> top(16, 0x90);
    // n counts the bytes from runs_into through next_entry inclusive, that is the mov and the ret.
    // Copying them to the last n of the 16 bytes puts the ret on address 0xFFFFFFFF.
    const size_t n = next_entry + 1 - runs_into;
    std::copy(kImage + (runs_into - kBase), kImage + (runs_into - kBase) + n, top.end() - static_cast<long>(n));
    zr4::XbeSection top_section;
    top_section.name = ".text";
    top_section.virtual_address = 0xFFFFFFF0u;
    top_section.virtual_size = 16;  // ends at 2^32; the view clamps the end to 0xFFFFFFFF
    GuestImage clamped{top, 0xFFFFFFF0u, {top_section}};
    // 2^32 does not fit in 32 bits, so the start of the copied bytes is computed in 64 bits and
    // then narrowed.
    const uint32_t mov_at = static_cast<uint32_t>(0x100000000ull - n);
    EXPECT_TRUE(decode_at(clamped.view(), mov_at).has_value());
    // Since the view clamps the section's end to 0xFFFFFFFF and treats it as exclusive, the byte
    // there is outside code, and the ret cannot be decoded even though the mov before it can.
    EXPECT_FALSE(decode_at(clamped.view(), 0xFFFFFFFFu).has_value());  // the RET's byte is not code
}

TEST(DecodeAt, Int2dTakesTheFollowingBreakpointByte) {
    using namespace bodies_image;
    GuestImage image{whole(kImage, sizeof kImage), kBase, {section(".text", code_start, code_end)}};
    auto with_cc = decode_at(image.view(), debug_print);
    ASSERT_TRUE(with_cc.has_value());
    // With the skip set, length stays 2, the INT 2Dh itself. following() is where execution
    // resumes, past the breakpoint byte, at debug_ret.
    EXPECT_TRUE(with_cc->int2d_skip);
    EXPECT_EQ(with_cc->length, 2);
    EXPECT_EQ(with_cc->following(), debug_ret);
    auto full = decode_detail_at(image.view(), debug_print);
    ASSERT_TRUE(full.has_value());
    EXPECT_TRUE(full->insn.int2d_skip);
    EXPECT_EQ(full->op(0).imm, 0x2Du);
    // The same INT 2Dh followed by a NOP keeps no skip, so following() is only the two INT bytes
    // further on.
    auto with_nop = decode_at(image.view(), debug_nop);
    ASSERT_TRUE(with_nop.has_value());
    EXPECT_FALSE(with_nop->int2d_skip);
    EXPECT_EQ(with_nop->following(), debug_nop + 2);
    // The breakpoint byte outside the code sections is not taken.
    GuestImage cut{whole(kImage, sizeof kImage), kBase, {section(".text", code_start, debug_print + 2)}};
    auto at_edge = decode_at(cut.view(), debug_print);
    ASSERT_TRUE(at_edge.has_value());
    EXPECT_FALSE(at_edge->int2d_skip);
}

// decode_backward yields every instruction whose last byte lies just before the given address.
// There can be several, so the test only requires that each ends there and that the known mov is
// among them.
TEST(DecodeBackward, InstructionsEndingAtAnAddress) {
    using namespace bodies_image;
    GuestImage image{whole(kImage, sizeof kImage), kBase, {section(".text", code_start, code_end)}};
    const auto before = decode_backward(image.view(), next_entry);
    ASSERT_FALSE(before.empty());
    bool found_mov = false;
    for (const DecodedInstruction& d : before) {
        EXPECT_EQ(d.next(), next_entry);
        found_mov |= d.address == runs_into && d.mnemonic == Mnemonic::Mov;
    }
    EXPECT_TRUE(found_mov);
    // Nothing in code ends at the section's start, so the result is empty.
    EXPECT_TRUE(decode_backward(image.view(), code_start).empty());
}

TEST(Classify, ByFormMnemonicAndFlow) {
    using namespace forms_image;
    GuestImage image{whole(kImage, sizeof kImage), kBase, {section(".text", kBase, end_of_code)}};
    struct Row {
        const char* label;
        uint32_t at;
        InsnClass cls;
        std::optional<uint32_t> target;
    };
    // Each row pairs an instruction form with the class and static target classify must report.
    // With an operand-size prefix, a conditional jump's expected target is cut to 16 bits, while
    // the prefixed rel8 JMP is expected as Indirect.
    const Row rows[] = {
        {"hlt", hlt_, InsnClass::Stop, std::nullopt},
        {"ud2", ud2_, InsnClass::Stop, std::nullopt},
        {"ud0", ud0_, InsnClass::Stop, std::nullopt},
        {"int3", int3_, InsnClass::Stop, std::nullopt},
        {"int 3", int_3, InsnClass::Next, std::nullopt},
        {"int 2d", int_2d, InsnClass::Next, std::nullopt},
        {"into", into_, InsnClass::Next, std::nullopt},
        {"int1", int1_, InsnClass::Next, std::nullopt},
        {"jmp rel8", jmp_rel8, InsnClass::Jump, target},
        {"jmp rel32", jmp_rel32, InsnClass::Jump, target},
        {"jmp rel8 o16", jmp_rel8_16, InsnClass::Indirect, std::nullopt},
        {"jmp ptr16:32", jmp_ptr1632, InsnClass::Jump, target},
        {"jmp ptr16:16", jmp_ptr1616, InsnClass::Indirect, std::nullopt},
        {"jmp r32", jmp_rm32_reg, InsnClass::Indirect, std::nullopt},
        {"jmp m32", jmp_rm32_mem, InsnClass::Indirect, std::nullopt},
        {"jmp m16:32", jmp_m1632, InsnClass::Indirect, std::nullopt},
        {"ja rel8", ja_8, InsnClass::Branch, target},
        {"ja rel32", ja_32, InsnClass::Branch, target},
        {"ja o16", ja_8_16, InsnClass::Branch, target & 0xFFFF},
        {"loop", loop_ecx, InsnClass::Branch, target},
        {"jecxz", jecxz_8, InsnClass::Branch, target},
        {"ret", ret_, InsnClass::Return, std::nullopt},
        {"ret imm", ret_imm, InsnClass::Return, std::nullopt},
        {"retf", retf_, InsnClass::Return, std::nullopt},
        {"iretd", iretd_, InsnClass::Return, std::nullopt},
        {"call rel32", call_rel32, InsnClass::Call, target},
        {"call rel16", call_rel16, InsnClass::Next, std::nullopt},
        {"call ptr16:32", call_ptr1632, InsnClass::Next, std::nullopt},
        {"call r32", call_rm32, InsnClass::Next, std::nullopt},
        {"call [slot]", call_m32, InsnClass::Next, std::nullopt},
        {"call m16:32", call_m1632, InsnClass::Next, std::nullopt},
        {"mov", mov_r32_imm32, InsnClass::Next, std::nullopt},
        {"cli", cli_, InsnClass::Next, std::nullopt},
    };
    for (const Row& r : rows) {
        // SCOPED_TRACE tags every failure in this iteration with the row's label.
        SCOPED_TRACE(r.label);
        auto d = decode_at(image.view(), r.at);
        ASSERT_TRUE(d.has_value());
        const Classification c = classify(*d);
        // Comparing the class names rather than the enum values makes a failing row print readable
        // names.
        EXPECT_STREQ(insn_class_name(c.cls), insn_class_name(r.cls));
        EXPECT_EQ(c.target, r.target);
    }
}

}  // namespace
}  // namespace tarvex
