// Moving the guest's floating-point state between its register record, the host unit and the
// runtime's own code.
#include "zr4rt/context.hpp"

#include <cstring>
#include <xmmintrin.h>

namespace zr4rt {
namespace {

// Frames form a per-thread stack through prev: enter_frame pushes and leave_frame pops.
thread_local kernel::CallFrame* t_innermost_frame = nullptr;

inline uint16_t read_fcw() {
    uint16_t cw;
    asm volatile("fnstcw %0" : "=m"(cw));
    return cw;
}
inline void load_fcw(uint16_t cw) { asm volatile("fldcw %0" : : "m"(cw)); }
inline uint16_t read_fsw() {
    uint16_t sw;
    asm volatile("fnstsw %0" : "=m"(sw));
    return sw;
}
// The saved environment is 28 bytes, with the control word at offset 0 and the status word at
// offset 4; capture_environment relies on these offsets.
inline void store_env(uint8_t* env) { asm volatile("fnstenv %0" : "=m"(*reinterpret_cast<uint8_t(*)[28]>(env))); }
inline void load_env(const uint8_t* env) {
    asm volatile("fldenv %0" : : "m"(*reinterpret_cast<const uint8_t(*)[28]>(env)));
}
inline void clear_exceptions() { asm volatile("fnclex"); }
inline void init_unit() { asm volatile("fninit"); }

}  // namespace

void reset_guest_context(GuestContext& ctx, uint32_t tls_block, uint32_t kpcr) {
    std::memset(&ctx, 0, sizeof ctx);
    // The stack pointer starts at tls_block rounded down to a 16-byte boundary.
    ctx.r[ESP] = tls_block & ~0xFu;
    ctx.eflags = kGuestInitialEflags;
    ctx.fcw = kGuestInitialFcw;
    ctx.mxcsr = kRuntimeMxcsr;
    ctx.fs_base = kpcr;
}

namespace kernel {

CallFrame* current_frame() { return t_innermost_frame; }

// Records the guest's control, status and SSE words before switching to the runtime's values,
// skipping each load when the value already matches.
void enter_frame(CallFrame& frame) {
    frame.prev = t_innermost_frame;
    t_innermost_frame = &frame;
    frame.fcw = read_fcw();
    frame.fsw = read_fsw();
    frame.mxcsr = _mm_getcsr();
    frame.env_saved = false;
    if (frame.fcw != kRuntimeFcw) load_fcw(kRuntimeFcw);
    if (frame.mxcsr != kRuntimeMxcsr) _mm_setcsr(kRuntimeMxcsr);
}

// The stored environment is patched with the words recorded at entry, because the live control
// word may already be the runtime's.
void capture_environment(CallFrame& frame) {
    if (frame.env_saved) return;
    store_env(frame.env);
    std::memcpy(frame.env + 0, &frame.fcw, 2);
    std::memcpy(frame.env + 4, &frame.fsw, 2);
    load_fcw(kRuntimeFcw);  // FNSTENV masked every exception; the runtime's own word is that already
    frame.env_saved = true;
}

// MXCSR is restored first. Then either the full saved environment is loaded, with pending
// exceptions cleared before the load, or only the guest's control word is loaded.
void leave_frame(CallFrame& frame) {
    _mm_setcsr(frame.mxcsr);
    if (!frame.env_saved && read_fsw() != frame.fsw) {
        // Runtime code changed exception or condition bits: restore the guest's exact status word.
        capture_environment(frame);
    }
    if (frame.env_saved) {
        clear_exceptions();
        load_env(frame.env);
    } else if (frame.fcw != kRuntimeFcw) {
        load_fcw(frame.fcw);
    }
    t_innermost_frame = frame.prev;
}

// Moves the stack top without restoring any state from the frames it drops.
void abandon_frames_to(CallFrame* frame) { t_innermost_frame = frame; }

}  // namespace kernel

namespace fp {

void enter_guest(const GuestContext& ctx) {
    // fninit empties the register stack and status before the guest's control word is loaded.
    init_unit();
    load_fcw(ctx.fcw);
    _mm_setcsr(ctx.mxcsr);
}

void enter_guest_from_frame(kernel::CallFrame& frame) {
    _mm_setcsr(frame.mxcsr);
    kernel::capture_environment(frame);
    clear_exceptions();
    load_env(frame.env);
}

// The guest's environment and MXCSR go into the frame, so a later leave_frame or
// enter_guest_from_frame restores them.
void leave_guest_to_frame(kernel::CallFrame& frame) {
    store_env(frame.env);
    frame.env_saved = true;
    frame.mxcsr = _mm_getcsr();
    runtime_state();
}

void runtime_state() {
    init_unit();
    load_fcw(kRuntimeFcw);
    _mm_setcsr(kRuntimeMxcsr);
}

// Also empties this thread's frame stack.
void end_thread() {
    runtime_state();
    t_innermost_frame = nullptr;
}

}  // namespace fp
}  // namespace zr4rt
