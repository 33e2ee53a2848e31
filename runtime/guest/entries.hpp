// Support of the C entries that generated code calls: the runtime-entry guard, the place names used in
// messages, and the services of neighbouring units that the entries hand work to.
#pragma once

#include <cstdint>
#include <string>

#include "sched/token.hpp"
#include "zr4rt/guest.h"
#include "zr4rt/hw.hpp"

namespace zr4rt {

namespace cpu {
// "0x%08x in f_%08x" with the start of the guest function that holds the address, or "0x%08x" alone.
std::string where(uint32_t address);
}  // namespace cpu

// Marks the calling guest thread as running runtime code. The outermost guard, when it ends (normally or
// while an exception unwinds), performs a yield that a safepoint had to defer, if the thread may yield now.
class EntryGuard {
 public:
  EntryGuard() : state_(token::current_state()) {
    if (state_ != nullptr) {
      outermost_ = state_->in_runtime == 0;
      state_->in_runtime = 1;
    }
  }
  ~EntryGuard() {
    if (state_ != nullptr && outermost_) {
      // The common case, nothing deferred, stays inline: it only clears the mark.
      if (state_->yield_pending)
        token::run_deferred_yield(state_);
      else
        state_->in_runtime = 0;
    }
  }
  EntryGuard(const EntryGuard&) = delete;
  EntryGuard& operator=(const EntryGuard&) = delete;

 private:
  token::ThreadState* state_;
  bool outermost_ = false;
};

}  // namespace zr4rt
