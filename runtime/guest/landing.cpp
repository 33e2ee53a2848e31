#include "guest/landing.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "guest/functable.hpp"
#include "zr4rt/context.hpp"
#include "zr4rt/log.hpp"

namespace zr4rt::eh {
namespace {

const uint32_t* g_continuations = nullptr;
uint32_t g_continuation_count = 0;

// Newest last. The storage goes with the thread. Each entry keeps its own copy of the frame key: a landing
// left by a function that returned lies in host stack memory that later calls write over, so its key can
// only be read back from here.
// The EBP the function was entered with and the kernel call it was entered in are kept the same way: a
// catch block of the guest compiler runs as a function of its own on its parent's EBP, called by the
// exception dispatch deep down the stack, and a try/catch inside that block resumes in it. Such a block's
// landing also names the continuations its own code runs into: a throw out of the block that an outer try
// of the same function catches comes with the same EBP and the ESP the block stored, but resumes in the
// function's body.
struct PushedLanding {
  uint32_t frame_key;
  uint32_t entry_ebp;
  void* saved_frame;
  ZR4Landing* landing;
  const uint32_t* owned = nullptr;  // ascending; none for a function's own frame
  uint32_t owned_count = 0;
};
// Held through a plain pointer: a thread-local object with a destructor is registered with the C library
// on its thread's first use, and when the host has no memory left for that record the C library ends the
// process on the spot (no report, no log line). A failed allocation here is the ordinary out-of-memory
// stop instead, and the thread's end (reset_thread) allocates nothing.
thread_local std::vector<PushedLanding>* t_landings = nullptr;

std::vector<PushedLanding>& landings() {
  if (t_landings == nullptr) t_landings = new std::vector<PushedLanding>();
  return *t_landings;
}

bool eh_log_enabled() {
  static const bool on = std::getenv("ZR4_EH_LOG") != nullptr;
  return on;
}

// The host frames between here and the landing are abandoned by the longjmp, kernel calls among them, and
// the thread's chain ends at the frame saved in the landing again. Their exits do not run: a resume comes
// from guest code, so the unit holds the guest's floating-point state as the handlers, __finally blocks,
// destructors and catch blocks run inside those calls left it, and the continuation goes on with that. An
// exit would reload what the guest had when the call began (a control word a __finally put back would be
// lost again).
void unwind_kernel_frames_to(void* saved) { kernel::abandon_frames_to(static_cast<kernel::CallFrame*>(saved)); }

bool kernel_call_running(const void* frame) {
  for (const kernel::CallFrame* f = kernel::current_frame(); f != nullptr; f = f->prev)
    if (f == frame) return true;
  return false;
}

bool owns(const PushedLanding& l, uint32_t continuation) {
  return std::binary_search(l.owned, l.owned + l.owned_count, continuation);
}

// The catch block still running on the frame of stack[found - 1] whose stack holds `esp` and whose own
// code holds `continuation`, as a count like `found`; `found` itself when there is none. Such a block was
// entered on the frame's EBP inside a kernel call (the dispatch) that the frame's own landing predates and
// that has not ended; functions the frame called itself were entered in the frame's own kernel call, and
// below the stack pointer it resumes with. A filter or __finally block with a __try/__except of its own is
// such a block too, and the frame itself may call it (a __finally on the way out), in its own kernel call:
// its __except body resumes on the block's stack, below the block's key.
size_t running_catch_block(const std::vector<PushedLanding>& stack, size_t found, uint32_t ebp, uint32_t esp,
                           uint32_t continuation) {
  const void* frame_call = stack[found - 1].saved_frame;
  for (size_t i = stack.size(); i > found; --i) {
    const PushedLanding& l = stack[i - 1];
    if (l.entry_ebp == ebp && l.frame_key >= esp && owns(l, continuation) &&
        (l.saved_frame == frame_call || (l.saved_frame != nullptr && kernel_call_running(l.saved_frame))))
      return i;
  }
  return found;
}

}  // namespace

void set_continuations(const uint32_t* addresses, uint32_t count) {
  g_continuations = addresses;
  g_continuation_count = addresses == nullptr ? 0 : count;
}

bool is_continuation(uint32_t address) {
  uint32_t lo = 0, hi = g_continuation_count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (g_continuations[mid] < address)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < g_continuation_count && g_continuations[lo] == address;
}

void resume(GuestContext* ctx, uint32_t continuation) {
  const uint32_t ebp = ctx->r[EBP];
  const uint32_t key = ebp + 4;
  std::vector<PushedLanding>& stack = landings();
  size_t found = stack.size();
  while (found > 0 && stack[found - 1].frame_key != key) --found;
  if (found == 0) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "C++ exception continuation 0x%08x: no live frame with EBP 0x%08x has a landing (ESP 0x%08x)",
                  continuation, ebp, ctx->r[ESP]);
    fatal(79, text);
  }
  found = running_catch_block(stack, found, ebp, ctx->r[ESP], continuation);
  if (eh_log_enabled()) {
    // A resume comes straight from generated code: the log line computes its time in the runtime's
    // floating-point state, and the guest gets its own back with no flag of the line's.
    kernel::CallFrameScope runtime_fp;
    log("eh: continuation 0x%08x in the frame at EBP 0x%08x (landing %zu of %zu)", continuation, ebp, found,
        stack.size());
  }
  stack.resize(found);  // the found landing stays: its frame may catch again
  ZR4Landing* landing = stack.back().landing;
  unwind_kernel_frames_to(landing->saved_frame);
  landing->continuation = continuation;
  longjmp(landing->jb, 1);
}

void reset_thread() {
  delete t_landings;
  t_landings = nullptr;
}

size_t landing_depth() { return t_landings != nullptr ? t_landings->size() : 0; }

}  // namespace zr4rt::eh

namespace zr4rt::eh {
namespace {

void push_landing(GuestContext* ctx, ZR4Landing* landing, const uint32_t* owned, uint32_t owned_count) {
  const uint32_t esp = ctx->r[ESP];
  // Landings whose guest frame lies at or below the current stack pointer belong to functions that have
  // returned: the guest stack grows down, so a live outer frame always has a higher key.
  std::vector<PushedLanding>& stack = landings();
  while (!stack.empty() && stack.back().frame_key <= esp) stack.pop_back();
  landing->frame_key = esp;
  landing->continuation = 0;
  landing->saved_frame = kernel::current_frame();
  stack.push_back({esp, ctx->r[EBP], landing->saved_frame, landing, owned, owned_count});
}

}  // namespace
}  // namespace zr4rt::eh

extern "C" {

void zr4_land_push(GuestContext* ctx, ZR4Landing* landing) { zr4rt::eh::push_landing(ctx, landing, nullptr, 0); }

void zr4_land_push_catch(GuestContext* ctx, ZR4Landing* landing, const uint32_t* continuations, uint32_t count) {
  zr4rt::eh::push_landing(ctx, landing, continuations, count);
}

void zr4_land_resume(GuestContext* ctx, ZR4Landing* landing) {
  const ZR4FuncEntry* entry = zr4rt::find_func(landing->continuation);
  if (entry == nullptr) zr4rt::indirect_miss(landing->continuation, __builtin_return_address(0));
  return entry->fn(ctx);  // a tail call: the guarded function returns right after
}

}  // extern "C"
