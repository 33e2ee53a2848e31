/*
 * Keeps the guest interrupt request level in the KPCR byte at fs_base + 0x24 and mirrors it into
 * the thread's token state, and binds the three level exports to it during static initialisation.
 * Lowering below dispatch level asks a query function installed by the DPC unit whether work waits
 * and, if so, sets yield_pending so the thread gives way soon.
 */
#include "sched/irql.hpp"

#include <atomic>

#include "sched/token.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"

namespace zr4rt {
namespace {

// Null until set_dpc_work_query installs it; atomic because any guest thread may read it.
std::atomic<bool (*)()> g_dpc_work_query{nullptr};

// Stops the process when the context has no KPCR.
uint8_t* level_byte(GuestContext& ctx) {
  if (ctx.fs_base == 0) fatal(77, "IRQL change on a guest context without a KPCR (fs_base = 0)");
  return zr4_mem + static_cast<uint32_t>(ctx.fs_base + irql::kKpcrIrqlOffset);
}

}  // namespace

uint8_t set_irql(GuestContext& ctx, uint8_t level) {
  uint8_t* byte = level_byte(ctx);
  uint8_t previous = *byte;
  *byte = level;
  // Only threads registered with the token have a mirror to update.
  if (token::ThreadState* st = token::current_state()) st->irql = level;
  return previous;
}

namespace {

uint64_t ke_raise_irql_to_dpc_level(GuestContext& ctx, const KArgs&) { return irql::raise_to_dpc_level(ctx); }
uint64_t kf_raise_irql(GuestContext& ctx, const KArgs& args) { return irql::raise(ctx, args.ecx); }
uint64_t kf_lower_irql(GuestContext& ctx, const KArgs& args) { return irql::lower(ctx, args.ecx); }

// The comma expression registers all three handlers while static objects are initialised.
[[maybe_unused]] const bool g_exports_bound =
    (kernel::register_handler("KeRaiseIrqlToDpcLevel", &ke_raise_irql_to_dpc_level),
     kernel::register_handler("KfRaiseIrql", &kf_raise_irql), kernel::register_handler("KfLowerIrql", &kf_lower_irql),
     true);

}  // namespace

namespace irql {

uint64_t raise_to_dpc_level(GuestContext& ctx) { return set_irql(ctx, kDispatchLevel); }

uint64_t raise(GuestContext& ctx, uint32_t ecx) { return set_irql(ctx, static_cast<uint8_t>(ecx)); }

uint64_t lower(GuestContext& ctx, uint32_t ecx) {
  uint8_t level = static_cast<uint8_t>(ecx);
  set_irql(ctx, level);
  if (level < kDispatchLevel) {
    auto query = g_dpc_work_query.load(std::memory_order_acquire);
    token::ThreadState* st = token::current_state();
    if (st != nullptr && query != nullptr && query()) st->yield_pending = 1;
  }
  // EDX:EAX go back exactly as the guest passed them.
  return (static_cast<uint64_t>(ctx.r[EDX]) << 32) | ctx.r[EAX];
}

void set_dpc_work_query(bool (*query)()) { g_dpc_work_query.store(query, std::memory_order_release); }

}  // namespace irql
}  // namespace zr4rt
