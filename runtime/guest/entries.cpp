// The C entries that generated code calls for whatever it cannot do inline.
#include "guest/entries.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "guest/functable.hpp"
#include "sched/clock.hpp"
#include "zr4rt/context.hpp"
#include "zr4rt/hle.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"
#include "zr4rt/mem.hpp"
#include "zr4rt/thread.hpp"

namespace zr4rt {

namespace cpu {
std::string where(uint32_t address) {
  char text[40];
  if (const ZR4FuncEntry* f = find_func_containing(address))
    std::snprintf(text, sizeof text, "0x%08x in f_%08x", address, f->address);
  else
    std::snprintf(text, sizeof text, "0x%08x", address);
  return text;
}
}  // namespace cpu

namespace {

constexpr uint32_t kInterruptFlag = 1u << 9;
constexpr uint16_t kLatchPort = 0x80C0;

// The last byte the guest wrote to the latch port; one for the process, serialised by the token.
uint8_t g_port_latch = 0;

void set_interrupt_flag(GuestContext* ctx, bool on) {
  if (on)
    ctx->eflags |= kInterruptFlag;
  else
    ctx->eflags &= ~kInterruptFlag;
  if (token::ThreadState* st = token::current_state()) st->interrupts_enabled = on ? 1 : 0;
}

[[noreturn]] void unknown_port(const char* direction, uint16_t port, int size, uint32_t eip) {
  char text[160];
  std::snprintf(text, sizeof text, "unknown I/O port: %s port 0x%04x, size %d, at %s", direction, port, size,
                cpu::where(eip).c_str());
  fatal(77, text);
}

// Whether every page holding [address, address + length) is mapped and readable (a page the game made
// no-access has a translation but faults on every load); false when the range would run past the end of
// the 4 GiB guest space.
bool guest_range_mapped(uint32_t address, uint32_t length) {
  return mem::span_allows(address, length, mem::kProtRead);
}

void debug_print(GuestContext* ctx, uint32_t eip) {
  const uint32_t descriptor = ctx->r[ECX];
  if (descriptor > 0xFFFFFFF8u || !guest_range_mapped(descriptor, 8)) {
    log("int 2Dh print at %s: ANSI_STRING pointer 0x%08x is not mapped", cpu::where(eip).c_str(), descriptor);
    return;
  }
  uint16_t length;
  uint32_t buffer;
  std::memcpy(&length, zr4_mem + descriptor, 2);
  std::memcpy(&buffer, zr4_mem + descriptor + 4, 4);
  uint32_t n = length < 4096 ? length : 4096;
  if (n > 0 && !guest_range_mapped(buffer, n)) {
    log("int 2Dh print at %s: buffer 0x%08x (%u bytes) is not mapped", cpu::where(eip).c_str(), buffer, n);
    return;
  }
  std::string text(n > 0 ? reinterpret_cast<const char*>(zr4_mem + buffer) : "", n);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  log("DbgPrint: %s", text.c_str());
}

}  // namespace
}  // namespace zr4rt

using zr4rt::EntryGuard;

extern "C" {

void zr4_kernel_call(GuestContext* ctx, uint32_t ordinal) {
  EntryGuard guard;
  zr4rt::kernel::dispatch(*ctx, ordinal);
}

void zr4_hle(GuestContext* ctx, uint32_t address, const char* name) {
  EntryGuard guard;
  zr4rt::hle::dispatch(ctx, address, name);
}

void zr4_unimpl(GuestContext*, uint32_t eip, const char* what) {
  EntryGuard guard;
  zr4rt::fatal(77, std::string("CPU trap or unimplemented instruction: ") + what + " at " + zr4rt::cpu::where(eip));
}

void zr4_privileged(GuestContext* ctx, uint32_t eip, const char* name) {
  EntryGuard guard;
  if (std::strcmp(name, "Cli") == 0) {
    zr4rt::set_interrupt_flag(ctx, false);
  } else if (std::strcmp(name, "Sti") == 0) {
    zr4rt::set_interrupt_flag(ctx, true);
  } else if (std::strcmp(name, "Wbinvd") != 0 && std::strcmp(name, "Jmp_ptr1632") != 0) {
    zr4rt::fatal(77, std::string("privileged instruction ") + name + " at " + zr4rt::cpu::where(eip));
  }
}

void zr4_set_if(GuestContext* ctx, uint32_t, int flag) {
  EntryGuard guard;
  zr4rt::set_interrupt_flag(ctx, flag != 0);
}

void zr4_port_in(GuestContext* ctx, uint32_t eip, uint16_t port, int size) {
  EntryGuard guard;
  if (port != zr4rt::kLatchPort || size != 1) zr4rt::unknown_port("in from", port, size, eip);
  uint8_t al = static_cast<uint8_t>((zr4rt::g_port_latch & ~0x20u) | ((zr4rt::hw::vblanks() & 1u) << 5));
  ctx->r[EAX] = (ctx->r[EAX] & 0xFFFFFF00u) | al;
}

void zr4_port_out(GuestContext* ctx, uint32_t eip, uint16_t port, int size) {
  EntryGuard guard;
  if (port != zr4rt::kLatchPort || size != 1) zr4rt::unknown_port("out to", port, size, eip);
  zr4rt::g_port_latch = static_cast<uint8_t>(ctx->r[EAX]);
}

void zr4_store_table(GuestContext*, uint32_t, uint32_t address, int which) {
  EntryGuard guard;
  uint32_t base = 0;
  uint16_t limit = 0;
  zr4rt::thread::descriptor_table(which, &base, &limit);
  std::memcpy(zr4_mem + address, &limit, 2);
  std::memcpy(zr4_mem + static_cast<uint32_t>(address + 2), &base, 4);
}

void zr4_interrupt(GuestContext* ctx, uint32_t eip, uint8_t vector) {
  EntryGuard guard;
  // The debug print logs (with arithmetic of its own) straight from generated code.
  zr4rt::kernel::CallFrameScope runtime_fp;
  char text[96];
  if (vector == 3) {
    std::snprintf(text, sizeof text, "int3 at %s", zr4rt::cpu::where(eip).c_str());
    zr4rt::fatal(77, text);
  }
  if (vector != 0x2D) {
    std::snprintf(text, sizeof text, "int 0x%02x at %s", vector, zr4rt::cpu::where(eip).c_str());
    zr4rt::fatal(77, text);
  }
  if (ctx->r[EAX] != 1) {
    zr4rt::log("int 2Dh debug service %u at %s ignored (no debugger)", ctx->r[EAX], zr4rt::cpu::where(eip).c_str());
    return;
  }
  zr4rt::debug_print(ctx, eip);
}

void zr4_cpuid(GuestContext* ctx) {
  EntryGuard guard;
  uint32_t a = 0, b = 0, c = 0, d = 0;
  switch (ctx->r[EAX]) {
    case 0:  // "GenuineIntel", highest leaf 2
      a = 2, b = 0x756E6547, d = 0x49656E69, c = 0x6C65746E;
      break;
    case 1:  // the console's Pentium III: family 6, model 8, stepping 10
      a = 0x0000068A, d = 0x0383F9FF;
      break;
    default:
      break;
  }
  ctx->r[EAX] = a;
  ctx->r[EBX] = b;
  ctx->r[ECX] = c;
  ctx->r[EDX] = d;
}

uint64_t zr4_rdtsc(GuestContext*) {
  EntryGuard guard;
  return zr4rt::clock::tsc();
}

void zr4_ret_mismatch(GuestContext*, uint32_t expected, uint32_t got) {
  EntryGuard guard;
  char text[160];
  std::snprintf(text, sizeof text, "return-address mismatch: expected 0x%08x (call site in %s), got 0x%08x", expected,
                zr4rt::cpu::where(expected).c_str(), got);
  zr4rt::fatal(78, text);
}

void (zr4_safepoint)(GuestContext* ctx) { zr4rt::token::safepoint(ctx); }

// A device store comes straight from generated code, with the guest's floating-point state in the unit;
// the renderer and the audio processor behind it, and the threads they start, need the runtime's.
void zr4_mmio_write(uint32_t address, uint32_t value, uint32_t size) {
  zr4rt::kernel::CallFrameScope runtime_fp;
  zr4rt::hw::dispatch_mmio_write(address, value, size);
}

}  // extern "C"
