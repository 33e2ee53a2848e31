#include "guest/functable.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "guest/entries.hpp"
#include "guest/landing.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/config.hpp"
#include "zr4rt/log.hpp"

namespace zr4rt {
namespace {

const ZR4FuncEntry* g_funcs = nullptr;
uint32_t g_func_count = 0;

// Direct-mapped cache of exact lookups: (address << 32) | (index + 1), 0 for an empty slot. Slots are read
// and written whole, so racing threads see a complete pair and at worst repeat a search.
constexpr uint32_t kCacheSlots = 16384;
uint64_t g_cache[kCacheSlots];

inline uint32_t slot_of(uint32_t a) { return ((a >> 2) ^ (a >> 16)) & (kCacheSlots - 1); }

// Index of the first entry whose address is not below a.
uint32_t lower_bound(uint32_t a) {
  uint32_t lo = 0, hi = g_func_count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (g_funcs[mid].address < a)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

token::RuntimeMutex g_hints_mutex;

// Exact lookup; the cache probe is inlined into the indirect-transfer entries.
inline const ZR4FuncEntry* lookup(uint32_t a) {
  uint64_t* slot = &g_cache[slot_of(a)];
  uint64_t cached = __atomic_load_n(slot, __ATOMIC_RELAXED);
  if (__builtin_expect(static_cast<uint32_t>(cached) != 0 && static_cast<uint32_t>(cached >> 32) == a, 1))
    return &g_funcs[static_cast<uint32_t>(cached) - 1];
  uint32_t i = lower_bound(a);
  if (i == g_func_count || g_funcs[i].address != a) return nullptr;
  __atomic_store_n(slot, (static_cast<uint64_t>(a) << 32) | (i + 1), __ATOMIC_RELAXED);
  return &g_funcs[i];
}

using GuestFunction = void (*)(GuestContext*);

// Resolution stage of an indirect transfer, under the entry guard: a kernel slot is served here (null
// comes back), anything else must be a generated function. The guard ends before the caller makes the
// transfer, so a deferred yield happens before the guest function runs.
inline GuestFunction resolve_indirect(GuestContext* ctx, uint32_t target, const void* host_return) {
  EntryGuard guard;
  if (kernel::is_kernel_thunk(target)) {
    kernel::dispatch(*ctx, kernel::thunk_ordinal(target));
    return nullptr;
  }
  const ZR4FuncEntry* entry = lookup(target);
  if (__builtin_expect(entry == nullptr, 0)) indirect_miss(target, host_return);
  return entry->fn;
}

}  // namespace

void set_func_table(const ZR4FuncEntry* entries, uint32_t count) {
  g_funcs = entries;
  g_func_count = entries == nullptr ? 0 : count;
  for (uint64_t& slot : g_cache) __atomic_store_n(&slot, 0, __ATOMIC_RELAXED);
}

const ZR4FuncEntry* find_func(uint32_t a) { return lookup(a); }

const ZR4FuncEntry* find_func_containing(uint32_t a) {
  if (g_func_count == 0) return nullptr;
  uint32_t i = lower_bound(a);
  if (i < g_func_count && g_funcs[i].address == a) return &g_funcs[i];
  return i == 0 ? nullptr : &g_funcs[i - 1];
}

std::string caller_name(const void* host_address) {
  if (host_address == nullptr) return "unknown";
  Dl_info info;
  if (dladdr(host_address, &info) == 0 || info.dli_sname == nullptr) return "unknown";
  if (std::strlen(info.dli_sname) != 10 || std::strncmp(info.dli_sname, "f_", 2) != 0) return "unknown";
  return info.dli_sname;
}

std::string hints_path() { return config().data_dir + "/build/hints.txt"; }

bool record_hint(uint32_t address) {
  std::lock_guard<token::RuntimeMutex> lock(g_hints_mutex);
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", address);
  const std::string path = hints_path();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return false;

  // Only a regular file is read: opening a FIFO found there would wait for a writer for ever.
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  const bool exists = std::filesystem::exists(status);
  if (exists && !std::filesystem::is_regular_file(status)) return false;

  bool needs_newline = false;
  std::streamoff original_size = 0;
  {
    std::ifstream in(path, std::ios::binary);
    // A file that is there but cannot be read: its lines and its last byte are unknown, and appending
    // blindly could glue the new line onto an unterminated last one.
    if (!in && exists) return false;
    if (in) {
      std::string line;
      while (std::getline(in, line)) {
        if (line == text) return true;
      }
      in.clear();
      in.seekg(0, std::ios::end);
      std::streamoff size = in.tellg();
      if (size > 0) {
        original_size = size;
        in.seekg(size - 1);
        char last = 0;
        in.get(last);
        needs_newline = last != '\n';
      }
    }
  }
  FILE* out = std::fopen(path.c_str(), "a");
  if (out == nullptr) return false;
  bool ok = true;
  if (needs_newline) ok = std::fputc('\n', out) != EOF;
  ok = ok && std::fprintf(out, "%s\n", text) > 0;
  ok = (std::fclose(out) == 0) && ok;
  // A write cut short (a full disk) can leave part of a line, such as "0x", which the recompiler refuses,
  // so that every later build would fail: the file goes back to what it held before.
  // A file this call created goes again: an empty hints file is not a missing one to the build stamp.
  if (!ok && !exists) std::filesystem::remove(path, ec);
  else if (!ok) std::filesystem::resize_file(path, static_cast<std::uintmax_t>(original_size), ec);
  return ok;
}

void indirect_miss(uint32_t address, const void* host_return_address) {
  bool recorded = record_hint(address);
  // The hints path is as long as the data folder makes it: the message is built without a length cap.
  char head[40];
  std::snprintf(head, sizeof head, "indirect miss at 0x%08x from ", address);
  fatal(71, head + caller_name(host_return_address) + (recorded ? " (recorded in " : " (could not record in ") +
                hints_path() + ")");
}

}  // namespace zr4rt

extern "C" {

void zr4_call_indirect(GuestContext* ctx, uint32_t target) {
  zr4rt::GuestFunction fn = zr4rt::resolve_indirect(ctx, target, __builtin_return_address(0));
  if (fn != nullptr) return fn(ctx);  // a tail call: no host frame of ours stays between caller and callee
}

// The caller tail-calls what comes back, so a chain of guest jumps runs in constant host stack.
ZR4GuestFn zr4_jump_indirect(GuestContext* ctx, uint32_t target) {
  if (zr4rt::eh::is_continuation(target)) zr4rt::eh::resume(ctx, target);
  zr4rt::GuestFunction fn = zr4rt::resolve_indirect(ctx, target, __builtin_return_address(0));
  return fn != nullptr ? fn : zr4_jump_done;
}

void zr4_jump_done(GuestContext*) {}

}  // extern "C"
