// The guest register record's runtime side: the values a new thread starts with, and the moves of
// the guest's floating-point state between the record, the host unit and the runtime's own code.
//
// While generated code runs, the host x87 control word and MXCSR are the guest's and the host status
// word carries the guest's exception flags. Runtime code always runs with control word 0x37F and
// MXCSR 0x1F80. A CallFrame, one per active kernel call or game-function handler, holds the guest's
// state in between.
#pragma once

#include <cstdint>

#include "zr4rt/guest.h"

namespace zr4rt {

inline constexpr uint16_t kRuntimeFcw = 0x37F;     // 64-bit precision, all exceptions masked
inline constexpr uint32_t kRuntimeMxcsr = 0x1F80;
inline constexpr uint16_t kGuestInitialFcw = 0x27F;  // 53-bit precision, nearest, all masked
inline constexpr uint32_t kGuestInitialEflags = 0x202;

// Zeroes the record and sets a new thread's starting values: ESP at the TLS block rounded down to 16,
// EFLAGS 0x202 (interrupts on), the guest x87 control word 0x27F, MXCSR 0x1F80 and fs_base = KPCR.
void reset_guest_context(GuestContext& ctx, uint32_t tls_block, uint32_t kpcr);

namespace kernel {

struct CallFrame {
    CallFrame* prev = nullptr;
    alignas(4) uint8_t env[28] = {};  // FNSTENV image: control word at 0, status word at 4
    uint32_t mxcsr = 0;
    uint16_t fcw = 0;
    uint16_t fsw = 0;
    bool env_saved = false;
    // The export this frame serves and its guest return address (null for a handler's frame). Kept in
    // the frame so that a landing that abandons kernel calls also forgets them: the chain is the record.
    const char* export_name = nullptr;
    uint32_t export_return_address = 0;
};

// The innermost frame of the calling host thread, or null outside any kernel call.
CallFrame* current_frame();

// Kernel call or handler entry: saves the guest's control word, status word and MXCSR into the
// frame, links it in front of the thread's chain and switches the unit to the runtime's state.
void enter_frame(CallFrame& frame);
// Saves the complete guest x87 environment into the frame (at most once per frame).
void capture_environment(CallFrame& frame);
// Kernel call or handler exit: gives the guest back exactly its own state and unlinks the frame.
void leave_frame(CallFrame& frame);
// Guest code leaves the kernel calls above `frame` for good (a jump to an exception continuation): the chain
// ends at `frame` again. The unit already holds the guest's state, so nothing is reloaded.
void abandon_frames_to(CallFrame* frame);

// The frame for one kernel call or handler; its exit also runs when an exception unwinds through it.
class CallFrameScope {
public:
    CallFrameScope() { enter_frame(frame_); }
    ~CallFrameScope() { leave_frame(frame_); }
    CallFrameScope(const CallFrameScope&) = delete;
    CallFrameScope& operator=(const CallFrameScope&) = delete;
    CallFrame& frame() { return frame_; }

private:
    CallFrame frame_;
};

}  // namespace kernel

namespace fp {

// Guest code started outside any kernel call (thread start, or the DPC thread calling guest code):
// a clean unit with the context's control word and MXCSR.
void enter_guest(const GuestContext& ctx);
// Guest code run from inside a kernel call: the frame's full guest environment and MXCSR.
void enter_guest_from_frame(kernel::CallFrame& frame);
// After such guest code: the frame keeps what the guest left, the unit returns to the runtime's state.
void leave_guest_to_frame(kernel::CallFrame& frame);
// The runtime's own state: FNINIT, control word 0x37F, MXCSR 0x1F80.
void runtime_state();
// A guest thread ends: runtime state, and its frame chain is emptied.
void end_thread();

}  // namespace fp
}  // namespace zr4rt
