/*
 * Checks instruction lowerings against the real processor: each case's text is assembled as 32-bit
 * code, decoded, and then either lowered once per live-flag mask or lifted as a whole function
 * ending in a return. run_family writes two generated sources. One is a C driver holding every
 * guest variant, setup and undefined-flag function and a case table. The other is x86-64 assembly
 * whose runners execute the same instruction natively. The steps run in a fixed order: assemble
 * and decode, generate, assemble the host file, compile, run, then parse the "traps=" count.
 * Lowering must finish before generation so that declined cases can be dropped from both sources
 * together.
 */
#include "diff_harness.h"

#include "lift/function.h"
#include "lift/string.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace diff {

namespace fs = std::filesystem;
using tarvex::FlagSet;

// run_family passes these flags to the driver build, followed by -Wall -Wextra -Werror and the
// guest include directory.
Compiler clang_compiler() {
    return {"clang", "-std=c11 -O2 -fPIC -fno-strict-aliasing -fwrapv -ffp-model=strict -mno-red-zone "
                     "-fvisibility=protected"};
}

// Uses gcc's option names for strict floating point (-frounding-math, -fsignaling-nans,
// -ffp-contract=off) where clang takes -ffp-model=strict; the remaining flags match
// clang_compiler.
Compiler gcc_compiler() {
    return {"gcc", "-std=c11 -O2 -fPIC -fno-strict-aliasing -fwrapv -frounding-math -fsignaling-nans "
                   "-ffp-contract=off -mno-red-zone -fvisibility=protected"};
}

// Runs the command through the shell with stderr merged into stdout, and appends to output without
// clearing it. Returns the exit code, or -1 when popen fails or the child ends by a signal.
int run_command(const std::string& command, std::string& output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Relies on the shell builtin `command -v`, which exits 0 only when the name resolves.
bool have_program(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Maps tarvex flags to their EFLAGS bit positions, for example CF|ZF gives 0x41. All seven flags
// give 0xCD5, which equals the driver's FLAG_BITS.
uint32_t eflags_bits(FlagSet flags) {
    uint32_t bits = 0;
    if (flags & tarvex::kFlagCF) bits |= 1u << 0;
    if (flags & tarvex::kFlagPF) bits |= 1u << 2;
    if (flags & tarvex::kFlagAF) bits |= 1u << 4;
    if (flags & tarvex::kFlagZF) bits |= 1u << 6;
    if (flags & tarvex::kFlagSF) bits |= 1u << 7;
    if (flags & tarvex::kFlagDF) bits |= 1u << 10;
    if (flags & tarvex::kFlagOF) bits |= 1u << 11;
    return bits;
}

namespace {

// The directory name includes the label and the process id, so different families and concurrent
// test processes never share files. create_directories succeeds if the directory already exists.
fs::path scratch_folder(const std::string& label) {
    const fs::path dir = fs::temp_directory_path() / ("zr4-diff-" + label + "-" + std::to_string(getpid()));
    fs::create_directories(dir);
    return dir;
}

// A missing or unreadable file produces an empty vector, because the stream iterator starts at
// end-of-stream.
std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Escapes only quotes and backslashes, which covers the case texts that become C string literals
// in the table.
std::string c_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The oracle runner of one case: callee-saved registers kept, state pointer parked in memory while all
// seven registers hold guest values, DF cleared before returning to C.
std::string host_runner(unsigned index, const std::string& text) {
    // State keeps r[i] at offset 4*i and eflags at 32. The ESP slot at 16 is never loaded or
    // stored, so the native instruction runs on the host's own rsp.
    std::ostringstream s;
    // pushfq comes immediately after the instruction so that no later step can change the captured
    // flags. Guest EDI is pushed before rdi is reloaded with the parked state pointer, then popped
    // into offset 28, and the flags are popped into 32.
    s << "  .globl host_" << index << "\n  .type host_" << index << ", @function\nhost_" << index << ":\n"
      << "  push %rbx\n  push %rbp\n  push %r12\n  push %r13\n  push %r14\n  push %r15\n"
      << "  mov %rdi, host_state(%rip)\n"
      << "  mov 32(%rdi), %eax\n  push %rax\n  popfq\n"
      << "  mov 0(%rdi), %eax\n  mov 4(%rdi), %ecx\n  mov 8(%rdi), %edx\n  mov 12(%rdi), %ebx\n"
      << "  mov 20(%rdi), %ebp\n  mov 24(%rdi), %esi\n  mov 28(%rdi), %edi\n"
      << "  " << text << "\n"
      << "  pushfq\n  push %rdi\n  mov host_state(%rip), %rdi\n"
      << "  mov %eax, 0(%rdi)\n  mov %ecx, 4(%rdi)\n  mov %edx, 8(%rdi)\n  mov %ebx, 12(%rdi)\n"
      << "  mov %ebp, 20(%rdi)\n  mov %esi, 24(%rdi)\n"
      << "  pop %rax\n  mov %eax, 28(%rdi)\n  pop %rax\n  mov %eax, 32(%rdi)\n"
      << "  cld\n  pop %r15\n  pop %r14\n  pop %r13\n  pop %r12\n  pop %rbp\n  pop %rbx\n  ret\n";
    return s.str();
}

// The part of the driver that does not depend on the cases.
const char* kDriverHead = R"C(#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <zr4rt/guest.h>

#define BUF 0x20000000u
#define BUF_SIZE 1024u
#define FLAG_BITS 0xCD5u /* CF PF AF ZF SF DF OF */

typedef struct { uint32_t r[8]; uint32_t eflags; } State;

uint8_t *zr4_mem;
void zr4_mmio_write(uint32_t a, uint32_t v, uint32_t s) { (void)a; (void)v; (void)s; }
void (zr4_safepoint)(GuestContext *ctx) { (void)ctx; }
static jmp_buf guest_exit;
static uint32_t unimpl_eip;
static const char *unimpl_text;
void zr4_unimpl(GuestContext *ctx, uint32_t eip, const char *what) {
  (void)ctx;
  unimpl_eip = eip;
  unimpl_text = what;
  longjmp(guest_exit, 1);
}

static uint64_t rng_state;
static uint64_t rnd(void) {
  rng_state ^= rng_state << 13; rng_state ^= rng_state >> 7; rng_state ^= rng_state << 17;
  return rng_state;
}
__attribute__((unused)) static void put8(uint8_t *m, uint32_t at, uint32_t v) { m[at] = (uint8_t)v; }
__attribute__((unused)) static void put16(uint8_t *m, uint32_t at, uint32_t v) { memcpy(m + at, &v, 2); }
__attribute__((unused)) static void put32(uint8_t *m, uint32_t at, uint32_t v) { memcpy(m + at, &v, 4); }
__attribute__((unused)) static void put64(uint8_t *m, uint32_t at, uint64_t v) { memcpy(m + at, &v, 8); }
__attribute__((unused)) static uint64_t get64(const uint8_t *m, uint32_t at) { uint64_t v; memcpy(&v, m + at, 8); return v; }

static sigjmp_buf host_trap;
static void on_fpe(int sig) { (void)sig; siglongjmp(host_trap, 1); }

typedef void (*HostFn)(State *);
typedef void (*GuestFn)(GuestContext *);
typedef void (*SetupFn)(State *, uint8_t *, uint32_t, uint32_t);
typedef uint32_t (*UndefinedFn)(const State *);
/* Returned by a case's undefined function when the processor leaves the whole result undefined. */
#define RESULT_UNDEFINED 0x80000000u
#define MAX_VARIANTS 9
typedef struct {
  const char *name;
  uint32_t address;
  HostFn host;
  SetupFn setup;
  UndefinedFn undefined;
  unsigned variants;
  GuestFn guest[MAX_VARIANTS];
  uint32_t live[MAX_VARIANTS]; /* EFLAGS bits live in each variant */
} Case;
)C";

// For each case, main seeds the generator from the case index and makes 30 × 30 corner pairs × CF
// 0/1, which is 1800 runs, followed by RANDOM_RUNS random inputs. The host buffer is mapped at the
// fixed address BUF so that native addresses such as BUF+0x101 hit the same bytes the guest sees
// at zr4_mem+BUF. SIGFPE on the host must match a guest exit through zr4_unimpl with "divide
// error" at the case address, with no state change. Variants are checked against variant 0 on live
// flags, and must leave dead flags untouched unless bit 31 of their live mask is set. Only the
// first 12 mismatches are printed, and the exit status is nonzero whenever any mismatch occurs.
const char* kDriverTail = R"C(
static const uint32_t corners[] = {0, 1, 2, 7, 8, 9, 0xF, 0x10, 0x11, 0x1F, 0x20, 0x21, 0x7F, 0x80, 0xFF, 0x100,
  0x7FFF, 0x8000, 0xFFFF, 0x10000, 0xFF80, 0x8080, 0x00FF00FF, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE,
  0xFFFFFFFF, 0x12345678, 0xEDCBA988};
#define CORNERS (sizeof corners / sizeof corners[0])

static uint8_t *host_buf;
static unsigned mismatches, runs, traps;

typedef struct { State s; uint8_t mem[BUF_SIZE]; int unimpl; uint32_t eip; const char *text; } Outcome;

static void run_guest(GuestFn fn, const State *in, const uint8_t *image, Outcome *out) {
  GuestContext ctx;
  memset(&ctx, 0, sizeof ctx);
  memcpy(ctx.r, in->r, sizeof ctx.r);
  zr4_eflags_set(&ctx, in->eflags);
  memcpy(zr4_mem + BUF, image, BUF_SIZE);
  unimpl_text = NULL;
  if (!setjmp(guest_exit)) fn(&ctx);
  memcpy(out->s.r, ctx.r, sizeof ctx.r);
  out->s.eflags = zr4_eflags_get(&ctx);
  memcpy(out->mem, zr4_mem + BUF, BUF_SIZE);
  out->unimpl = unimpl_text != NULL;
  out->eip = unimpl_eip;
  out->text = unimpl_text;
}

static void report(const Case *c, const State *in, const char *what, const State *got, const State *want) {
  if (mismatches++ >= 12) return;
  printf("%s: %s\n  in:   eax=%08x ecx=%08x edx=%08x ebx=%08x ebp=%08x esi=%08x edi=%08x fl=%03x\n", c->name, what,
         in->r[0], in->r[1], in->r[2], in->r[3], in->r[5], in->r[6], in->r[7], in->eflags & FLAG_BITS);
  if (got) printf("  got:  eax=%08x ecx=%08x edx=%08x ebx=%08x ebp=%08x esi=%08x edi=%08x fl=%03x\n", got->r[0],
                  got->r[1], got->r[2], got->r[3], got->r[5], got->r[6], got->r[7], got->eflags & FLAG_BITS);
  if (want) printf("  want: eax=%08x ecx=%08x edx=%08x ebx=%08x ebp=%08x esi=%08x edi=%08x fl=%03x\n", want->r[0],
                   want->r[1], want->r[2], want->r[3], want->r[5], want->r[6], want->r[7], want->eflags & FLAG_BITS);
}

static int same_registers(const State *a, const State *b) {
  for (int i = 0; i < 8; ++i)
    if (i != ESP && a->r[i] != b->r[i]) return 0;
  return 1;
}

static void run_one(const Case *c, const State *in, const uint8_t *image) {
  static Outcome guest, variant;
  State host = *in;
  volatile int trapped = 0;
  ++runs;
  memcpy(host_buf, image, BUF_SIZE);
  if (sigsetjmp(host_trap, 1) == 0) c->host(&host); else trapped = 1;
  traps += trapped;
  run_guest(c->guest[0], in, image, &guest);
  if (trapped) {
    if (!guest.unimpl || strcmp(guest.text, "divide error") != 0 || guest.eip != c->address)
      report(c, in, "the processor traps but the lowering does not exit with \"divide error\" at its address", &guest.s, NULL);
    else if (!same_registers(&guest.s, in) || ((guest.s.eflags ^ in->eflags) & FLAG_BITS) || memcmp(guest.mem, image, BUF_SIZE))
      report(c, in, "divide error changed the state", &guest.s, in);
  } else {
    const uint32_t undefined = c->undefined(in);
    uint32_t defined = FLAG_BITS & ~undefined;
    if (guest.unimpl) report(c, in, "the lowering left through zr4_unimpl", &guest.s, &host);
    else if (undefined & RESULT_UNDEFINED) { /* processors differ here: only the variants are compared below */ }
    else if (!same_registers(&guest.s, &host) || ((guest.s.eflags ^ host.eflags) & defined))
      report(c, in, "registers or flags differ from the processor", &guest.s, &host);
    else if (memcmp(guest.mem, host_buf, BUF_SIZE)) {
      unsigned at = 0;
      while (guest.mem[at] == host_buf[at]) ++at;
      char what[96];
      snprintf(what, sizeof what, "memory differs at buffer offset 0x%x (%02x, processor %02x)", at, guest.mem[at], host_buf[at]);
      report(c, in, what, &guest.s, &host);
    }
  }
  for (unsigned v = 1; v < c->variants; ++v) {
    run_guest(c->guest[v], in, image, &variant);
    uint32_t live = c->live[v] & FLAG_BITS, dead = FLAG_BITS & ~live;
    const int registers_only = (c->live[v] & 0x80000000u) != 0;
    char what[96];
    snprintf(what, sizeof what, "lowered with live flags %03x it differs from all flags live", live);
    if (variant.unimpl != guest.unimpl || !same_registers(&variant.s, &guest.s) || memcmp(variant.mem, guest.mem, BUF_SIZE) ||
        ((variant.s.eflags ^ guest.s.eflags) & live))
      report(c, in, what, &variant.s, &guest.s);
    else if (!registers_only && ((variant.s.eflags ^ in->eflags) & dead))
      report(c, in, "a flag that is not live was written", &variant.s, in);
  }
}

static void make_input(State *s, uint8_t *image, int random_df) {
  for (int i = 0; i < 8; ++i) s->r[i] = (uint32_t)rnd();
  s->r[ESP] = 0;
  s->eflags = 0x202u | ((uint32_t)rnd() & 0x8D5u);
  if (random_df && (rnd() & 1)) s->eflags |= 0x400u;
  for (unsigned i = 0; i < BUF_SIZE; i += 8) put64(image, i, rnd());
}

static uint32_t pick(void) {
  uint64_t r = rnd();
  return (r & 3) == 0 ? corners[(r >> 8) % CORNERS] : (uint32_t)(r >> 32);
}

int main(void) {
  static uint8_t image[BUF_SIZE];
  signal(SIGFPE, on_fpe);
  zr4_mem = mmap(NULL, 1ull << 32, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  host_buf = mmap((void *)(uintptr_t)BUF, BUF_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (zr4_mem == MAP_FAILED || host_buf != (uint8_t *)(uintptr_t)BUF) {
    printf("cannot map the guest window or the buffer at 0x%x\n", BUF);
    return 2;
  }
  for (unsigned k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
    const Case *c = &cases[k];
    rng_state = 0x9E3779B97F4A7C15ull ^ ((uint64_t)(k + 1) * 0x100000001B3ull);
    for (unsigned i = 0; i < CORNERS; ++i)
      for (unsigned j = 0; j < CORNERS; ++j)
        for (unsigned cf = 0; cf < 2; ++cf) {
          State s;
          make_input(&s, image, RANDOM_DF);
          s.eflags = (s.eflags & ~1u) | cf;
          c->setup(&s, image, corners[i], corners[j]);
          run_one(c, &s, image);
        }
    for (unsigned n = 0; n < RANDOM_RUNS; ++n) {
      State s;
      make_input(&s, image, RANDOM_DF);
      c->setup(&s, image, pick(), pick());
      run_one(c, &s, image);
    }
  }
  printf("runs=%u traps=%u mismatches=%u\n", runs, traps, mismatches);
  return mismatches != 0;
}
)C";

// The first mask always has every flag live. Instructions that write no flags get only that mask.
// Otherwise the list adds the no-flags mask and one mask for each written flag alone. For example,
// CF-only writers get {all, none, CF}, and sahf's five flags give 7 masks. The most possible is 2
// + 7 = 9, which equals the driver's MAX_VARIANTS.
std::vector<FlagSet> variant_masks(FlagSet writes) {
    std::vector<FlagSet> masks{tarvex::kAllFlags};
    if (writes == 0) return masks;
    masks.push_back(0);
    for (FlagSet f = 1; f <= tarvex::kFlagOF; f = static_cast<FlagSet>(f << 1)) {
        if (writes & f) masks.push_back(f);
    }
    return masks;
}

// A case lifted as a whole function: its text and the same instructions each lowered with all flags live.
struct LiftedSequence {
    // Full C text of the function produced by lift_function for the slot.
    std::string function_text;
    std::string function_name;
    // The per-instruction lowerings concatenated in order; the driver runs this as variant 1
    // against the lifted function.
    std::string all_live_body;
};

// Whole-function cases are assembled 256 bytes apart, so case i starts at byte i*256 and at guest
// address kGuestCodeBase + i*256.
constexpr unsigned kSequenceSlot = 256;

// Decoding starts at the slot and stops at the first return or failed decode. The loop is bounded
// only by the total byte count, so it is the trailing return that ends the slot. Each instruction
// before the return is lowered with all flags live, using the string lowering for string-family
// instructions. The decoded instructions then become a single-block, single-function Program for
// lift_function. Any failure records a test failure and returns nullopt, and run_family then skips
// the case.
std::optional<LiftedSequence> lift_sequence(const std::vector<uint8_t>& bytes, size_t slot, const std::string& label) {
    const uint32_t entry = kGuestCodeBase + static_cast<uint32_t>(slot * kSequenceSlot);
    tarvex::Block block;
    block.start = entry;
    LiftedSequence out;
    for (size_t offset = slot * kSequenceSlot; offset < bytes.size();) {
        auto insn = tarvex::decode_instruction(std::span<const uint8_t>(bytes).subspan(offset),
                                               kGuestCodeBase + static_cast<uint32_t>(offset));
        if (!insn) break;
        block.instructions.push_back(*insn);
        offset += insn->length;
        // The return is pushed into the block but breaks out before lowering, so all_live_body has
        // no return. The block's end is set separately with BlockEnd::ret(0).
        if (insn->flow == tarvex::Flow::Return) break;
        const tarvex::InstructionDetail d = tarvex::detail(*insn);
        auto text = tarvex::lift::is_string_family(d) ? tarvex::lift::lower_string_insn(d, tarvex::kAllFlags)
                                                      : tarvex::lift::lower_integer_insn(d, tarvex::kAllFlags);
        if (!text) {
            ADD_FAILURE() << label << ": no lowering with all flags live for " << tarvex::intel_text(*insn);
            return std::nullopt;
        }
        out.all_live_body += *text;
    }
    if (block.instructions.empty() || block.instructions.back().flow != tarvex::Flow::Return) {
        ADD_FAILURE() << label << ": the sequence does not end in a return";
        return std::nullopt;
    }
    block.end = tarvex::BlockEnd::ret(0);
    tarvex::Program program;
    tarvex::Function& function = program.functions[entry];
    function.entry = entry;
    function.blocks[entry] = block;
    tarvex::lift::LiftContext context;
    auto text = tarvex::lift::lift_function(context, program, function);
    if (!text.ok()) {
        ADD_FAILURE() << label << ": the function lifter refused the sequence";
        return std::nullopt;
    }
    // Non-empty unimpl means the lifted text contains not-implemented exits, and the lifted text
    // is printed with the failure.
    if (!context.unimpl.empty()) {
        ADD_FAILURE() << label << ": not-implemented sites in\n" << *text;
        return std::nullopt;
    }
    out.function_text = *text;
    out.function_name = tarvex::lift::function_name(entry);
    return out;
}

}  // namespace

namespace {

// The lines assembled with `as --32`, line i at offset i * slot.
std::vector<uint8_t> assemble_slots(const std::vector<std::string>& lines, unsigned slot) {
    const fs::path dir = scratch_folder("as32");
    std::ostringstream s;
    s << "  .text\n";
    for (size_t i = 0; i < lines.size(); ++i) s << "  .org " << i * slot << ", 0xcc\n  " << lines[i] << "\n";
    std::ofstream(dir / "guest.s") << s.str();
    std::string output;
    const std::string obj = (dir / "guest.o").string(), bin = (dir / "guest.bin").string();
    int rc = run_command("as --32 -o " + obj + " " + (dir / "guest.s").string() + " && objcopy -O binary -j .text " +
                             obj + " " + bin,
                         output);
    EXPECT_EQ(rc, 0) << output;
    std::vector<uint8_t> bytes = read_file(bin);
    fs::remove_all(dir);
    return bytes;
}

}  // namespace

// A slot that lies past the end of the bytes, or that fails to decode, records a failure and
// contributes a default InstructionDetail. This keeps out[i] aligned with lines[i], which
// run_family indexes by case position.
std::vector<tarvex::InstructionDetail> assemble_guest(const std::vector<std::string>& lines, uint32_t base) {
    const std::vector<uint8_t> bytes = assemble_slots(lines, kSlotSize);
    std::vector<tarvex::InstructionDetail> out;
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t offset = i * kSlotSize;
        std::optional<tarvex::InstructionDetail> detail;
        if (offset < bytes.size()) {
            detail = tarvex::decode_detail(std::span<const uint8_t>(bytes).subspan(offset),
                                           base + static_cast<uint32_t>(offset));
        }
        EXPECT_TRUE(detail.has_value()) << "no instruction decoded for: " << lines[i];
        out.push_back(detail.value_or(tarvex::InstructionDetail{}));
    }
    return out;
}

void run_family(const Family& family, const Compiler& compiler) {
    // Skips the test, not fails it, when the compiler is not on PATH.
    if (!have_program(compiler.command)) GTEST_SKIP() << compiler.command << " is not installed";
    std::vector<std::string> lines;
    // In whole-function mode "; ret" is appended, using the assembler's statement separator, so
    // every slot ends in the return that lift_sequence requires.
    for (const Case& c : family.cases) lines.push_back(family.whole_function ? c.text + "; ret" : c.text);
    std::vector<tarvex::InstructionDetail> insns;
    std::vector<uint8_t> sequence_bytes;
    if (family.whole_function) {
        sequence_bytes = assemble_slots(lines, kSequenceSlot);
    } else {
        insns = assemble_guest(lines, kGuestCodeBase);
    }

    std::ostringstream c_src, host_src;
    c_src << kDriverHead;
    host_src << "  .text\n";
    std::ostringstream table;
    unsigned emitted = 0;
    // The index i sets the guest address, and emitted numbers the generated symbols. Declined
    // cases hit `continue` before emitted grows, so the host_k and guest_k names stay dense.
    for (size_t i = 0; i < family.cases.size(); ++i) {
        const Case& dc = family.cases[i];
        std::vector<uint32_t> live_bits;
        std::vector<std::string> bodies;
        uint32_t address = 0;
        if (family.whole_function) {
            auto lifted = lift_sequence(sequence_bytes, i, dc.text);
            if (!lifted) continue;
            c_src << lifted->function_text;
            bodies = {"  " + lifted->function_name + "(ctx);\n", lifted->all_live_body};
            // Variant 0 calls the lifted function and is checked against the processor. Variant 1
            // is the concatenated body, and its mask 0x80000000 shares no bits with FLAG_BITS, so
            // it is compared on registers and memory only. That same bit also marks it
            // registers_only, which skips the dead-flag check.
            live_bits = {eflags_bits(tarvex::kAllFlags), 0x80000000u};
            address = kGuestCodeBase + static_cast<uint32_t>(i * kSequenceSlot);
        } else {
        address = insns[i].insn.address;
        const auto masks = variant_masks(dc.writes);
        for (FlagSet mask : masks) live_bits.push_back(eflags_bits(mask));
        bool lowered = true;
        for (FlagSet mask : masks) {
            auto text = family.lower(insns[i], mask);
            if (!text) {
                ADD_FAILURE() << family.label << ": the lowering declined " << dc.text;
                lowered = false;
                break;
            }
            // The empty-lowering expectation is checked only for the all-flags lowering, since
            // narrower masks may legitimately emit nothing.
            if (mask == tarvex::kAllFlags) {
                EXPECT_EQ(text->empty(), dc.expect_empty) << dc.text << " lowered to:\n" << *text;
            }
            bodies.push_back(*text);
        }
        if (!lowered) continue;
        }
        const unsigned k = emitted++;
        // host_text replaces the text only for the native runner. For example, xlat runs as
        // "addr32 xlat" natively, while the lowering sees plain xlat.
        host_src << host_runner(k, dc.host_text.empty() ? dc.text : dc.host_text);
        c_src << "void host_" << k << "(State *);\n";
        for (size_t v = 0; v < bodies.size(); ++v) {
            // The `(void)ctx;` keeps empty bodies compiling under -Werror with unused-parameter
            // warnings.
            c_src << "static void guest_" << k << "_" << v << "(GuestContext *ctx) {\n  (void)ctx;\n" << bodies[v] << "}\n";
        }
        // The case's setup text is pasted in verbatim. x and y come from corner values or from
        // pick().
        c_src << "static void setup_" << k << "(State *s, uint8_t *mem, uint32_t x, uint32_t y) {\n"
              << "  (void)s; (void)mem; (void)x; (void)y;\n  " << dc.setup << "\n}\n";
        // The case's undefined expression is returned as the EFLAGS bits the processor leaves
        // undefined for this input, or RESULT_UNDEFINED to skip the register and flag comparison.
        c_src << "static uint32_t undefined_" << k << "(const State *in) {\n  (void)in;\n  return " << dc.undefined
              << ";\n}\n";
        // Fields are written in the driver Case struct's order: name, address, host, setup,
        // undefined, variant count, guest functions, live masks. std::dec restores decimal output
        // after each hex field.
        table << "  {" << c_string(dc.text) << ", 0x" << std::hex << address << std::dec << "u, host_" << k
              << ", setup_" << k << ", undefined_" << k << ", " << bodies.size() << ", {";
        for (size_t v = 0; v < bodies.size(); ++v) table << (v ? ", " : "") << "guest_" << k << "_" << v;
        table << "}, {";
        for (size_t v = 0; v < live_bits.size(); ++v) table << (v ? ", " : "") << "0x" << std::hex << live_bits[v] << std::dec << "u";
        table << "}},\n";
    }
    ASSERT_GT(emitted, 0u);
    // host_state is the quad where the runners park the State pointer. The .note.GNU-stack section
    // marks the object as not needing an executable stack.
    host_src << "  .data\n  .p2align 3\nhost_state:\n  .quad 0\n  .section .note.GNU-stack,\"\",@progbits\n";
    c_src << "static const Case cases[] = {\n" << table.str() << "};\n";
    // Both macros must come before kDriverTail, because its main uses them.
    c_src << "#define RANDOM_RUNS " << family.random_runs << "u\n#define RANDOM_DF " << (family.random_df ? 1 : 0) << "\n";
    c_src << kDriverTail;

    const fs::path dir = scratch_folder(family.label + "-" + compiler.command);
    std::ofstream(dir / "driver.c") << c_src.str();
    std::ofstream(dir / "host.s") << host_src.str();
    std::string output;
    const std::string exe = (dir / "driver").string();
    // The host runners use 64-bit registers and popfq, so they are assembled with --64 and linked
    // into the same executable as the driver.
    int rc = run_command("as --64 -o " + (dir / "host.o").string() + " " + (dir / "host.s").string(), output);
    ASSERT_EQ(rc, 0) << output;
    rc = run_command(compiler.command + " " + compiler.flags + " -Wall -Wextra -Werror -I" ZR4_GUEST_INCLUDE_DIR " " +
                         (dir / "driver.c").string() + " " + (dir / "host.o").string() + " -o " + exe,
                     output);
    ASSERT_EQ(rc, 0) << output << "\n(sources kept in " << dir << ")";
    output.clear();
    // The exit code is 0 when there are no mismatches, 1 on mismatches, and 2 when the memory
    // mappings fail.
    rc = run_command(exe, output);
    EXPECT_EQ(rc, 0) << output << "(sources kept in " << dir << ")";
    // The trap path must be reached exactly by the families that can trap.
    const size_t at = output.find("traps=");
    ASSERT_NE(at, std::string::npos) << output;
    // The trap count is the digits that follow the six characters of "traps=" in the driver's
    // summary line.
    const unsigned long traps = std::strtoul(output.c_str() + at + 6, nullptr, 10);
    EXPECT_EQ(traps > 0, family.expect_traps) << output;
    // ZR4_DIFF_KEEP keeps the generated sources for reading.
    if (rc == 0 && !std::getenv("ZR4_DIFF_KEEP")) fs::remove_all(dir);
}

}  // namespace diff
