// The platform unit's routines that other parts of the runtime and its tests reach: the console's key
// material, the settings store, the debug-print formatter and the end of a run the game asks for.
#pragma once

#include <cstdint>
#include <string>

namespace zr4rt::services {

// Seeds of the key generator, one per key export, and of the online-key value of the settings store.
// They are the emulated console's identity: saves and LAN peers need the same bytes on every run and in
// every version, so they are fixed here rather than settings.
struct KeySeeds {
    uint32_t hd_key;
    uint32_t signature_key;
    uint32_t lan_key;
    uint32_t alternate_signature_keys;
    uint32_t public_modulus;
    uint32_t online_key;
};
inline constexpr KeySeeds kKeySeeds{0x5A52D0A1u, 0x5A52D0B2u, 0x5A52D0C3u, 0x5A52D0D4u, 0x5A52D0E5u, 0x5A52D0F6u};

// Fills size bytes from the seed: each byte is the low 8 bits of the next xorshift32 state.
void fill_key_bytes(uint32_t seed, uint8_t* out, uint32_t size);

// One console setting: type 3 raw bytes or 4 a 32-bit number, its length and its bytes.
struct SettingValue {
    uint32_t type = 0;
    uint32_t length = 0;
    uint8_t bytes[256] = {};
};
// The value of a setting index; false for an index the console does not have.
bool console_setting(uint32_t index, SettingValue& value);
// The console's language number from the settings' language: de 3, fr 4, es 5, it 6, anything else 1.
int console_language();

// The game's printf-style format at a guest address with its arguments from a guest address, as text.
std::string format_guest_printf(uint32_t format, uint32_t arguments);

// Ends the run the way the game asked for it: the text goes to the log and to standard error, the log
// is closed and the process exits with 0 at once, without destructors (other threads still run).
[[noreturn]] void print_fatal_line(const std::string& text);

}  // namespace zr4rt::services
