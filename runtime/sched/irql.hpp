// The guest interrupt request level of the running thread. The guest reads it from its KPCR; the
// scheduler reads the mirror in the thread's token state, because at dispatch level (2) and above a
// thread must not be preempted.
#pragma once

#include <cstdint>

#include "zr4rt/guest.h"

namespace zr4rt {

// Sets the level of the calling thread (KPCR byte and token mirror); returns the previous level.
uint8_t set_irql(GuestContext& ctx, uint8_t level);

namespace irql {

inline constexpr uint32_t kKpcrIrqlOffset = 0x24;
inline constexpr uint8_t kDispatchLevel = 2;

// The bodies of the three level exports; each returns the value for EDX:EAX.
// KeRaiseIrqlToDpcLevel: level 2, result the previous level.
uint64_t raise_to_dpc_level(GuestContext& ctx);
// KfRaiseIrql: the new level is the low byte of ECX; no comparison with the current level.
uint64_t raise(GuestContext& ctx, uint32_t ecx);
// KfLowerIrql: the new level is the low byte of ECX; EDX:EAX come back unchanged. Dropping below
// dispatch level with DPC work waiting asks for a deferred yield, so the DPC thread runs soon.
uint64_t lower(GuestContext& ctx, uint32_t ecx);

// The DPC unit tells whether interrupts or DPCs wait for the DPC thread. Null means nothing waits.
void set_dpc_work_query(bool (*query)());

}  // namespace irql
}  // namespace zr4rt
