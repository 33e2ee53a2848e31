// The least behaviour of services that other units own, so that the C entries work before those units
// exist. Every definition here is weak: the owning unit's own definition replaces it at link time.
#include <cstdio>

#include "guest/entries.hpp"
#include "zr4rt/log.hpp"

namespace zr4rt {

// No game-function handlers are registered yet: the trace markers change nothing, every other name is a
// handler that is missing.
__attribute__((weak)) void hle::run(GuestContext&, uint32_t address, const char* name) {
  if (std::string(name) == "@trace" || std::string(name) == "@traceret") return;
  char text[256];
  std::snprintf(text, sizeof text, "HLE '%s' at 0x%08x not implemented", name, address);
  fatal(73, text);
}

}  // namespace zr4rt
