// The decoder adapter over real assembled instructions: forms, flow, targets, conditions, flags,
// stack effects, names, operands and the guest processor's instruction set.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "decode/decoder.h"
#include "forms_image.h"

namespace tarvex {
namespace {

using namespace forms_image;

// Turns a guest address into a view of the assembled image, starting at the byte for that address.
// The view is at most 15 bytes long, the longest an x86 instruction can be, and it is cut at the
// end of kImage so it never runs past the image. For example, an instruction that starts 3 bytes
// before the end gets a 3-byte view. The address must lie between kBase and the end of the image.
std::span<const uint8_t> bytes_at(uint32_t addr) {
    const size_t offset = addr - kBase;
    const size_t n = std::min<size_t>(15, sizeof(kImage) - offset);
    return {kImage + offset, n};
}

// Decodes at a labelled address and treats failure as a non-fatal test failure. On failure it
// returns a default-constructed DecodedInstruction, so the caller's field checks still run and
// report against empty values instead of stopping the test.
DecodedInstruction must_decode(uint32_t addr) {
    auto d = decode_instruction(bytes_at(addr), addr);
    EXPECT_TRUE(d.has_value()) << "no instruction at 0x" << std::hex << addr;
    return d.value_or(DecodedInstruction{});
}

// Short flag aliases keep the rows of the case table narrow. kArith is the six status flags
// (carry, parity, adjust, zero, sign, overflow); it leaves out DF, so an instruction that also
// touches the direction flag has to name DF on its own.
constexpr FlagSet CF = kFlagCF, PF = kFlagPF, AF = kFlagAF, ZF = kFlagZF, SF = kFlagSF, OF = kFlagOF, DF = kFlagDF;
constexpr FlagSet kArith = CF | PF | AF | ZF | SF | OF;

// One expected decoding per row. read and changed are flag masks. stack is the signed byte change
// of ESP: negative for pushes, positive for pops. A nullopt target means the decoder must report 0
// as the target.
struct Case {
    const char* label;
    uint32_t at;
    const char* name;
    Form form;
    Flow flow;
    std::optional<uint32_t> target;
    Cond cond;
    FlagSet read;
    FlagSet changed;
    int32_t stack;
};

// Expands a label into both its stringized name and its address constant, filling the label and at
// fields of a Case at once.
#define AT(l) #l, l
// Stack figures follow from the pushed widths. Pushad pushes eight 4-byte registers (-32) and
// pusha pushes eight 2-byte ones (-16). Iretd pops EIP, CS and EFLAGS at 4 bytes each (12).
// ret_imm pops 4 bytes plus its immediate 8 (12). enter_2, with size 8 and level 2, pushes EBP,
// one copied frame pointer and the new frame pointer, then reserves 8 bytes (-20). Targets of
// 16-bit operand forms are masked with 0xFFFF because they wrap at 16 bits.
const Case kCases[] = {
    // Unconditional jumps
    {AT(jmp_rel8), "Jmp", Form::Jmp_rel8_32, Flow::UnconditionalBranch, target, Cond::None, 0, 0, 0},
    {AT(jmp_rel32), "Jmp", Form::Jmp_rel32_32, Flow::UnconditionalBranch, target, Cond::None, 0, 0, 0},
    {AT(jmp_rel8_16), "Jmp", Form::Jmp_rel8_16, Flow::UnconditionalBranch, target & 0xFFFF, Cond::None, 0, 0, 0},
    {AT(jmp_rm32_reg), "Jmp", Form::Jmp_rm32, Flow::IndirectBranch, std::nullopt, Cond::None, 0, 0, 0},
    {AT(jmp_rm32_mem), "Jmp", Form::Jmp_rm32, Flow::IndirectBranch, std::nullopt, Cond::None, 0, 0, 0},
    {AT(jmp_rm16), "Jmp", Form::Jmp_rm16, Flow::IndirectBranch, std::nullopt, Cond::None, 0, 0, 0},
    {AT(jmp_m1632), "Jmp", Form::Jmp_m1632, Flow::IndirectBranch, std::nullopt, Cond::None, 0, 0, 0},
    {AT(jmp_m1616), "Jmp", Form::Jmp_m1616, Flow::IndirectBranch, std::nullopt, Cond::None, 0, 0, 0},
    {AT(jmp_ptr1632), "Jmp", Form::Jmp_ptr1632, Flow::UnconditionalBranch, target, Cond::None, 0, 0, 0},
    {AT(jmp_ptr1616), "Jmp", Form::Jmp_ptr1616, Flow::UnconditionalBranch, 0x1234, Cond::None, 0, 0, 0},
    // Conditional jumps
    {AT(jo_8), "Jo", Form::Jcc_rel8_32, Flow::ConditionalBranch, target, Cond::O, OF, 0, 0},
    {AT(jno_8), "Jno", Form::Jcc_rel8_32, Flow::ConditionalBranch, target, Cond::NO, OF, 0, 0},
    {AT(jb_8), "Jb", Form::Jcc_rel8_32, Flow::ConditionalBranch, target, Cond::B, CF, 0, 0},
    {AT(jae_8), "Jae", Form::Jcc_rel8_32, Flow::ConditionalBranch, target, Cond::AE, CF, 0, 0},
    {AT(je_8), "Je", Form::Jcc_rel8_32, Flow::ConditionalBranch, target, Cond::E, ZF, 0, 0},
    {AT(jne_8), "Jne", Form::Jcc_rel8_32, Flow::ConditionalBranch, target, Cond::NE, ZF, 0, 0},
    {AT(jbe_8), "Jbe", Form::Jcc_rel8_32, Flow::ConditionalBranch, target, Cond::BE, CF | ZF, 0, 0},
    {AT(ja_8), "Ja", Form::Jcc_rel8_32, Flow::ConditionalBranch, target, Cond::A, CF | ZF, 0, 0},
    {AT(js_8), "Js", Form::Jcc_rel8_32, Flow::ConditionalBranch, target, Cond::S, SF, 0, 0},
    {AT(jns_8), "Jns", Form::Jcc_rel8_32, Flow::ConditionalBranch, target, Cond::NS, SF, 0, 0},
    {AT(jp_8), "Jp", Form::Jcc_rel8_32, Flow::ConditionalBranch, target, Cond::P, PF, 0, 0},
    {AT(jnp_8), "Jnp", Form::Jcc_rel8_32, Flow::ConditionalBranch, target, Cond::NP, PF, 0, 0},
    {AT(jl_8), "Jl", Form::Jcc_rel8_32, Flow::ConditionalBranch, target, Cond::L, SF | OF, 0, 0},
    {AT(jge_8), "Jge", Form::Jcc_rel8_32, Flow::ConditionalBranch, target, Cond::GE, SF | OF, 0, 0},
    {AT(jle_8), "Jle", Form::Jcc_rel8_32, Flow::ConditionalBranch, target, Cond::LE, ZF | SF | OF, 0, 0},
    {AT(jg_8), "Jg", Form::Jcc_rel8_32, Flow::ConditionalBranch, target, Cond::G, ZF | SF | OF, 0, 0},
    {AT(ja_32), "Ja", Form::Jcc_rel32_32, Flow::ConditionalBranch, target, Cond::A, CF | ZF, 0, 0},
    {AT(ja_8_16), "Ja", Form::Jcc_rel8_16, Flow::ConditionalBranch, target & 0xFFFF, Cond::A, CF | ZF, 0, 0},
    {AT(ja_16), "Ja", Form::Jcc_rel16, Flow::ConditionalBranch, target & 0xFFFF, Cond::A, CF | ZF, 0, 0},
    {AT(loop_ecx), "Loop", Form::Loopcc_rel8_32_ECX, Flow::ConditionalBranch, target, Cond::None, 0, 0, 0},
    {AT(loope_ecx), "Loope", Form::Loopcc_rel8_32_ECX, Flow::ConditionalBranch, target, Cond::E, ZF, 0, 0},
    {AT(loopne_ecx), "Loopne", Form::Loopcc_rel8_32_ECX, Flow::ConditionalBranch, target, Cond::NE, ZF, 0, 0},
    {AT(loop_cx), "Loop", Form::Loopcc_rel8_32_CX, Flow::ConditionalBranch, target, Cond::None, 0, 0, 0},
    {AT(jecxz_8), "Jecxz", Form::Loopcc_rel8_32_ECX, Flow::ConditionalBranch, target, Cond::None, 0, 0, 0},
    {AT(jcxz_8), "Jcxz", Form::Loopcc_rel8_32_CX, Flow::ConditionalBranch, target, Cond::None, 0, 0, 0},
    // Calls
    {AT(call_rel32), "Call", Form::Call_rel32_32, Flow::Call, target, Cond::None, 0, 0, -4},
    {AT(call_rel16), "Call", Form::Call_rel16, Flow::Call, target & 0xFFFF, Cond::None, 0, 0, -2},
    {AT(call_rm32), "Call", Form::Call_rm32, Flow::IndirectCall, std::nullopt, Cond::None, 0, 0, -4},
    {AT(call_m32), "Call", Form::Call_rm32, Flow::IndirectCall, std::nullopt, Cond::None, 0, 0, -4},
    {AT(call_m1632), "Call", Form::Call_m1632, Flow::IndirectCall, std::nullopt, Cond::None, 0, 0, -8},
    {AT(call_m1616), "Call", Form::Call_m1616, Flow::IndirectCall, std::nullopt, Cond::None, 0, 0, -4},
    {AT(call_ptr1632), "Call", Form::Call_ptr1632, Flow::Call, target, Cond::None, 0, 0, -8},
    {AT(sysenter_), "Sysenter", Form::Other, Flow::Call, std::nullopt, Cond::None, 0, 0, 0},
    // Returns
    {AT(ret_), "Ret", Form::Ret_32, Flow::Return, std::nullopt, Cond::None, 0, 0, 4},
    {AT(ret_imm), "Ret", Form::Ret_imm16_32, Flow::Return, std::nullopt, Cond::None, 0, 0, 12},
    {AT(ret_16), "Ret", Form::Ret_16, Flow::Return, std::nullopt, Cond::None, 0, 0, 2},
    {AT(retf_), "Retf", Form::Retf_32, Flow::Return, std::nullopt, Cond::None, 0, 0, 8},
    {AT(retf_imm), "Retf", Form::Retf_imm16_32, Flow::Return, std::nullopt, Cond::None, 0, 0, 12},
    {AT(iretd_), "Iretd", Form::Iretd, Flow::Return, std::nullopt, Cond::None, 0, kAllFlags, 12},
    {AT(iretw_), "Iret", Form::Iretw, Flow::Return, std::nullopt, Cond::None, 0, kAllFlags, 6},
    {AT(sysexit_), "Sysexit", Form::Other, Flow::Return, std::nullopt, Cond::None, 0, 0, 0},
    {AT(rsm_), "Rsm", Form::Other, Flow::Return, std::nullopt, Cond::None, 0, kAllFlags, 0},
    // Interrupts and traps
    {AT(int3_), "Int3", Form::Int3, Flow::Interrupt, std::nullopt, Cond::None, 0, 0, 0},
    {AT(int_3), "Int", Form::Int_imm8, Flow::Interrupt, std::nullopt, Cond::None, 0, 0, 0},
    {AT(int_2d), "Int", Form::Int_imm8, Flow::Interrupt, std::nullopt, Cond::None, 0, 0, 0},
    {AT(into_), "Into", Form::Into, Flow::Interrupt, std::nullopt, Cond::None, OF, 0, 0},
    {AT(int1_), "Int1", Form::Int1, Flow::Interrupt, std::nullopt, Cond::None, 0, 0, 0},
    {AT(hlt_), "Hlt", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(ud2_), "Ud2", Form::Other, Flow::Exception, std::nullopt, Cond::None, 0, 0, 0},
    {AT(ud1_), "Ud1", Form::Other, Flow::Exception, std::nullopt, Cond::None, 0, 0, 0},
    {AT(ud0_), "Ud0", Form::Other, Flow::Exception, std::nullopt, Cond::None, 0, 0, 0},
    // Stack
    {AT(push_imm32), "Push", Form::Push_imm32, Flow::Next, std::nullopt, Cond::None, 0, 0, -4},
    {AT(push_imm8), "Push", Form::Push_imm8_32, Flow::Next, std::nullopt, Cond::None, 0, 0, -4},
    {AT(push_imm16), "Push", Form::Push_imm16, Flow::Next, std::nullopt, Cond::None, 0, 0, -2},
    {AT(push_r32), "Push", Form::Push_r32, Flow::Next, std::nullopt, Cond::None, 0, 0, -4},
    {AT(push_r16), "Push", Form::Push_r16, Flow::Next, std::nullopt, Cond::None, 0, 0, -2},
    {AT(push_rm32), "Push", Form::Push_rm32, Flow::Next, std::nullopt, Cond::None, 0, 0, -4},
    {AT(push_fs), "Push", Form::Push_Sreg32, Flow::Next, std::nullopt, Cond::None, 0, 0, -4},
    {AT(pop_r32), "Pop", Form::Pop_r32, Flow::Next, std::nullopt, Cond::None, 0, 0, 4},
    {AT(pop_r16), "Pop", Form::Pop_r16, Flow::Next, std::nullopt, Cond::None, 0, 0, 2},
    {AT(pop_rm32), "Pop", Form::Pop_rm32, Flow::Next, std::nullopt, Cond::None, 0, 0, 4},
    {AT(pushad_), "Pushad", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, 0, -32},
    {AT(pusha_), "Pusha", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, 0, -16},
    {AT(popad_), "Popad", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, 0, 32},
    {AT(pushfd_), "Pushfd", Form::Other, Flow::Next, std::nullopt, Cond::None, kAllFlags, 0, -4},
    {AT(popfd_), "Popfd", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, kAllFlags, 4},
    {AT(enter_0), "Enter", Form::Enter_32, Flow::Next, std::nullopt, Cond::None, 0, 0, -20},
    {AT(enter_2), "Enter", Form::Enter_32, Flow::Next, std::nullopt, Cond::None, 0, 0, -20},
    {AT(leave_), "Leave", Form::Leave_32, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    // Moves
    {AT(mov_r32_imm32), "Mov", Form::Mov_r32_imm32, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(mov_rm32_imm32), "Mov", Form::Mov_rm32_imm32, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(mov_rm16_sreg), "Mov", Form::Mov_rm16_Sreg, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(mov_r32m16_sreg), "Mov", Form::Mov_r32m16_Sreg, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(mov_sreg_rm16), "Mov", Form::Mov_Sreg_rm16, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(mov_sreg_r32m16), "Mov", Form::Mov_Sreg_r32m16, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    // Moves with control and debug registers leave the arithmetic flags undefined.
    {AT(mov_r32_cr), "Mov", Form::Mov_r32_cr, Flow::Next, std::nullopt, Cond::None, 0, kArith, 0},
    {AT(mov_cr_r32), "Mov", Form::Mov_cr_r32, Flow::Next, std::nullopt, Cond::None, 0, kArith, 0},
    {AT(mov_r32_dr), "Mov", Form::Mov_r32_dr, Flow::Next, std::nullopt, Cond::None, 0, kArith, 0},
    {AT(mov_dr_r32), "Mov", Form::Mov_dr_r32, Flow::Next, std::nullopt, Cond::None, 0, kArith, 0},
    // Comparisons and the index load of two-level switches
    {AT(cmp_eax_imm32), "Cmp", Form::Cmp_EAX_imm32, Flow::Next, std::nullopt, Cond::None, 0, kArith, 0},
    {AT(cmp_rm32_imm32), "Cmp", Form::Cmp_rm32_imm32, Flow::Next, std::nullopt, Cond::None, 0, kArith, 0},
    {AT(cmp_rm32_imm8), "Cmp", Form::Cmp_rm32_imm8, Flow::Next, std::nullopt, Cond::None, 0, kArith, 0},
    {AT(cmp_rm32_r32), "Cmp", Form::Cmp_rm32_r32, Flow::Next, std::nullopt, Cond::None, 0, kArith, 0},
    {AT(cmp_r32_rm32), "Cmp", Form::Cmp_r32_rm32, Flow::Next, std::nullopt, Cond::None, 0, kArith, 0},
    {AT(movzx_r32_rm8), "Movzx", Form::Movzx_r32_rm8, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(bswap_32), "Bswap", Form::Bswap_r32, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(bswap_16), "Bswap", Form::Bswap_r16, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(xlat_32), "Xlatb", Form::Xlatb_32, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(xlat_16), "Xlatb", Form::Xlatb_16, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    // Flags
    {AT(add_), "Add", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, kArith, 0},
    {AT(adc_), "Adc", Form::Other, Flow::Next, std::nullopt, Cond::None, CF, kArith, 0},
    {AT(inc_), "Inc", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, kArith & ~CF, 0},
    {AT(clc_), "Clc", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, CF, 0},
    {AT(stc_), "Stc", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, CF, 0},
    {AT(cmc_), "Cmc", Form::Other, Flow::Next, std::nullopt, Cond::None, CF, CF, 0},
    {AT(cld_), "Cld", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, DF, 0},
    {AT(std_), "Std", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, DF, 0},
    {AT(sahf_), "Sahf", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, CF | PF | AF | ZF | SF, 0},
    {AT(lahf_), "Lahf", Form::Other, Flow::Next, std::nullopt, Cond::None, CF | PF | AF | ZF | SF, 0, 0},
    {AT(bt_), "Bt", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, CF | PF | AF | SF | OF, 0},
    {AT(seta_), "Seta", Form::Other, Flow::Next, std::nullopt, Cond::A, CF | ZF, 0, 0},
    {AT(cmovbe_), "Cmovbe", Form::Other, Flow::Next, std::nullopt, Cond::BE, CF | ZF, 0, 0},
    {AT(rep_movsb), "Movsb", Form::Other, Flow::Next, std::nullopt, Cond::None, DF, 0, 0},
    {AT(repe_cmpsb), "Cmpsb", Form::Other, Flow::Next, std::nullopt, Cond::None, DF | ZF, kArith, 0},
    {AT(repne_scasb), "Scasb", Form::Other, Flow::Next, std::nullopt, Cond::None, DF | ZF, kArith, 0},
    {AT(rep_stosd), "Stosd", Form::Other, Flow::Next, std::nullopt, Cond::None, DF, 0, 0},
    {AT(lock_add), "Add", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, kArith, 0},
    // Shifts and rotates by an immediate count that masks to 0 touch no flag.
    {AT(shl_0), "Shl", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(shl_32), "Shl", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(shl_4), "Shl", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, kArith, 0},
    {AT(shl_1), "Shl", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, kArith, 0},
    {AT(shl_cl), "Shl", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, kArith, 0},
    {AT(sar_64), "Sar", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(rcl_1), "Rcl", Form::Other, Flow::Next, std::nullopt, Cond::None, CF, CF | OF, 0},
    {AT(rcr_32), "Rcr", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(shld_0), "Shld", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(shld_3), "Shld", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, kArith, 0},
    {AT(shrd_cl), "Shrd", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, kArith, 0},
    {AT(fcomi_), "Fcomi", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, kArith, 0},
    {AT(fcmovb_), "Fcmovb", Form::Other, Flow::Next, std::nullopt, Cond::B, CF, 0, 0},
    // Names
    {AT(cmpxchg8b_), "Cmpxchg8b", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, ZF, 0},
    {AT(fnstsw_), "Fnstsw", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(fwait_), "Wait", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(cli_), "Cli", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(sti_), "Sti", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(wbinvd_), "Wbinvd", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(in_dx), "In", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(out_imm), "Out", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(pause_), "Nop", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    // The guest processor runs F3 0F BC/BD as BSF/BSR, and the CET hint and F3 90 as NOPs.
    {AT(tzcnt_), "Bsf", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, kArith, 0},
    {AT(lzcnt_), "Bsr", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, kArith, 0},
    {AT(endbr32_), "Nop", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(paddb_mmx), "Paddb", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(addps_), "Addps", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(sfence_), "Sfence", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, 0, 0},
    {AT(imul3), "Imul", Form::Other, Flow::Next, std::nullopt, Cond::None, 0, kArith, 0},
};
#undef AT

// Checks every row of kCases in one pass. SCOPED_TRACE tags each failure with the row's label, so
// a failing row can be found without an index.
TEST(Decoder, FormsFlowTargetsConditionsFlagsStackAndNames) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        const DecodedInstruction d = must_decode(c.at);
        EXPECT_EQ(d.address, c.at);
        // Enum fields are compared through their name functions, so a mismatch prints readable
        // names rather than bare numbers.
        EXPECT_STREQ(mnemonic_name(d.mnemonic), c.name);
        EXPECT_STREQ(form_name(d.form), form_name(c.form));
        EXPECT_STREQ(flow_name(d.flow), flow_name(c.flow));
        // A row with no target expects the decoder to leave the target at 0.
        EXPECT_EQ(d.target, c.target.value_or(0));
        EXPECT_STREQ(cond_name(d.cond), cond_name(c.cond));
        // The flag masks are cast to int so that gtest prints them as numbers.
        EXPECT_EQ(int(d.flags_read), int(c.read));
        EXPECT_EQ(int(d.flags_changed), int(c.changed));
        EXPECT_EQ(d.stack_change, c.stack);
    }
}

// Each pair is a description for the failure message and an address in the image. Every one of
// these must be rejected, because the guest processor predates these extensions.
TEST(Decoder, InstructionsOfLaterProcessorsDoNotDecode) {
    const std::pair<const char*, uint32_t> later[] = {
        {"paddq xmm (SSE2)", paddq_sse2}, {"paddb xmm (SSE2)", paddb_sse2}, {"lfence (SSE2)", lfence_},
        {"popcnt", popcnt_},             {"movbe", movbe_},                 {"xend (RTM)", xend_},
        {"vaddps (AVX)", vaddps_},
    };
    for (const auto& [what, at] : later) {
        // Rejection means an empty optional, not an instruction marked invalid.
        EXPECT_FALSE(decode_instruction(bytes_at(at), at).has_value()) << what;
    }
}

// Works out the length from the image layout. This only holds while mov_rm16_sreg is placed
// directly after mov_rm32_imm32 in the image.
TEST(Decoder, LengthsAndTruncatedInput) {
    const DecodedInstruction d = must_decode(mov_rm32_imm32);
    EXPECT_EQ(d.length, mov_rm16_sreg - mov_rm32_imm32);
    // next() is the address plus the length, so it must land on the following label.
    EXPECT_EQ(d.next(), mov_rm16_sreg);
    // One byte short of the whole instruction is not an instruction.
    EXPECT_FALSE(decode_instruction(bytes_at(mov_rm32_imm32).first(d.length - 1), mov_rm32_imm32).has_value());
    // bytes_at gives up to 15 bytes. Cutting the view to exactly the instruction's length must
    // still decode, which shows the decoder reads no byte past the instruction.
    EXPECT_TRUE(decode_instruction(bytes_at(mov_rm32_imm32).first(d.length), mov_rm32_imm32).has_value());
    // Empty input, at any address, decodes to nothing.
    EXPECT_FALSE(decode_instruction({}, 0).has_value());
}

// Immediates are reported sign-extended to the operand width. An imm8 of -1 on a 32-bit push
// becomes 0xFFFFFFFF. The 16-bit push keeps 0x1234 without widening, and imul's -3 reads as
// 0xFFFFFFFD.
TEST(Decoder, ImmediatesAsTheInstructionUsesThem) {
    EXPECT_EQ(must_decode(push_imm8).immediate, 0xFFFFFFFFu);
    EXPECT_EQ(must_decode(push_imm32).immediate, 0x12345678u);
    EXPECT_EQ(must_decode(push_imm16).immediate, 0x1234u);
    EXPECT_EQ(must_decode(cmp_rm32_imm8).immediate, 0xFFFFFFFFu);
    EXPECT_EQ(must_decode(ret_imm).immediate, 8u);
    EXPECT_EQ(must_decode(int_2d).immediate, 0x2Du);
    EXPECT_EQ(must_decode(imul3).immediate, 0xFFFFFFFDu);
    // A relative branch reports its destination in target, so its displacement does not appear as
    // an immediate.
    EXPECT_EQ(must_decode(jmp_rel8).immediate, 0u);  // a relative branch has a target, not an immediate
}

// repe and rep share one prefix byte, so both report kPrefixRep; only repne has its own flag. The
// segment override is Reg::None when no override prefix is present.
TEST(Decoder, PrefixesAndSegments) {
    EXPECT_EQ(must_decode(rep_movsb).prefixes, kPrefixRep);
    EXPECT_EQ(must_decode(repe_cmpsb).prefixes, kPrefixRep);
    EXPECT_EQ(must_decode(repne_scasb).prefixes, kPrefixRepne);
    EXPECT_EQ(must_decode(lock_add).prefixes, kPrefixLock);
    EXPECT_EQ(must_decode(add_).prefixes, 0);
    EXPECT_EQ(must_decode(fs_load).segment_override, Reg::FS);
    EXPECT_EQ(must_decode(add_).segment_override, Reg::None);
    // The address-size prefix on loop_cx makes it count with CX, which shows up here as 16 address
    // bits.
    EXPECT_EQ(must_decode(loop_cx).address_bits, 16);
    EXPECT_EQ(must_decode(push_r16).operand_bits, 16);
}

// gprs_written is a bitmask with one bit per full register, at the position gpr_index gives.
TEST(Decoder, RegistersWritten) {
    auto bit = [](Reg r) { return 1u << gpr_index(r); };
    EXPECT_EQ(must_decode(mov_r32_imm32).gprs_written, bit(Reg::EAX));
    // Pop writes both its destination and ESP, because the stack pointer moves.
    EXPECT_EQ(must_decode(pop_r32).gprs_written, bit(Reg::ECX) | bit(Reg::ESP));
    EXPECT_EQ(must_decode(seta_).gprs_written, bit(Reg::EAX));  // AL is part of EAX
    EXPECT_EQ(must_decode(cmp_rm32_r32).gprs_written, 0u);
    EXPECT_EQ(must_decode(mov_rm32_imm32).gprs_written, 0u);  // a store writes memory only
    // Only the EAX bit is checked, since cmov writes its destination only when the condition
    // holds.
    EXPECT_NE(must_decode(cmovbe_).gprs_written & bit(Reg::EAX), 0u);  // written conditionally
    EXPECT_EQ(must_decode(lea_).gprs_written, bit(Reg::EDX));
    // String instructions step their pointer registers (and the count under a REP prefix).
    EXPECT_EQ(must_decode(rep_movsb).gprs_written, bit(Reg::ECX) | bit(Reg::ESI) | bit(Reg::EDI));
    EXPECT_EQ(must_decode(repe_cmpsb).gprs_written, bit(Reg::ECX) | bit(Reg::ESI) | bit(Reg::EDI));
    EXPECT_EQ(must_decode(repne_scasb).gprs_written, bit(Reg::ECX) | bit(Reg::EDI));
    EXPECT_EQ(must_decode(rep_stosd).gprs_written, bit(Reg::ECX) | bit(Reg::EDI));
}

TEST(Decoder, OperandDetails) {
    {
        // detail expands a decoded instruction into per-operand records that op(i) reads by
        // position. Here the source [ebx+esi*4+0x10] takes its default DS segment from the EBX
        // base.
        const InstructionDetail d = detail(must_decode(mov_sib));
        ASSERT_EQ(d.insn.operand_count, 2);
        EXPECT_EQ(d.op(0).kind, OperandKind::Register);
        EXPECT_EQ(d.op(0).reg, Reg::EAX);
        EXPECT_EQ(d.op(0).access, kAccessWrite);
        const Operand& m = d.op(1);
        EXPECT_EQ(m.kind, OperandKind::Memory);
        EXPECT_EQ(m.access, kAccessRead);
        EXPECT_EQ(m.bits, 32);
        EXPECT_EQ(m.mem.segment, Reg::DS);
        EXPECT_EQ(m.mem.base, Reg::EBX);
        EXPECT_EQ(m.mem.index, Reg::ESI);
        EXPECT_EQ(m.mem.scale, 4);
        EXPECT_EQ(m.mem.disp, 0x10);
        // memory_operand returns a pointer to the operand stored in d itself, not to a copy.
        EXPECT_EQ(d.memory_operand(), &d.op(1));
        // Only the address registers are read. EAX is just written, so its bit is absent.
        EXPECT_EQ(d.gprs_read, (1u << gpr_index(Reg::EBX)) | (1u << gpr_index(Reg::ESI)));
    }
    {
        // With EBP as the base, the default segment becomes SS, and the displacement is kept
        // signed (-8).
        const InstructionDetail d = detail(must_decode(lea_));
        EXPECT_EQ(d.op(1).mem.base, Reg::EBP);
        EXPECT_EQ(d.op(1).mem.segment, Reg::SS);
        EXPECT_EQ(d.op(1).mem.disp, -8);
    }
    {
        // A moffs form has neither base nor index. Its absolute address sits in the signed disp,
        // hence the cast, and its width follows AL (8 bits).
        const InstructionDetail d = detail(must_decode(mov_abs));
        EXPECT_EQ(d.op(0).reg, Reg::AL);
        EXPECT_EQ(d.op(1).mem.base, Reg::None);
        EXPECT_EQ(d.op(1).mem.index, Reg::None);
        EXPECT_EQ(static_cast<uint32_t>(d.op(1).mem.disp), 0x12345678u);
        EXPECT_EQ(d.op(1).bits, 8);
    }
    {
        // A jump through a table, [table+eax*4], with no base register. The table address is held
        // as the displacement.
        const InstructionDetail d = detail(must_decode(jmp_rm32_mem));
        EXPECT_EQ(d.op(0).mem.base, Reg::None);
        EXPECT_EQ(d.op(0).mem.index, Reg::EAX);
        EXPECT_EQ(d.op(0).mem.scale, 4);
        EXPECT_EQ(static_cast<uint32_t>(d.op(0).mem.disp), table);
    }
    {
        // The port register DX is an implicit operand of in, which is why is_explicit is false.
        const InstructionDetail d = detail(must_decode(in_dx));
        ASSERT_EQ(d.insn.operand_count, 2);
        EXPECT_EQ(d.op(0).reg, Reg::AL);
        EXPECT_EQ(d.op(1).reg, Reg::DX);
        EXPECT_FALSE(d.op(1).is_explicit);
    }
    {
        // For out with an immediate port, the port 0x80 comes first and EAX is the source.
        const InstructionDetail d = detail(must_decode(out_imm));
        EXPECT_EQ(d.op(0).kind, OperandKind::Immediate);
        EXPECT_EQ(d.op(0).imm, 0x80u);
        EXPECT_EQ(d.op(1).reg, Reg::EAX);
    }
    {
        // enter's frame size is a 16-bit immediate and its nesting level an 8-bit one; each
        // operand reports its own width.
        const InstructionDetail d = detail(must_decode(enter_2));
        EXPECT_EQ(d.op(0).imm, 8u);
        EXPECT_EQ(d.op(0).imm_bits, 16);
        EXPECT_EQ(d.op(1).imm, 2u);
        EXPECT_EQ(d.op(1).imm_bits, 8);
    }
    {
        // The shift-by-one encoding carries no count byte, yet it still lists an implicit
        // immediate 1. Its destination is both read and written.
        const InstructionDetail d = detail(must_decode(shl_1));
        ASSERT_EQ(d.insn.operand_count, 2);
        EXPECT_EQ(d.op(1).kind, OperandKind::Immediate);
        EXPECT_EQ(d.op(1).imm, 1u);
        EXPECT_FALSE(d.op(1).is_explicit);
        EXPECT_EQ(d.op(0).access, kAccessRead | kAccessWrite);
    }
    {
        // A sign-extended imm8 keeps both its encoded width (8) and its extended value, with
        // imm_signed set.
        const InstructionDetail d = detail(must_decode(push_imm8));
        EXPECT_EQ(d.op(0).imm, 0xFFFFFFFFu);
        EXPECT_EQ(d.op(0).imm_bits, 8);
        EXPECT_TRUE(d.op(0).imm_signed);
    }
    {
        // A far pointer operand holds the offset in imm and the code segment selector separately.
        const InstructionDetail d = detail(must_decode(jmp_ptr1632));
        EXPECT_EQ(d.op(0).kind, OperandKind::Pointer);
        EXPECT_EQ(d.op(0).imm, target);
        EXPECT_EQ(d.op(0).selector, 8);
    }
    {
        const InstructionDetail d = detail(must_decode(mov_r32_cr));
        EXPECT_EQ(d.op(0).reg, Reg::EAX);
        EXPECT_EQ(d.op(1).reg, Reg::CR0);
    }
    {
        // The x87 stack registers are reported as ST0 and ST1, in operand order.
        const InstructionDetail d = detail(must_decode(fcomi_));
        EXPECT_EQ(d.op(0).reg, Reg::ST0);
        EXPECT_EQ(d.op(1).reg, Reg::ST1);
    }
}

// gpr_index maps every sub-register to the 0..7 index of its full register, so AH maps to 0 like
// EAX and DI to 7. Registers outside the general-purpose set map to -1.
TEST(Decoder, RegisterHelpers) {
    EXPECT_EQ(gpr_index(Reg::AH), 0);
    EXPECT_EQ(gpr_index(Reg::BH), 3);
    EXPECT_EQ(gpr_index(Reg::DI), 7);
    EXPECT_EQ(gpr_index(Reg::ESP), 4);
    EXPECT_EQ(gpr_index(Reg::FS), -1);
    EXPECT_EQ(full_gpr(Reg::CH), Reg::ECX);
    EXPECT_TRUE(is_high_byte(Reg::DH));
    EXPECT_FALSE(is_high_byte(Reg::DL));
    // reg_bits reports the register's own width, not the width of its full register.
    EXPECT_EQ(reg_bits(Reg::AX), 16u);
    EXPECT_EQ(reg_bits(Reg::XMM3), 128u);
    EXPECT_STREQ(reg_name(Reg::EDI), "edi");
    EXPECT_STREQ(reg_name(Reg::XMM7), "xmm7");
    EXPECT_STREQ(reg_name(Reg::DR7), "dr7");
}

// The name functions return this project's own spellings: mnemonics capitalised once, and form
// names identical to the enumerator names.
TEST(Decoder, NamesAreTheProjectsOwn) {
    EXPECT_STREQ(mnemonic_name(Mnemonic::Invalid), "INVALID");
    EXPECT_STREQ(form_name(Form::Jmp_ptr1632), "Jmp_ptr1632");
    EXPECT_STREQ(form_name(Form::Jmp_m1632), "Jmp_m1632");
    EXPECT_STREQ(form_name(Form::Mov_r32_cr), "Mov_r32_cr");
    EXPECT_STREQ(form_name(Form::Mov_Sreg_r32m16), "Mov_Sreg_r32m16");
    // Every mnemonic name is capitalised once and unique.
    std::set<std::string> seen;
    // The loop starts at 1 and stops before Count, so the all-capitals INVALID checked above does
    // not break the one-capital rule. A duplicate name fails through set::insert returning false.
    for (int i = 1; i < static_cast<int>(Mnemonic::Count); ++i) {
        const std::string name = mnemonic_name(static_cast<Mnemonic>(i));
        ASSERT_FALSE(name.empty());
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(name[0]))) << name;
        for (size_t k = 1; k < name.size(); ++k) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(name[k]))) << name;
        EXPECT_TRUE(seen.insert(name).second) << name;
    }
    EXPECT_TRUE(is_x87(Mnemonic::Fld));
    EXPECT_TRUE(is_x87(Mnemonic::Fcmovb));
    // Per is_x87, Fxsave and Wait do not count as x87 mnemonics, though Fld and Fcmovb do.
    EXPECT_FALSE(is_x87(Mnemonic::Fxsave));
    EXPECT_FALSE(is_x87(Mnemonic::Wait));
    EXPECT_TRUE(is_string_instruction(Mnemonic::Stosd));
    EXPECT_FALSE(is_string_instruction(Mnemonic::Mov));
}

// intel_text prints lower-case Intel syntax. Branch targets are printed as 0x followed by eight
// upper-case hex digits, so the expected text is built with the same format.
TEST(Decoder, IntelText) {
    EXPECT_EQ(intel_text(must_decode(mov_sib)), "mov eax, [ebx+esi*4+0x10]");
    char buf[64];
    std::snprintf(buf, sizeof buf, "jmp 0x%08X", target);
    EXPECT_EQ(intel_text(must_decode(jmp_rel32)), buf);
    // rfind with position 0 checks only for a prefix, so any operand text after "rep stosd" may
    // vary.
    EXPECT_EQ(intel_text(must_decode(rep_stosd)).rfind("rep stosd", 0), 0u);
}

}  // namespace
}  // namespace tarvex
