// Call summaries on small guest programs: a register the summary says a call returns unchanged must
// come back unchanged on every path, also when the callee writes the caller's save area through a
// stack address it was handed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#define ZR4_LIFT_CASES_DIR ""
#include "../lift/case_support.h"
#include "diff_harness.h"
#include "lift/function.h"
#include "lift/preserve.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned kFunctionSlot = 0x100;

// Each function's lines assembled with `as --32` at its own slot, the gaps filled with 0xFF.
std::vector<uint8_t> assemble_functions(const std::vector<std::string>& functions) {
    const fs::path dir = fs::temp_directory_path() / ("zr4-call-summary-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ostringstream s;
    s << "  .text\n";
    for (size_t i = 0; i < functions.size(); ++i)
        s << "  .org " << i * kFunctionSlot << ", 0xff\nf" << i << ":\n" << functions[i] << "\n";
    s << "  .org " << functions.size() * kFunctionSlot << ", 0xff\n";
    std::ofstream(dir / "guest.s") << s.str();
    std::string output;
    const int rc = diff::run_command("as --32 -o " + (dir / "guest.o").string() + " " + (dir / "guest.s").string() +
                                         " && objcopy -O binary -j .text " + (dir / "guest.o").string() + " " +
                                         (dir / "guest.bin").string(),
                                     output);
    EXPECT_EQ(rc, 0) << output;
    std::ifstream in(dir / "guest.bin", std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    fs::remove_all(dir);
    return bytes;
}

struct SummaryCase {
    const char* name;
    std::vector<std::string> functions;  // f0 is the function whose summary is checked
    bool keeps_ebx;
};

TEST(CallSummary, SaveAreaWrittenByACalleeIsNotKept) {
    const std::vector<SummaryCase> cases = {
        // the callee gets the address of the saved EBX in a register
        {"register", {"pushl %ebx\n movl %esp, %ecx\n call f1\n popl %ebx\n ret", "movl $0x22222222, (%ecx)\n ret"},
         false},
        // ... as a pushed argument (PUSH ESP)
        {"argument",
         {"pushl %ebx\n pushl %esp\n call f1\n addl $4, %esp\n popl %ebx\n ret",
          "movl 4(%esp), %eax\n movl $0x22222222, (%eax)\n ret"},
         false},
        // ... through a global the function stored it in
        {"global", {"pushl %ebx\n movl %esp, 0x1000\n call f1\n popl %ebx\n ret", "movl 0x1000, %eax\n movl $5, (%eax)\n ret"},
         false},
        // ... as the address of the callee's own argument, which the caller pushed from EBX: the callee
        // hands it on and its callee writes it
        {"argument address",
         {"pushl %ebx\n call f1\n popl %ebx\n ret", "leal 4(%esp), %eax\n call f2\n ret",
          "movl $0x22222222, (%eax)\n ret"},
         false},
        {"argument address pushed",
         {"pushl %ebx\n call f1\n popl %ebx\n ret",
          "leal 4(%esp), %eax\n pushl %eax\n call f2\n addl $4, %esp\n ret",
          "movl 4(%esp), %eax\n movl $0x22222222, (%eax)\n ret"},
         false},
        {"argument address global",
         {"pushl %ebx\n call f1\n popl %ebx\n ret",
          "leal 4(%esp), %eax\n movl %eax, 0x1000\n call f2\n ret",
          "movl 0x1000, %eax\n movl $0x22222222, (%eax)\n ret"},
         false},
        {"argument address tail jump",
         {"pushl %ebx\n call f1\n popl %ebx\n ret", "leal 4(%esp), %ecx\n jmp f2",
          "movl $0x22222222, (%ecx)\n ret"},
         false},
        // ... or a pointer that is the argument's address on one path and a local's on the other
        {"argument address on one path",
         {"pushl %ebx\n call f1\n popl %ebx\n ret",
          "subl $8, %esp\n movl %esp, %edx\n testl %ecx, %ecx\n jz 1f\n leal 12(%esp), %edx\n"
          "1: call f2\n addl $8, %esp\n ret",
          "movl $0x22222222, (%edx)\n ret"},
         false},
        {"argument address on one path, pushed",
         {"pushl %ebx\n call f1\n popl %ebx\n ret",
          "subl $8, %esp\n movl %esp, %edx\n testl %ecx, %ecx\n jz 1f\n leal 12(%esp), %edx\n"
          "1: pushl %edx\n call f2\n addl $12, %esp\n ret",
          "movl 4(%esp), %eax\n movl $0x22222222, (%eax)\n ret"},
         false},
        // ... or added into a global, which the callee reads back
        {"argument address added to a global",
         {"pushl %ebx\n call f1\n popl %ebx\n ret",
          "leal 4(%esp), %eax\n addl %eax, 0x1000\n xorl %eax, %eax\n call f2\n ret",
          "movl 0x1000, %eax\n movl $0x22222222, (%eax)\n ret"},
         false},
        // ... or indexed from the stack pointer at the return address or above
        {"argument address by an index",
         {"pushl %ebx\n call f1\n popl %ebx\n ret", "movl $1, %ecx\n leal (%esp,%ecx,4), %edx\n call f2\n ret",
          "movl $0x22222222, (%edx)\n ret"},
         false},
        // ... or through an MMX register (in the function itself or handed to the callee), or as an x87
        // integer stored to a local and loaded back
        {"address through an MMX register",
         {"pushl %ebx\n movd %esp, %mm0\n movd %mm0, %eax\n movl $0x22222222, (%eax)\n popl %ebx\n emms\n ret"},
         false},
        {"address handed in an MMX register",
         {"pushl %ebx\n movd %esp, %mm1\n call f1\n popl %ebx\n ret",
          "movd %mm1, %eax\n movl $0x22222222, (%eax)\n emms\n ret"},
         false},
        {"address through the x87 stack",
         {"pushl %ebx\n subl $4, %esp\n pushl %esp\n fildl (%esp)\n fistpl 4(%esp)\n addl $4, %esp\n"
          " movl (%esp), %eax\n movl $0x22222222, 4(%eax)\n addl $4, %esp\n popl %ebx\n ret"},
         false},
        // ... or kept in a global and read back through an MMX register
        {"address from a global through an MMX register",
         {"pushl %ebx\n movl %esp, 0x1000\n movd 0x1000, %mm0\n movd %mm0, %eax\n movl $0x22222222, (%eax)\n"
          " popl %ebx\n emms\n ret"},
         false},
        // ... or popped from a word that POP to memory wrote it to (a stack address gone from sight may be
        // any word the analysis does not follow)
        {"address popped back",
         {"pushl %ebx\n subl $4, %esp\n pushl %esp\n popl (%esp)\n popl %eax\n movl $0x22222222, 4(%eax)\n"
          " popl %ebx\n ret"},
         false},
        // the address of a local above which nothing is saved: EBX stays kept
        {"local",
         {"subl $8, %esp\n pushl %ebx\n leal 4(%esp), %ecx\n call f1\n popl %ebx\n addl $8, %esp\n ret",
          "movl $0x22222222, (%ecx)\n ret"},
         true},
        // x87 code after a call that was handed such a local's address moves no address: EBX stays kept
        {"x87 status after a handed local",
         {"subl $8, %esp\n pushl %ebx\n leal 4(%esp), %ecx\n call f1\n fldz\n fnstsw %ax\n fstp %st(0)\n"
          " call f1\n popl %ebx\n addl $8, %esp\n ret",
          "ret"},
         true},
        // ... nor x87 code loading a word after such a call: the status word it reads back is no address
        {"x87 status after a load following a handed local",
         {"subl $8, %esp\n pushl %ebx\n leal 4(%esp), %ecx\n call f1\n fldl 4(%esp)\n fnstsw %ax\n fstp %st(0)\n"
          " call f1\n popl %ebx\n addl $8, %esp\n ret",
          "ret"},
         true},
        // a bit offset in a register reaches past the word the operand names
        {"bit offset",
         {"pushl %ebx\n subl $4, %esp\n movl $32, %eax\n btsl %eax, (%esp)\n addl $4, %esp\n popl %ebx\n ret"},
         false},
        // ... also in a callee writing above its return address
        {"callee bit offset",
         {"pushl %ebx\n subl $4, %esp\n movl $32, %eax\n call f1\n addl $4, %esp\n popl %ebx\n ret",
          "btsl %eax, 4(%esp)\n ret"},
         false},
        // a bit offset from an immediate stays within the word: EBX stays kept
        {"immediate bit offset",
         {"pushl %ebx\n subl $4, %esp\n btsl $31, (%esp)\n addl $4, %esp\n popl %ebx\n ret"},
         true},
        // a callee pops its return address and argument and pushes them back changed: the push lands on
        // the EBX its caller pushed (PUSHAD above the return address too)
        {"push above the return address",
         {"pushl %ebx\n call f1\n popl %ebx\n ret",
          "popl %eax\n popl %ecx\n pushl $0x22222222\n pushl %eax\n ret"},
         false},
        {"pushad above the return address",
         {"pushl %ebx\n subl $28, %esp\n call f1\n addl $28, %esp\n popl %ebx\n ret",
          "popl %edx\n addl $32, %esp\n movl $0x22222222, %ebx\n pushal\n pushl %edx\n ret"},
         false},
        // pushes and pops inside the callee's own frame: EBX stays kept
        {"callee's own pushes",
         {"pushl %ebx\n call f1\n popl %ebx\n ret", "pushl %esi\n pushl $1\n popl %eax\n popl %esi\n ret"},
         true},
    };
    for (const SummaryCase& c : cases) {
        const std::vector<uint8_t> bytes = assemble_functions(c.functions);
        lift_test::ProgramBuilder builder(bytes);
        for (size_t i = 0; i < c.functions.size(); ++i) builder.add_function(static_cast<uint32_t>(i * kFunctionSlot));
        const tarvex::Program program = builder.build();
        tarvex::lift::LiftContext context;
        const tarvex::lift::CallSummaries summaries = tarvex::lift::call_summaries(program, context);
        const auto it = summaries.find(lift_test::kCaseBase);
        ASSERT_NE(it, summaries.end()) << c.name;
        EXPECT_EQ((it->second.kept & (1u << 3)) != 0, c.keeps_ebx) << c.name;
    }
}

}  // namespace
