// The locked lowerings under real contention: host threads, each with its own GuestContext, increment
// one guest word through lifted LOCK XADD, a LOCK CMPXCHG retry loop, LOCK ADC (a compare-exchange loop
// in the generated code) and LOCK INC. Any lost update shows in the total. (The same run with the plain
// XADD lowering loses updates whenever the threads really overlap; that is not a test of its own, since a
// loaded machine may run the threads one after another.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "diff_harness.h"
#include "lift/locked.h"

namespace {

using namespace tarvex;
namespace fs = std::filesystem;

const char* kDriver = R"C(
#include <pthread.h>
#include <stdio.h>
#include <sys/mman.h>

uint8_t *zr4_mem;
void zr4_mmio_write(uint32_t a, uint32_t v, uint32_t s) { (void)a; (void)v; (void)s; }
void zr4_unimpl(GuestContext *ctx, uint32_t eip, const char *what) { (void)ctx; printf("unimpl %s at %x\n", what, eip); abort(); }

#define THREADS 8
#define ROUNDS 50000u
#define COUNTER 0x00402000u

static pthread_barrier_t start;

static void *worker(void *arg) {
  GuestContext ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.r[EBX] = COUNTER;
  pthread_barrier_wait(&start);
  for (unsigned i = 0; i < ROUNDS; ++i) {
    ctx.r[ECX] = 1;
    guest_xadd(&ctx);
    do {  /* mov eax, [ebx]; lea ecx, [eax+1]; lock cmpxchg [ebx], ecx; jne */
      ctx.r[EAX] = M32(COUNTER);
      ctx.r[ECX] = ctx.r[EAX] + 1;
      guest_cmpxchg(&ctx);
    } while (!ctx.zf);
    ctx.r[ECX] = 0;
    ctx.cf = 1;
    guest_adc(&ctx);
    guest_inc(&ctx);
  }
  (void)arg;
  return NULL;
}

int main(void) {
  zr4_mem = mmap(NULL, 1ull << 32, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (zr4_mem == MAP_FAILED) return 2;
  pthread_t threads[THREADS];
  pthread_barrier_init(&start, NULL, THREADS);
  for (int t = 0; t < THREADS; ++t) pthread_create(&threads[t], NULL, worker, NULL);
  for (int t = 0; t < THREADS; ++t) pthread_join(threads[t], NULL);
  const uint32_t expected = THREADS * ROUNDS * 4u;
  printf("total=%u expected=%u\n", M32(COUNTER), expected);
  return M32(COUNTER) == expected ? 0 : 1;
}
)C";

// Builds the driver with the lifted instructions and runs it; returns the output and sets the exit code.
std::string run_threads(int& rc) {
    const std::vector<std::string> lines = {"lock xaddl %ecx, (%ebx)", "lock cmpxchgl %ecx, (%ebx)",
                                            "lock adcl %ecx, (%ebx)", "lock incl (%ebx)"};
    const auto insns = diff::assemble_guest(lines, diff::kGuestCodeBase);
    std::ostringstream c;
    c << "#define _GNU_SOURCE\n#include <zr4rt/guest.h>\n#include <stdlib.h>\n";
    const char* names[] = {"guest_xadd", "guest_cmpxchg", "guest_adc", "guest_inc"};
    for (int i = 0; i < 4; ++i) {
        auto text = lift::lower_locked_family(insns[i], kAllFlags);
        EXPECT_TRUE(text.has_value()) << lines[i];
        c << "static void " << names[i] << "(GuestContext *ctx) {\n" << text.value_or("") << "}\n";
    }
    c << kDriver;
    const fs::path dir = fs::temp_directory_path() / ("zr4-diff-threads-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "threads.c") << c.str();
    std::string output;
    const diff::Compiler cc = diff::clang_compiler();
    rc = diff::run_command(cc.command + " " + cc.flags + " -Wall -Wextra -Werror -pthread -I" ZR4_GUEST_INCLUDE_DIR " " +
                               (dir / "threads.c").string() + " -o " + (dir / "threads").string(),
                           output);
    if (rc != 0) {
        ADD_FAILURE() << output;
        return output;
    }
    output.clear();
    rc = diff::run_command((dir / "threads").string(), output);
    fs::remove_all(dir);
    return output;
}

TEST(LockedThreads, ContendedIncrementsThroughLiftedLockedCodeAreExact) {
    if (!diff::have_program("clang")) GTEST_SKIP() << "clang is not installed";
    int rc = -1;
    const std::string output = run_threads(rc);
    EXPECT_EQ(rc, 0) << output;
}

}  // namespace
