// The console kernel as the game sees it: the fixed table of its 366 exports, the binding of export
// handlers and data-export initialisers by name, the dispatcher that serves one kernel call, and the
// rewrite of the executable's kernel import slots.
//
// Every kernel service unit binds its own exports from a static initialiser, for example
//     namespace { const uint32_t bound = zr4rt::kernel::register_handler("NtClose", &nt_close); }
// A bad binding (unknown name, duplicate, wrong kind) stops the process while the library loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "zr4rt/guest.h"

struct Zr4Xbe;

namespace zr4rt {

namespace mem {
class PhysAlloc;
}

// What a kernel export handler receives beside the context. The handler's 64-bit result becomes EDX:EAX.
struct KArgs {
    uint32_t ecx = 0;
    uint32_t edx = 0;
    uint32_t stack_args = 0;  // guest address of the first stack argument (the guest ESP + 4 at the call)
    uint8_t convention = 0;   // the export's kernel::Convention

    // Argument i as the export's calling convention passes it: fastcall gives the first two in ECX and
    // EDX and the rest on the stack; stdcall and cdecl pass everything on the stack.
    uint32_t arg(uint32_t i) const;
};

namespace kernel {

inline constexpr uint32_t kExportCount = 366;
// A function import's slot holds kThunkBase + 4 x ordinal: no guest code lives there, so an indirect call
// to such a value is recognised as a kernel call.
inline constexpr uint32_t kThunkBase = 0xFFFE0000u;

// Whether an indirect call target is a kernel import slot value (ordinals 0-366; the dispatcher itself
// rejects 0), and the ordinal it names.
inline constexpr bool is_kernel_thunk(uint32_t target) {
    return target - kThunkBase <= 4 * kExportCount && (target & 3) == 0;
}
inline constexpr uint32_t thunk_ordinal(uint32_t target) { return (target - kThunkBase) / 4; }

enum Convention : uint8_t { kStdcall = 0, kFastcall = 1, kCdecl = 2 };

// One row of the export table; row i describes ordinal i + 1.
struct ExportRow {
    uint32_t ordinal;
    uint32_t reserved0;
    const char* name;
    uint8_t is_data;     // 1: an object the guest reads, not a function
    uint8_t convention;  // Convention
    uint8_t arg_count;   // 32-bit arguments
    uint8_t reserved1;
    uint32_t data_size;  // bytes of a data export, 0 for functions
};

using Handler = uint64_t (*)(GuestContext&, const KArgs&);
// Fills a placed data export: host pointer to the object, its guest address, its size in bytes.
using KdataInitializer = void (*)(uint8_t* host, uint32_t guest_address, uint32_t size);

// The row of an ordinal, or null outside 1-366.
const ExportRow* export_row(uint32_t ordinal);
// The row with this exact name, or null.
const ExportRow* find_export(const char* name);
// Guest stack bytes a call of this export removes: the return address plus the arguments the callee pops.
uint32_t popped_bytes(const ExportRow& row);

// Binds the handler of a function export and returns its ordinal. An unknown name, a data export, or a
// second handler without `replace` stops the process with code 72.
uint32_t register_handler(const char* name, Handler handler, bool replace = false);
// Unbinds a function export's handler and returns the previous one (null for a name not in the table).
Handler clear_handler(const char* name);
// Registers the initialiser and size override (0: the table's size) of a data export. An unknown name,
// a function export or a second initialiser stops the process with code 72.
void register_kdata(const char* name, uint32_t size, KdataInitializer initializer);
bool kdata_has_initializer(uint32_t ordinal);
KdataInitializer kdata_initializer(uint32_t ordinal);
// The override if set, else the table's size; 0 for an ordinal that is not a known data export.
uint32_t kdata_size(uint32_t ordinal);

// One kernel call: generated code has pushed the return address. Runs the export's handler with the
// runtime's floating-point state, puts its result in EDX:EAX, pops the guest stack by the export's
// calling convention and sets eip to the return address. Ordinals the table cannot serve stop the run
// with code 70.
void dispatch(GuestContext& ctx, uint32_t ordinal);

// While the calling thread is inside a kernel call: " [in <export>, called from guest 0x... in f_...]";
// otherwise empty. Appended to every fatal message.
std::string fatal_context();

// Kernel imports. init stores the allocator that kernel-side objects come from (also the data exports).
void init(mem::PhysAlloc& phys);
mem::PhysAlloc* kernel_alloc();
// Guest address of a placed data export, 0 if it was never placed.
uint32_t kdata_va(uint32_t ordinal);
// Rewrites every kernel import slot of the executable (after it is loaded into guest memory): function
// imports become kThunkBase + 4 x ordinal, data imports the address of the placed, initialised object.
void init_thunks(const Zr4Xbe* xbe);
void init_thunks(uint32_t thunk_address, const uint32_t* ordinals, size_t count);

}  // namespace kernel

[[noreturn]] void fatal_unimplemented_export(uint32_t ordinal, const char* name);

inline uint32_t KArgs::arg(uint32_t i) const {
    if (convention == kernel::kFastcall) {
        if (i == 0) return ecx;
        if (i == 1) return edx;
        i -= 2;
    }
    uint32_t value;
    std::memcpy(&value, zr4_mem + static_cast<uint32_t>(stack_args + 4 * i), sizeof value);
    return value;
}

}  // namespace zr4rt
