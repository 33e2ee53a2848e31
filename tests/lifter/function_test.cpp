// Function shape, wrappers, labels and safepoints, and the control-transfer lowering, against the texts
// generated code must have.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "lift/control.h"
#include "lift/function.h"
#include "lift/locals.h"
#include "lift/x87.h"
#include "lifter_support.h"

using namespace lifter_test;
using namespace tarvex;
using tarvex::lift::LiftContext;

namespace {

const Bytes kMovEax1{0xB8, 0x01, 0x00, 0x00, 0x00};
const Bytes kRet{0xC3};

Program program_of(const std::vector<Function>& functions) {
    Program p;
    for (const Function& f : functions) p.functions[f.entry] = f;
    return p;
}

Function mov_ret_at(uint32_t entry) {
    auto code = run_at(entry, {kMovEax1, kRet});
    return function(entry, {block(code, BlockEnd::ret(0))});
}

std::string lift_text(const Program& program, uint32_t entry, LiftContext& context) {
    auto result = lift::lift_function(context, program, program.functions.at(entry));
    EXPECT_TRUE(result.ok());
    return result.ok() ? *result : std::string();
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(FunctionLifter, MovRetIsExactlyTheseLines) {
    const Program program = program_of({mov_ret_at(0x12340)});
    const auto& insns = program.functions.at(0x12340).blocks.at(0x12340).instructions;
    LiftContext context;
    EXPECT_EQ(lift_text(program, 0x12340, context),
              "void f_00012340(GuestContext *ctx) {\n"
              "  (void)ctx;\n"
              "  if (__builtin_expect(ctx->preempt, 0)) zr4_safepoint(ctx);\n"
              "  ZR4_WINDOW_LOCAL;\n"
              "  uint32_t zr4_eax = ctx->r[EAX], zr4_esp = ctx->r[ESP];\n" +
                  comment(insns[0]) + "  zr4_eax = 0x1u;\n" + comment(insns[1]) +
                  "  ctx->eip = M32(zr4_esp);\n"
                  "  zr4_esp += 4;\n"
                  "  ctx->r[EAX] = zr4_eax; ctx->r[ESP] = zr4_esp; return;\n"
                  "}\n");
    EXPECT_TRUE(context.unimpl.empty());
}

TEST(FunctionLifter, HleEntryIsThreeLinesAndIgnoresTheOtherWrappers) {
    Profile profile;
    profile.functions[0x12340] = FuncSpec{"Thing", std::string("ThingHandler"), std::string("h"), std::string("e"),
                                          false, true};
    const Program program = program_of({mov_ret_at(0x12340)});
    LiftContext context;
    context.profile = &profile;
    EXPECT_EQ(lift_text(program, 0x12340, context),
              "void f_00012340(GuestContext *ctx) {\n"
              "  zr4_hle(ctx, 0x00012340u, \"ThingHandler\");\n"
              "}\n");
}

TEST(FunctionLifter, WrappersNestInOrderAndDeclareTheFunctionItself) {
    Profile profile;
    profile.functions[0x12340] = FuncSpec{"Thing", std::nullopt, std::string("OnEnter"), std::string("OnExit"),
                                          false, true};
    const Program program = program_of({mov_ret_at(0x12340)});
    LiftContext context;
    context.profile = &profile;
    const std::string text = lift_text(program, 0x12340, context);
    const size_t proto = text.find("void f_00012340(GuestContext *ctx);\n");
    const size_t inner = text.find("static void f_00012340_inner(GuestContext *ctx) {\n  zr4_hle(ctx, 0x00012340u, \"OnEnter\");\n");
    const size_t body = text.find("static void f_00012340_body(GuestContext *ctx) {\n  f_00012340_inner(ctx);\n"
                                  "  zr4_hle(ctx, 0x00012340u, \"OnExit\");\n}\n");
    const size_t outer = text.find("void f_00012340(GuestContext *ctx) {\n  zr4_hle(ctx, 0x00012340u, \"@trace\");\n"
                                   "  f_00012340_body(ctx);\n  zr4_hle(ctx, 0x00012340u, \"@traceret\");\n}\n");
    ASSERT_EQ(proto, 0u) << text;
    ASSERT_NE(inner, std::string::npos) << text;
    ASSERT_NE(body, std::string::npos) << text;
    ASSERT_NE(outer, std::string::npos) << text;
    EXPECT_LT(inner, body);
    EXPECT_LT(body, outer);

    // A hook alone keeps the name and only adds the hook call as the first statement.
    profile.functions[0x12340] = FuncSpec{"Thing", std::nullopt, std::string("OnEnter"), std::nullopt, false, false};
    const std::string hooked = lift_text(program, 0x12340, context);
    EXPECT_EQ(hooked.rfind("void f_00012340(GuestContext *ctx);\nvoid f_00012340(GuestContext *ctx) {\n"
                           "  zr4_hle(ctx, 0x00012340u, \"OnEnter\");\n  (void)ctx;\n",
                           0),
              0u)
        << hooked;
    // Without a profile entry nothing is declared.
    LiftContext plain;
    EXPECT_EQ(lift_text(program, 0x12340, plain).rfind("void f_00012340(GuestContext *ctx) {\n", 0), 0u);
}

TEST(FunctionLifter, LoopBackToEntryGetsLabelAfterLandingAndOneSafepoint) {
    // entry: dec ecx; jnz entry; nop; ret  -- the ret block follows the branch
    const uint32_t entry = 0x12340;
    auto loop = run_at(entry, {{0x49}, {0x75, 0xFD}});
    auto tail = run_at(loop.back().next(), {{0x90}, kRet});
    const Program program = program_of(
        {function(entry, {block(loop, BlockEnd::branch(entry, tail.front().address)), block(tail, BlockEnd::ret(0))})});
    LiftContext context;
    context.eh_frame_functions.insert(entry);
    const std::string text = lift_text(program, entry, context);
    const std::string expected_head =
        "void f_00012340(GuestContext *ctx) {\n"
        "  (void)ctx;\n"
        "  ZR4Landing zr4_land;\n"
        "  zr4_land_push(ctx, &zr4_land);\n"
        "  if (setjmp(zr4_land.jb)) {\n"
        "    zr4_land_resume(ctx, &zr4_land);\n"
        "    return;\n"
        "  }\n"
        "  ZR4_WINDOW_LOCAL;\n"
        "  uint32_t zr4_ecx = ctx->r[ECX], zr4_esp = ctx->r[ESP];\n"
        "  uint8_t zr4_zf = ctx->zf;\n"
        "L_00012340:;\n"
        // The safepoint looks at no flag and changes no register: the registers go out, the locals stay.
        "  if (__builtin_expect(ctx->preempt, 0)) { ctx->r[ECX] = zr4_ecx; ctx->r[ESP] = zr4_esp; "
        "zr4_safepoint(ctx); }\n";
    EXPECT_EQ(text.substr(0, expected_head.size()), expected_head) << text;
    EXPECT_EQ(count_of(text, "zr4_safepoint"), 1u);
    EXPECT_NE(text.find("  if ((uint32_t)(zr4_ecx) != 0) goto L_00012340;\n"), std::string::npos) << text;
    // The fall-through block is the next one: no goto, and nothing jumps to it, so no label.
    EXPECT_EQ(text.find("L_00012343"), std::string::npos) << text;
    // The NOP leaves only its comment: the next line is the RET's comment.
    EXPECT_NE(text.find(comment(tail[0]) + comment(tail[1])), std::string::npos) << text;
}

TEST(FunctionLifter, ForwardBranchAddsLabelButNoSafepoint) {
    // entry: test eax, eax; jz skip; inc eax; skip: ret
    const uint32_t entry = 0x20000;
    auto head = run_at(entry, {{0x85, 0xC0}, {0x74, 0x01}});
    auto mid = run_at(head.back().next(), {{0x40}});
    auto tail = run_at(mid.back().next(), {kRet});
    const Program program = program_of({function(
        entry, {block(head, BlockEnd::branch(tail[0].address, mid[0].address)),
                block(mid, BlockEnd::fall_through(tail[0].address)), block(tail, BlockEnd::ret(0))})});
    LiftContext context;
    const std::string text = lift_text(program, entry, context);
    EXPECT_NE(text.find("  if ((uint32_t)((zr4_eax) & (zr4_eax)) == 0) goto L_00020005;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("L_00020005:;\n  /* 00020005"), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "zr4_safepoint"), 1u) << text;  // the entry's only
}

TEST(FunctionLifter, SafepointsGoWhereCyclesClose) {
    // Each case: blocks of one nop each, by start, with their ends; the entry is the first. A jump back to a
    // join point that starts no cycle gets no test; every cycle gets one, also one the entry does not reach.
    const Bytes kNop{0x90};
    struct Shape {
        const char* name;
        std::vector<std::pair<uint32_t, BlockEnd>> blocks;
        std::set<uint32_t> expected;
    };
    const std::vector<Shape> shapes = {
        {"loop on a block below its exit",
         {{0x100, BlockEnd::fall_through(0x101)}, {0x101, BlockEnd::branch(0x101, 0x102)}, {0x102, BlockEnd::ret(0)}},
         {0x101}},
        {"out-of-line path jumping back to the join",
         {{0x100, BlockEnd::branch(0x110, 0x101)}, {0x101, BlockEnd::fall_through(0x102)}, {0x102, BlockEnd::ret(0)},
          {0x110, BlockEnd::jump(0x102)}},
         {}},
        {"loop entered at its high block",
         {{0x100, BlockEnd::jump(0x120)}, {0x110, BlockEnd::jump(0x120)}, {0x120, BlockEnd::branch(0x110, 0x121)},
          {0x121, BlockEnd::ret(0)}},
         {0x120}},
        {"loop the entry does not reach",
         {{0x100, BlockEnd::ret(0)}, {0x110, BlockEnd::fall_through(0x111)}, {0x111, BlockEnd::branch(0x110, 0x112)},
          {0x112, BlockEnd::ret(0)}},
         {0x110}},
        {"jump table whose cases return to its block",
         {{0x100, BlockEnd::fall_through(0x101)}, {0x101, BlockEnd::jump_table({0x102, 0x103, 0x104}, 0x2000)},
          {0x102, BlockEnd::jump(0x101)}, {0x103, BlockEnd::ret(0)}, {0x104, BlockEnd::jump(0x103)}},
         {0x101}},
    };
    for (const Shape& shape : shapes) {
        std::vector<Block> blocks;
        for (const auto& [start, end] : shape.blocks) blocks.push_back(block(run_at(start, {kNop}), end));
        const Function f = function(shape.blocks.front().first, blocks);
        EXPECT_EQ(lift::backward_edge_targets(f), shape.expected) << shape.name;
    }
}

TEST(FunctionLifter, BlocksBelowTheEntryAreReachedOnlyThroughTheEntry) {
    // entry 0x20010: jmp 0x20000; the block at 0x20000 (below the entry): mov eax, 1; ret
    auto low = run_at(0x20000, {kMovEax1, kRet});
    auto entry = run_at(0x20010, {{0xEB, 0xEE}});
    const Program program =
        program_of({function(0x20010, {block(low, BlockEnd::ret(0)), block(entry, BlockEnd::jump(0x20000))})});
    LiftContext context;
    const std::string text = lift_text(program, 0x20010, context);
    EXPECT_EQ(text.rfind("void f_00020010(GuestContext *ctx) {\n  (void)ctx;\n  ZR4_WINDOW_LOCAL;\n"
                        "  uint32_t zr4_eax = ctx->r[EAX], zr4_esp = ctx->r[ESP];\n  goto L_00020010;\nL_00020000:;\n", 0), 0u)
        << text;
    EXPECT_NE(text.find("L_00020010:;\n  if (__builtin_expect(ctx->preempt, 0)) { ctx->r[EAX] = zr4_eax; ctx->r[ESP] = zr4_esp; "
                        "zr4_safepoint(ctx); }\n"), std::string::npos)
        << text;
}

// C1 (rounded up) is fetched from the host only where the guest may see it: not when the next x87
// instruction of the block replaces it, but before FNSTSW and at the end of the block.
TEST(FunctionLifter, X87RoundUpBitIsKeptWhereItMayBeRead) {
    // fld1; fmul st0, st0; fstp dword [eax]; fld1; fmul st0, st0; fnstsw ax; fld1; fstp dword [eax]; ret
    auto code = run_at(0x12340, {{0xD9, 0xE8}, {0xD8, 0xC8}, {0xD9, 0x18}, {0xD9, 0xE8}, {0xD8, 0xC8}, {0xDF, 0xE0},
                                 {0xD9, 0xE8}, {0xD9, 0x18}, kRet});
    const Program program = program_of({function(0x12340, {block(code, BlockEnd::ret(0))})});
    LiftContext context;
    const std::string text = lift_text(program, 0x12340, context);
    EXPECT_NE(text.find(comment(code[1]) + "  if (zr4_x87_need(ctx, 0, 0, 0)) ZR4_ST(ctx, 0) = zr4_x87_fmul_v("
                                            "ZR4_ST(ctx, 0), ZR4_ST(ctx, 0));\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(comment(code[2]) + "  zr4_x87_st32_at(ZR4_HOST((uint32_t)(zr4_eax)), zr4_x87_get(ctx, 0));\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(comment(code[4]) + "  if (zr4_x87_need(ctx, 0, 0, 0)) ZR4_ST(ctx, 0) = zr4_x87_fmul(ctx, "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(comment(code[7]) + "  zr4_x87_fst32(ctx, "), std::string::npos) << text;
}

// Past a block's end C1 is followed through the blocks on every path: blocks without x87 code pass it on,
// until an x87 instruction replaces it or something may read it.
TEST(FunctionLifter, X87RoundUpBitIsFollowedThroughBlocksWithoutX87Code) {
    // 12340: fld1; fmul st0, st0; fstp dword [eax] / 12346: inc ecx / 12347: <probe>; ret
    struct Case {
        const char* what;
        Bytes probe;
        bool kept;
    };
    const Case cases[] = {
        {"a load replaces it", {0xD9, 0xE8}, false},  // fld1
        {"fnstsw reads it", {0xDF, 0xE0}, true},      // fnstsw ax
        {"the return may pass it on", {0x90}, true},  // nop
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto first = run_at(0x12340, {{0xD9, 0xE8}, {0xD8, 0xC8}, {0xD9, 0x18}});
        auto second = run_at(0x12346, {{0x41}});
        auto third = run_at(0x12347, {c.probe, kRet});
        const Program program = program_of({function(
            0x12340, {block(first, BlockEnd::fall_through(0x12346)), block(second, BlockEnd::fall_through(0x12347)),
                      block(third, BlockEnd::ret(0))})});
        LiftContext context;
        const std::string text = lift_text(program, 0x12340, context);
        const size_t store = text.find(comment(first[2]));
        ASSERT_NE(store, std::string::npos) << text;
        const std::string kept = "    zr4_x87_fst32_c1(&zr4_sw, ZR4_HOST((uint32_t)(zr4_eax)), ";
        EXPECT_EQ(text.compare(store + comment(first[2]).size(), kept.size(), kept) == 0, c.kept) << text;
    }
}

// The control-word load and store neither read nor change C1, so they pass it on; a direct call passes it
// to its callee, which may read it first (kept) or replace it first (not kept), unless the callee is one
// whose entry runtime code may see the state (an exception-frame function).
TEST(FunctionLifter, X87RoundUpBitPassesControlWordsAndCalleesThatReplaceItFirst) {
    constexpr uint32_t kCallee = 0x12400;
    const Bytes call = {0xE8, 0xB5, 0x00, 0x00, 0x00};  // at 0x12346: call 0x12400
    struct Case {
        const char* what;
        std::vector<Bytes> probe;   // after fld1; fmul st0, st0; fstp dword [eax], then ret
        std::vector<Bytes> callee;  // at 0x12400, then ret
        bool eh_frame;
        bool kept;
    };
    const Case cases[] = {
        {"fnstcw, then a load", {{0xD9, 0x39}, {0xD9, 0xE8}}, {}, false, false},
        {"fldcw, then a load", {{0xD9, 0x29}, {0xD9, 0xE8}}, {}, false, false},
        {"fnstcw, then fnstsw", {{0xD9, 0x39}, {0xDF, 0xE0}}, {}, false, true},
        {"a callee that loads first", {call}, {{0xD9, 0xE8}, {0xDD, 0xD8}}, false, false},
        {"a callee that reads it first", {call}, {{0xDF, 0xE0}}, false, true},
        {"a callee without x87 code returns it", {call}, {{0x41}}, false, true},
        {"an exception-frame callee", {call}, {{0xD9, 0xE8}, {0xDD, 0xD8}}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<tarvex::DecodedInstruction> code = run_at(0x12340, {{0xD9, 0xE8}, {0xD8, 0xC8}, {0xD9, 0x18}});
        for (const Bytes& b : c.probe) code.push_back(insn_at(code.back().next(), b));
        code.push_back(insn_at(code.back().next(), kRet));
        std::vector<tarvex::Function> functions = {function(0x12340, {block(code, BlockEnd::ret(0))})};
        if (!c.callee.empty()) {
            std::vector<tarvex::DecodedInstruction> body;
            uint32_t at = kCallee;
            for (const Bytes& b : c.callee) at = body.emplace_back(insn_at(at, b)).next();
            body.push_back(insn_at(at, kRet));
            functions.push_back(function(kCallee, {block(body, BlockEnd::ret(0))}));
        }
        LiftContext context;
        if (c.eh_frame) context.eh_frame_functions.insert(kCallee);
        const std::string text = lift_text(program_of(functions), 0x12340, context);
        const size_t store = text.find(comment(code[2]));
        ASSERT_NE(store, std::string::npos) << text;
        const std::string form = c.kept ? "    zr4_x87_fst32_c1(&zr4_sw, ZR4_HOST((uint32_t)(zr4_eax)), "
                                        : "    zr4_x87_st32_at(ZR4_HOST((uint32_t)(zr4_eax)), ";
        EXPECT_EQ(text.compare(store + comment(code[2]).size(), form.size(), form), 0) << text;
    }
}

// Straight x87 code gets a form with the register stack in locals behind one check; a run hands the values
// it leaves to the run of the next block, C1 is not fetched where the next block replaces it first, and
// whatever may touch the x87 state outside a run (a runtime entry, the safepoint) forgets the handed values.
TEST(FunctionLifter, X87RunsKeepTheStackInLocalsAndHandValuesOn) {
    // 12340: fld1; fadd st0, st0 / 12344: fstp dword [eax]; int3; ret
    auto first = run_at(0x12340, {{0xD9, 0xE8}, {0xD8, 0xC0}});
    auto second = run_at(0x12344, {{0xD9, 0x18}, {0xCC}, kRet});
    const Program program = program_of({function(
        0x12340, {block(first, BlockEnd::fall_through(0x12344)), block(second, BlockEnd::ret(0))})});
    LiftContext context;
    const std::string text = lift_text(program, 0x12340, context);
    auto has = [&](const std::string& part) { return text.find(part) != std::string::npos; };
    // The push needs ST(7) empty, the second run needs its ST(0) valid.
    EXPECT_TRUE(has("if (zr4_x87_fast_ok(ctx, zr4_t0, 0x0u, 0x80u)) {")) << text;
    EXPECT_TRUE(has("if (zr4_x87_fast_ok(ctx, zr4_t0, 0x1u, 0x0u)) {")) << text;
    // C1 of the addition cannot be seen (the next block stores first): no fetch in either form.
    EXPECT_TRUE(has(comment(first[1]) + "    zr4_f7 = zr4_x87_fadd_v(zr4_f7, zr4_f7);\n")) << text;
    EXPECT_TRUE(has(comment(first[1]) + "  if (zr4_x87_need(ctx, 0, 0, 0)) ZR4_ST(ctx, 0) = zr4_x87_fadd_v("
                                        "ZR4_ST(ctx, 0), ZR4_ST(ctx, 0));\n"))
        << text;
    // The first run leaves ST(0) in zr4_f7 and hands it on; the store's C1 may be read after the int3.
    EXPECT_TRUE(has("    zr4_k0 = zr4_f7;\n    zr4_kt = (zr4_t0 + 7u) & 7u;\n")) << text;
    EXPECT_TRUE(has("if (!(zr4_kk >> 0 & 1u)) zr4_k0 = zr4_x87_ldt_at(")) << text;
    EXPECT_TRUE(has("long double zr4_f0 = zr4_k0;")) << text;
    // What the first run knows at its end (ST(0) valid in zr4_k0, ST(1..7) as before) covers the second
    // run's need without the context.
    EXPECT_TRUE(has("zr4_kk = 0x10001u | ((((zr4_kk >> 8 & 0x7fu) | (zr4_kk >> 8 & 0x7fu) << 8) >> 7 & 0xFFu) << 8);"))
        << text;
    EXPECT_TRUE(has("int zr4_ok = (zr4_kk & 0x10001u) == 0x10001u;")) << text;
    EXPECT_TRUE(has("zr4_x87_fst32_c1(&zr4_sw, ZR4_HOST((uint32_t)(zr4_eax)), zr4_f0);")) << text;
    const size_t interrupt = text.find("zr4_interrupt(ctx, 0x00012346u, 0x3u);");
    ASSERT_NE(interrupt, std::string::npos) << text;
    EXPECT_EQ(text.find("zr4_kt = 8u;", interrupt), text.find('\n', interrupt) + 3) << text;
    // The entry's safepoint runs before anything is handed on; a safepoint inside the body forgets.
    EXPECT_LT(text.find("zr4_safepoint(ctx);"), text.find("uint32_t zr4_kt = 8u")) << text;
    // 12340: fld1; fstp dword [eax]; jmp 12340
    auto loop = run_at(0x12340, {{0xD9, 0xE8}, {0xD9, 0x18}, {0xEB, 0xFA}});
    const Program looping = program_of({function(0x12340, {block(loop, BlockEnd::jump(0x12340))})});
    LiftContext loop_context;
    const std::string loop_text = lift_text(looping, 0x12340, loop_context);
    EXPECT_NE(loop_text.find("zr4_safepoint(ctx); zr4_kt = 8u;"), std::string::npos) << loop_text;
}

TEST(FunctionLifter, X87RunsLeavePoppedValuesOnlyWhereNothingReadsEmptyRegisters) {
    // 12340: fld1; fstp dword [eax]; <probe>; ret. The run pops what it pushed into ST(7)'s register.
    struct Case {
        const char* what;
        Bytes probe;
        uint32_t import_ordinal;  // 0: no kernel import
        bool unseen;
    };
    const Case cases[] = {
        {"plain x87", {0xD9, 0xE0}, 0, true},                     // fchs
        {"fnsave", {0xDD, 0x30}, 0, false},                       // fnsave [eax]
        {"fxsave", {0x0F, 0xAE, 0x00}, 0, false},                 // fxsave [eax]
        {"fxam (C1 is an empty register's sign)", {0xD9, 0xE5}, 0, false},
        {"fldenv (tags without registers)", {0xD9, 0x20}, 0, false},
        {"mmx", {0x0F, 0x77}, 0, false},                          // emms
        {"cvtpi2ps (an MMX source)", {0x0F, 0x2A, 0xC0}, 0, false}, // cvtpi2ps xmm0, mm0
        {"KeRestoreFloatingPointState import", {0xD9, 0xE0}, 139, false},
        {"another import", {0xD9, 0xE0}, 140, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto code = run_at(0x12340, {{0xD9, 0xE8}, {0xD9, 0x18}, c.probe, kRet});
        const Program program = program_of({function(0x12340, {block(code, BlockEnd::ret(0))})});
        std::map<uint32_t, uint32_t> slots;
        if (c.import_ordinal) slots[0x30000] = c.import_ordinal;
        EXPECT_EQ(lift::x87_empty_registers_unseen(program, slots), c.unseen);
    }
    auto code = run_at(0x12340, {{0xD9, 0xE8}, {0xD9, 0x18}, kRet});
    const Program program = program_of({function(0x12340, {block(code, BlockEnd::ret(0))})});
    for (bool unseen : {false, true}) {
        LiftContext context;
        context.x87_empty_unseen = unseen;
        const std::string text = lift_text(program, 0x12340, context);
        // The popped register's value is marked for the context (written out before the return) only where
        // something may read it.
        EXPECT_NE(text.find(unseen ? "zr4_kd = 0x0u" : "zr4_kd = 0x80u"), std::string::npos) << text;
        EXPECT_NE(text.find("ZR4_X87_FLUSH(); ctx->r[ESP] = zr4_esp; return;"), std::string::npos) << text;
        // A push and its pop leave the tags and the top as they were: the status word is all the run writes.
        EXPECT_NE(text.find("    ctx->fsw = zr4_sw;\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("zr4_x87_fast_end("), std::string::npos) << text;
    }
}

TEST(FunctionLifter, BranchOutsideAndMissingEntryFailTheLift) {
    const uint32_t entry = 0x20000;
    auto code = run_at(entry, {{0xEB, 0x10}});  // jmp entry+0x12, which is no block
    Program program = program_of({function(entry, {block(code, BlockEnd::jump(entry + 0x12))})});
    LiftContext context;
    auto result = lift::lift_function(context, program, program.functions.at(entry));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(check_error_text(result.error()),
              "block 0x00020000 branches to 0x00020012, which is not a block of the function");

    Function empty;
    empty.entry = 0x30000;
    auto missing = lift::lift_function(context, program, empty);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(std::holds_alternative<NoEntryBlock>(missing.error()));
}

// ---------------------------------------------------------------------------------------------
// Calls

TEST(ControlLowering, CallForms) {
    const Program program = program_of({mov_ret_at(0x401000)});
    struct Case {
        const char* what;
        Bytes bytes;
        bool check_ret;
        std::string expected;
        const char* counted;  // tally entry it adds, or null
    };
    const std::vector<Case> cases = {
        {"known function, checked", {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, true,
         "  ctx->r[ESP] -= 4;\n  M32(ctx->r[ESP]) = 0x00401005u;\n  f_00401000(ctx);\n"
         "  if (ctx->eip != 0x00401005u) zr4_ret_mismatch(ctx, 0x00401005u, ctx->eip);\n",
         nullptr},
        {"known function, unchecked", {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, false,
         "  ctx->r[ESP] -= 4;\n  M32(ctx->r[ESP]) = 0x00401005u;\n  f_00401000(ctx);\n", nullptr},
        {"kernel slot", {0xFF, 0x15, 0x00, 0x01, 0x02, 0x00}, true,
         "  ctx->r[ESP] -= 4;\n  M32(ctx->r[ESP]) = 0x00401006u;\n  zr4_kernel_call(ctx, 49);\n", nullptr},
        {"terminating slot of the import range", {0xFF, 0x15, 0x08, 0x01, 0x02, 0x00}, true,
         "  zr4_unimpl(ctx, 0x00401000u, \"kernel slot\");\n", "kernel slot"},
        {"register", {0xFF, 0xD0}, false,
         "  {\n    uint32_t t = ctx->r[EAX];\n    ctx->r[ESP] -= 4;\n    M32(ctx->r[ESP]) = 0x00401002u;\n"
         "    zr4_call_indirect(ctx, t);\n  }\n",
         nullptr},
        {"stack operand is read before the push", {0xFF, 0x54, 0x24, 0x04}, false,
         "  {\n    uint32_t t = M32((uint32_t)(ctx->r[ESP] + 0x4u));\n    ctx->r[ESP] -= 4;\n"
         "    M32(ctx->r[ESP]) = 0x00401004u;\n    zr4_call_indirect(ctx, t);\n  }\n",
         nullptr},
        {"unknown direct target", {0xE8, 0xFB, 0x0F, 0x00, 0x00}, false,
         "  ctx->r[ESP] -= 4;\n  M32(ctx->r[ESP]) = 0x00401005u;\n  zr4_call_indirect(ctx, 0x00402000u);\n",
         "call to unknown function"},
    };
    for (const Case& c : cases) {
        LiftContext context;
        context.check_ret = c.check_ret;
        context.kernel_slots = {{0x20100, 49}, {0x20104, 50}};
        context.kernel_imports = {0x20100, 0x2010C};
        std::string out;
        ASSERT_TRUE(lift::lower_call(out, insn_at(0x401000, c.bytes), program, context)) << c.what;
        EXPECT_EQ(out, c.expected) << c.what;
        if (c.counted) {
            EXPECT_EQ(context.unimpl, (lift::UnimplTally{{c.counted, 1}})) << c.what;
        } else {
            EXPECT_TRUE(context.unimpl.empty()) << c.what;
        }
    }
    // A far call is declined.
    LiftContext context;
    std::string out;
    EXPECT_FALSE(lift::lower_call(out, insn_at(0x401000, {0x9A, 0, 0, 0, 0, 0x08, 0}), program, context));
}

// ---------------------------------------------------------------------------------------------
// Block ends

namespace {

// Lowers the end of the first block of a function made of the given blocks.
std::string terminator_text(const Function& f, const Program& program, LiftContext& context,
                            std::set<uint32_t>* labels_out = nullptr) {
    std::set<uint32_t> labels;
    std::string out;
    auto it = f.blocks.begin();
    auto next = std::next(it);
    const bool has_next = next != f.blocks.end();
    auto error = lift::lower_terminator(out, f, it->second, program, has_next, has_next ? next->first : 0, labels,
                                        context);
    EXPECT_FALSE(error.has_value());
    if (labels_out) *labels_out = labels;
    return out;
}

}  // namespace

TEST(ControlLowering, ReturnPopsImmediatePlusFour) {
    auto code = run_at(0x30000, {{0xC2, 0x08, 0x00}});
    const Function f = function(0x30000, {block(code, BlockEnd::ret(8))});
    LiftContext context;
    EXPECT_EQ(terminator_text(f, program_of({f}), context),
              "  ctx->eip = M32(ctx->r[ESP]);\n  ctx->r[ESP] += 12;\n  return;\n");
}

TEST(ControlLowering, ConditionalJumpWritesGotoOnlyWhenFallThroughIsElsewhere) {
    // jz +2 at 0x30000; blocks at 0x30002 (fall-through) and 0x30004 (taken)
    auto jz = run_at(0x30000, {{0x74, 0x02}});
    auto a = run_at(0x30002, {{0x90}, {0x90}});
    auto b = run_at(0x30004, {kRet});
    Function f = function(0x30000, {block(jz, BlockEnd::branch(0x30004, 0x30002)),
                                    block(a, BlockEnd::fall_through(0x30004)), block(b, BlockEnd::ret(0))});
    LiftContext context;
    std::set<uint32_t> labels;
    EXPECT_EQ(terminator_text(f, program_of({f}), context, &labels), "  if (ctx->zf) goto L_00030004;\n");
    EXPECT_EQ(labels, (std::set<uint32_t>{0x30004}));

    // The same branch with the blocks laid out so that the fall-through is not next.
    f.blocks.erase(0x30002);
    auto far = run_at(0x30010, {kRet});
    f.blocks[0x30010] = block(far, BlockEnd::ret(0));
    f.blocks.begin()->second.end = BlockEnd::branch(0x30004, 0x30010);
    EXPECT_EQ(terminator_text(f, program_of({f}), context),
              "  if (ctx->zf) goto L_00030004;\n  goto L_00030010;\n");
}

TEST(ControlLowering, LoopDecrementsBeforeTheTestAndJecxzDoesNot) {
    struct Case {
        Bytes bytes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{0xE2, 0xFE}, "  ctx->r[ECX] -= 1;\n  if (ctx->r[ECX] != 0) goto L_00030000;\n"},
        {{0xE1, 0xFE}, "  ctx->r[ECX] -= 1;\n  if (ctx->r[ECX] != 0 && ctx->zf) goto L_00030000;\n"},
        {{0xE0, 0xFE}, "  ctx->r[ECX] -= 1;\n  if (ctx->r[ECX] != 0 && !ctx->zf) goto L_00030000;\n"},
        {{0xE3, 0xFE}, "  if (ctx->r[ECX] == 0) goto L_00030000;\n"},
    };
    for (const Case& c : cases) {
        auto loop = run_at(0x30000, {c.bytes});
        auto after = run_at(0x30002, {kRet});
        const Function f =
            function(0x30000, {block(loop, BlockEnd::branch(0x30000, 0x30002)), block(after, BlockEnd::ret(0))});
        LiftContext context;
        EXPECT_EQ(terminator_text(f, program_of({f}), context), c.expected);
    }
    // JCXZ (16-bit counter) is declined: a not-implemented site and a return.
    auto jcxz = run_at(0x30000, {{0x67, 0xE3, 0xFD}});
    auto after = run_at(0x30003, {kRet});
    const Function f =
        function(0x30000, {block(jcxz, BlockEnd::branch(0x30000, 0x30003)), block(after, BlockEnd::ret(0))});
    LiftContext context;
    EXPECT_EQ(terminator_text(f, program_of({f}), context),
              "  zr4_unimpl(ctx, 0x00030000u, \"Jcxz\");\n  return;\n");
    EXPECT_EQ(context.unimpl, (lift::UnimplTally{{"Jcxz", 1}}));
}

// A Jcc right after CMP, TEST or an ALU instruction compares what that instruction saw or left; the
// conditions that need the subtraction's OF or PF, or CF after an addition, keep reading the flags.
TEST(ControlLowering, JccAfterCompareTestsTheOperands) {
    struct Case {
        Bytes flag_insn;
        uint8_t jcc;  // short Jcc opcode
        std::string cond;
    };
    const std::vector<Case> cases = {
        {{0x39, 0xC8}, 0x72, "(uint32_t)ZR4_UCMP(ctx->r[EAX]) < (uint32_t)(ctx->r[ECX])"},  // cmp eax, ecx; jb
        {{0x39, 0xC8}, 0x77, "(uint32_t)ZR4_UCMP(ctx->r[EAX]) > (uint32_t)(ctx->r[ECX])"},  // ja
        {{0x39, 0xC8}, 0x74, "(uint32_t)(ctx->r[EAX]) == (uint32_t)(ctx->r[ECX])"},  // je
        {{0x39, 0xC8}, 0x7C, "(int32_t)(ctx->r[EAX]) < (int32_t)(ctx->r[ECX])"},     // jl
        {{0x39, 0xC8}, 0x7E, "(int32_t)(ctx->r[EAX]) <= (int32_t)(ctx->r[ECX])"},    // jle
        {{0x39, 0xC8}, 0x78, "(int32_t)((uint32_t)(ctx->r[EAX]) - (uint32_t)(ctx->r[ECX])) < 0"},  // js
        {{0x39, 0xC8}, 0x70, "ctx->of"},                                              // jo: the flags
        {{0x80, 0xF9, 0xFF}, 0x73, "(uint8_t)ZR4_UCMP((uint8_t)ctx->r[ECX]) >= (uint8_t)(0xffu)"},  // cmp cl, -1; jae
        {{0x85, 0xC0}, 0x7F, "(int32_t)(uint32_t)((ctx->r[EAX]) & (ctx->r[EAX])) > 0"},      // test; jg
        {{0x48}, 0x74, "(uint32_t)(ctx->r[EAX]) == 0"},                                      // dec eax; jz
        {{0x01, 0xC8}, 0x72, "ctx->cf"},                                                     // add; jc
        {{0x01, 0xC8}, 0x7C, "(ctx->sf ^ ctx->of)"},                                         // add; jl
    };
    for (const Case& c : cases) {
        auto code = run_at(0x30000, {c.flag_insn, {c.jcc, 0x00}});
        auto after = run_at(code.back().next(), {kRet});
        const Function f = function(0x30000, {block(code, BlockEnd::branch(after[0].address, after[0].address)),
                                              block(after, BlockEnd::ret(0))});
        LiftContext context;
        const std::string text = terminator_text(f, program_of({f}), context);
        EXPECT_EQ(text.substr(0, text.find(") goto")), "  if (" + c.cond) << intel_text(code[0]);
    }
}

TEST(ControlLowering, JumpTableCasesStartAtTheTableOffset) {
    // jmp dword [eax*4 + DISP] at 0x30000, cases at 0x30010 and 0x30011
    auto cases_a = run_at(0x30010, {kRet});
    auto cases_b = run_at(0x30011, {kRet});
    struct Case {
        uint32_t disp;
        std::vector<std::string> values;
    };
    const uint32_t table = 0x40000;
    for (const Case& c : std::vector<Case>{{table - 4, {"1u", "2u", "3u"}},
                                           {table + 4, {"4294967295u", "0u", "1u"}},
                                           {table, {"0u", "1u", "2u"}}}) {
        Bytes jmp{0xFF, 0x24, 0x85};
        for (int i = 0; i < 4; ++i) jmp.push_back(static_cast<uint8_t>(c.disp >> (8 * i)));
        auto code = run_at(0x30000, {jmp});
        const Function f = function(0x30000, {block(code, BlockEnd::jump_table({0x30010, 0x30011, 0x30010}, table)),
                                              block(cases_a, BlockEnd::ret(0)), block(cases_b, BlockEnd::ret(0))});
        LiftContext context;
        EXPECT_EQ(terminator_text(f, program_of({f}), context),
                  "  switch (ctx->r[EAX]) {\n  case " + c.values[0] + ": goto L_00030010;\n  case " + c.values[1] +
                      ": goto L_00030011;\n  case " + c.values[2] +
                      ": goto L_00030010;\n  default: zr4_unimpl(ctx, 0x00030000u, \"switch out of range\"); return;\n  }\n");
        EXPECT_TRUE(context.unimpl.empty());
    }
}

// A table in writable data is read when the jump runs: the switch is taken only while the word read is
// the lift-time target, any other word is jumped through.
TEST(ControlLowering, JumpTableInWritableDataIsReadAtRunTime) {
    auto cases_a = run_at(0x30010, {kRet});
    auto cases_b = run_at(0x30011, {kRet});
    auto code = run_at(0x30000, {{0xFF, 0x24, 0x85, 0x00, 0x00, 0x04, 0x00}});
    const Function f = function(0x30000, {block(code, BlockEnd::jump_table({0x30010, 0x30011}, 0x40000)),
                                          block(cases_a, BlockEnd::ret(0)), block(cases_b, BlockEnd::ret(0))});
    LiftContext context;
    context.writable_data = {{0x40004, 0x41000}};  // overlaps the table's second word only
    EXPECT_EQ(terminator_text(f, program_of({f}), context),
              "  {\n    uint32_t t = M32((uint32_t)(ctx->r[EAX] * 4u + 0x40000u));\n    switch (ctx->r[EAX]) {\n"
              "    case 0u: if (t == 0x00030010u) goto L_00030010; break;\n"
              "    case 1u: if (t == 0x00030011u) goto L_00030011; break;\n"
              "    default: break;\n    }\n    ZR4_TAIL return zr4_jump_indirect(ctx, t)(ctx);\n  }\n");
    // Just past the table: the fixed switch.
    context.writable_data = {{0x40008, 0x41000}};
    EXPECT_EQ(terminator_text(f, program_of({f}), context).rfind("  switch (ctx->r[EAX]) {\n  case 0u: goto", 0), 0u);
}

// Under an FS override the processor reads the table at the thread block's base plus the displacement,
// not the image's words at the displacement: the word is read when the jump runs. GS has no base.
TEST(ControlLowering, JumpTableThroughASegmentBaseIsReadAtRunTime) {
    auto cases_a = run_at(0x30010, {kRet});
    auto cases_b = run_at(0x30011, {kRet});
    auto fs = run_at(0x30000, {{0x64, 0xFF, 0x24, 0x85, 0x00, 0x00, 0x04, 0x00}});
    const Function f = function(0x30000, {block(fs, BlockEnd::jump_table({0x30010, 0x30011}, 0x40000)),
                                          block(cases_a, BlockEnd::ret(0)), block(cases_b, BlockEnd::ret(0))});
    LiftContext context;
    EXPECT_EQ(terminator_text(f, program_of({f}), context),
              "  {\n    uint32_t t = M32((uint32_t)(ctx->fs_base + ctx->r[EAX] * 4u + 0x40000u));\n"
              "    switch (ctx->r[EAX]) {\n"
              "    case 0u: if (t == 0x00030010u) goto L_00030010; break;\n"
              "    case 1u: if (t == 0x00030011u) goto L_00030011; break;\n"
              "    default: break;\n    }\n    ZR4_TAIL return zr4_jump_indirect(ctx, t)(ctx);\n  }\n");
    auto gs = run_at(0x30000, {{0x65, 0xFF, 0x24, 0x85, 0x00, 0x00, 0x04, 0x00}});
    const Function g = function(0x30000, {block(gs, BlockEnd::jump_table({0x30010, 0x30011}, 0x40000)),
                                          block(cases_a, BlockEnd::ret(0)), block(cases_b, BlockEnd::ret(0))});
    EXPECT_EQ(terminator_text(g, program_of({g}), context).find("switch"), std::string::npos);
    EXPECT_EQ(context.unimpl.size(), 1u);
}

TEST(ControlLowering, BlocksWithoutSuccessor) {
    LiftContext context;
    // HLT: the body already called the runtime; the block just returns.
    auto hlt = run_at(0x30000, {{0xF4}});
    Function f = function(0x30000, {block(hlt, BlockEnd::stop())});
    EXPECT_EQ(terminator_text(f, program_of({f}), context), "  return;\n");
    // Code that runs into bytes that are not code.
    auto inc = run_at(0x30000, {{0x40}});
    f = function(0x30000, {block(inc, BlockEnd::stop())});
    EXPECT_EQ(terminator_text(f, program_of({f}), context), "  zr4_unimpl(ctx, 0x00030001u, \"halt\");\n  return;\n");
    EXPECT_EQ(context.unimpl, (lift::UnimplTally{{"halt", 1}}));
}

TEST(ControlLowering, JumpsOutOfTheFunction) {
    const Program base = program_of({mov_ret_at(0x401000)});
    LiftContext context;
    context.kernel_slots = {{0x20100, 49}};
    context.kernel_imports = {0x20100, 0x20108};
    struct Case {
        Bytes bytes;
        BlockEnd end;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{0xE9, 0xFB, 0x0F, 0x00, 0x00}, BlockEnd::tail_jump(0x401000), "  ZR4_TAIL return f_00401000(ctx);\n"},
        {{0xFF, 0x25, 0x00, 0x01, 0x02, 0x00}, BlockEnd::indirect_jump(), "  zr4_kernel_call(ctx, 49);\n  return;\n"},
        {{0xFF, 0xE1}, BlockEnd::indirect_jump(), "  ZR4_TAIL return zr4_jump_indirect(ctx, ctx->r[ECX])(ctx);\n"},
        {{0x64, 0xFF, 0x2D, 0x10, 0x00, 0x00, 0x00}, BlockEnd::indirect_jump(),
         "  zr4_privileged(ctx, 0x00400000u, \"Jmp_m1632\");\n"
         "  ZR4_TAIL return zr4_jump_indirect(ctx, M32((uint32_t)(ctx->fs_base + 0x10u)))(ctx);\n"},
    };
    for (const Case& c : cases) {
        auto code = run_at(0x400000, {c.bytes});
        Function f = function(0x400000, {block(code, c.end)});
        Program program = base;
        program.functions[0x400000] = f;
        EXPECT_EQ(terminator_text(f, program, context), c.expected) << intel_text(code[0]);
    }
    EXPECT_TRUE(context.unimpl.empty());
    // A tail jump to an address that starts no function is counted.
    auto code = run_at(0x400000, {{0xE9, 0xFB, 0x1F, 0x00, 0x00}});
    Function f = function(0x400000, {block(code, BlockEnd::tail_jump(0x402000))});
    EXPECT_EQ(terminator_text(f, base, context), "  ZR4_TAIL return zr4_jump_indirect(ctx, 0x00402000u)(ctx);\n");
    // A function with an exception landing keeps its frame (its landing stays registered): a plain call.
    context.eh_frame_functions = {0x400000};
    EXPECT_EQ(terminator_text(f, base, context), "  zr4_jump_indirect(ctx, 0x00402000u)(ctx);\n  return;\n");
    EXPECT_EQ(context.unimpl, (lift::UnimplTally{{"call to unknown function", 2}}));
}

TEST(ControlLowering, KernelThunkSlotsFollowTheImportOrder) {
    zr4::Xbe xbe;
    xbe.kernel_thunk = 0x20100;
    xbe.kernel_ordinals = {49, 187, 3};
    EXPECT_EQ(lift::kernel_thunk_slots(xbe), (lift::KernelSlotMap{{0x20100, 49}, {0x20104, 187}, {0x20108, 3}}));
}

// Spills write only what changed since the context last held it: after the locals are read and after
// an unconditional call everything is in place; an assignment, a label, or a call that runs only on
// some paths (inside a conditional block or under a brace-less header) keeps what it has to.
TEST(LocalsText, SpillsWriteWhatChangedSinceTheContextLastHeldIt) {
    auto body = [](std::vector<std::string> lines) {
        std::string text;
        for (const std::string& l : lines) text += l + "\n";
        return lift::keep_registers_in_locals(text);
    };
    auto line_with = [](const std::string& text, const std::string& what, int nth = 0) {
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            if (nth-- == 0) {
                const size_t start = text.rfind('\n', at) + 1;
                return text.substr(start, text.find('\n', at) - start);
            }
        return std::string();
    };
    {
        const std::string t = body({"  ctx->r[EAX] = 1u;", "  f_00001000(ctx);", "  ctx->r[EBX] = 2u;", "  f_00002000(ctx);",
                                    "  f_00003000(ctx);", "  ctx->r[EAX] = ctx->r[EBX];", "  return;"});
        EXPECT_EQ(line_with(t, "f_00001000(ctx);").find("ctx->r[EBX] = zr4_ebx"), std::string::npos) << t;
        EXPECT_NE(line_with(t, "f_00001000(ctx);").find("ctx->r[EAX] = zr4_eax"), std::string::npos) << t;
        EXPECT_NE(line_with(t, "f_00002000(ctx);").find("ctx->r[EBX] = zr4_ebx"), std::string::npos) << t;
        EXPECT_EQ(line_with(t, "f_00002000(ctx);").find("ctx->r[EAX] = zr4_eax"), std::string::npos) << t;
        EXPECT_EQ(line_with(t, "f_00003000(ctx);").find(" = zr4_"), std::string::npos) << t;
        EXPECT_NE(line_with(t, "return;").find("ctx->r[EAX] = zr4_eax; return;"), std::string::npos) << t;
        EXPECT_EQ(line_with(t, "return;").find("ctx->r[EBX] = zr4_ebx"), std::string::npos) << t;
    }
    for (const std::vector<std::string>& some_paths :
         {std::vector<std::string>{"  if (ctx->r[ECX] != 0u) {", "    f_00001000(ctx);", "  }"},
          std::vector<std::string>{"  do {", "    f_00001000(ctx);", "  } while (ctx->r[ECX] != 0u);"},
          std::vector<std::string>{"  if (ctx->r[ECX] != 0u)", "    f_00001000(ctx);"},
          std::vector<std::string>{"  if (ctx->r[ECX] != 0u) f_00001000(ctx);"},
          std::vector<std::string>{"  f_00001000(ctx);", "L_00001234:;"}}) {
        std::vector<std::string> lines = {"  ctx->r[EAX] = 1u;"};
        lines.insert(lines.end(), some_paths.begin(), some_paths.end());
        lines.insert(lines.end(), {"  f_00002000(ctx);", "  return;"});
        const std::string t = body(lines);
        EXPECT_NE(line_with(t, "f_00002000(ctx);").find("ctx->r[EAX] = zr4_eax"), std::string::npos) << t;
    }
}

// A direct call is lowered as a copy of its callee only when the callee is a small leaf of the program:
// each row is one callee at 0x30000, called from a plain caller at 0x10000.
TEST(FunctionLifter, OnlySmallLeafCalleesAreCopiedIntoTheirCallers) {
    constexpr uint32_t kCaller = 0x10000, kCallee = 0x30000;
    auto call_to = [](uint32_t at, uint32_t target) {
        const uint32_t rel = target - (at + 5);
        return Bytes{0xE8, uint8_t(rel), uint8_t(rel >> 8), uint8_t(rel >> 16), uint8_t(rel >> 24)};
    };
    auto leaf = [&](std::initializer_list<Bytes> code, BlockEnd end = BlockEnd::ret(0)) {
        return function(kCallee, {block(run_at(kCallee, code), end)});
    };
    auto sized = [&](size_t n) {
        std::vector<tarvex::DecodedInstruction> code;
        uint32_t at = kCallee;
        for (size_t i = 0; i < n; ++i, ++at) code.push_back(insn_at(at, {0x90}));
        code.push_back(insn_at(at, kRet));
        return function(kCallee, {block(code, BlockEnd::ret(0))});
    };
    auto spec = [](auto set) {
        FuncSpec s;
        s.name = "callee";
        set(s);
        return s;
    };
    struct Row {
        const char* what;
        Function callee;
        std::optional<FuncSpec> profile;
        bool eh_frame;
        bool copied;
    };
    const std::vector<Row> rows = {
        {"mov, ret", leaf({kMovEax1, kRet}), {}, false, true},
        {"ret 8", leaf({kMovEax1, {0xC2, 0x08, 0x00}}, BlockEnd::ret(8)), {}, false, true},
        {"largest", sized(lift::kInlineMaxInstructions - 1), {}, false, true},
        {"one instruction too many", sized(lift::kInlineMaxInstructions), {}, false, false},
        {"calls", leaf({call_to(kCallee, kCaller), kRet}), {}, false, false},
        {"jmp eax", leaf({{0xFF, 0xE0}}, BlockEnd::indirect_jump()), {}, false, false},
        {"tail jump", leaf({{0xE9, 0xFB, 0x0F, 0xFE, 0xFF}}, BlockEnd::tail_jump(kCaller)), {}, false, false},
        {"int 2d", leaf({{0xCD, 0x2D}, kRet}), {}, false, false},
        {"in al, dx", leaf({{0xEC}, kRet}), {}, false, false},
        {"fld1", leaf({{0xD9, 0xE8}, kRet}), {}, false, false},
        {"addps", leaf({{0x0F, 0x58, 0xC1}, kRet}), {}, false, false},
        {"exception landing", leaf({kMovEax1, kRet}), {}, true, false},
        {"hle", leaf({kMovEax1, kRet}), spec([](FuncSpec& s) { s.hle = "Hle"; }), false, false},
        {"hook", leaf({kMovEax1, kRet}), spec([](FuncSpec& s) { s.hook = "Hook"; }), false, false},
        {"hook_exit", leaf({kMovEax1, kRet}), spec([](FuncSpec& s) { s.hook_exit = "Exit"; }), false, false},
        {"trace", leaf({kMovEax1, kRet}), spec([](FuncSpec& s) { s.trace = true; }), false, false},
        {"flags_live_out only", leaf({kMovEax1, kRet}), spec([](FuncSpec& s) { s.flags_live_out = true; }), false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto caller_code = run_at(kCaller, {call_to(kCaller, kCallee), kRet});
        const Program program = program_of({function(kCaller, {block(caller_code, BlockEnd::ret(0))}), row.callee});
        Profile profile;
        if (row.profile) profile.functions[kCallee] = *row.profile;
        LiftContext context;
        context.profile = &profile;
        if (row.eh_frame) context.eh_frame_functions.insert(kCallee);
        EXPECT_EQ(lift::inline_leaf_callee(program, context, kCaller, kCallee) != nullptr, row.copied);
        const std::string text = lift_text(program, kCaller, context);
        EXPECT_EQ(text.find("/* inlined f_00030000 */") != std::string::npos, row.copied) << text;
        EXPECT_EQ(text.find("f_00030000(ctx);") == std::string::npos, row.copied) << text;
        // A function is never copied into itself, and --no-inline keeps the call.
        EXPECT_EQ(lift::inline_leaf_callee(program, context, kCallee, kCallee), nullptr);
        context.inline_leaves = false;
        EXPECT_NE(lift_text(program, kCaller, context).find("f_00030000(ctx);"), std::string::npos);
    }
    // An x87 caller keeps the call: a copy's labels cannot sit inside its runs.
    auto x87_caller = run_at(kCaller, {{0xD9, 0xE8}, call_to(kCaller + 2, kCallee), kRet});
    const Program program =
        program_of({function(kCaller, {block(x87_caller, BlockEnd::ret(0))}), leaf({kMovEax1, kRet})});
    LiftContext context;
    EXPECT_NE(lift_text(program, kCaller, context).find("f_00030000(ctx);"), std::string::npos);
}
