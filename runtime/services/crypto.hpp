// The console kernel's digests and ciphers over host byte buffers. The state of each one is kept in the
// byte layout the game's own buffers use, so the kernel exports only check the guest spans and hand the
// buffers over: the game may copy, store or inspect that state between calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zr4rt::crypto {

// SHA-1 context: u32 H0..H4 at 0, u64 bytes taken so far at 20, the partial 64-byte block at 28.
inline constexpr size_t kShaContextBytes = 92;
inline constexpr size_t kShaDigestBytes = 20;
// RC4 state: the permutation at 0, index i at 256, index j at 257.
inline constexpr size_t kRc4StateBytes = 258;
// DES key table: 16 round keys, each a little-endian u64 holding the 48 bits PC-2 selects (first selected
// bit most significant). Triple DES keeps three of them, for K1, K2 and K3.
inline constexpr size_t kDesTableBytes = 128;
inline constexpr size_t kTripleDesTableBytes = 3 * kDesTableBytes;
inline constexpr uint32_t kCipherDes = 0;
inline constexpr uint32_t kCipherTripleDes = 1;
// Word counts XcModExp accepts.
inline constexpr uint32_t kModExpMaxWords = 512;

void sha_init(uint8_t* context);
void sha_update(uint8_t* context, const uint8_t* data, size_t length);
// The digest of everything fed so far; the context is left as it was.
void sha_final(const uint8_t* context, uint8_t* digest);
// HMAC-SHA-1 over part1 followed by part2 (either may be null with length 0).
void hmac_sha1(const uint8_t* key, size_t key_length, const uint8_t* part1, size_t length1, const uint8_t* part2,
               size_t length2, uint8_t* digest);

void rc4_key(uint8_t* state, const uint8_t* key, size_t key_length);
void rc4_crypt(uint8_t* state, uint8_t* data, size_t length);

void des_key_parity(uint8_t* key, size_t length);
// One DES key schedule (8 key bytes) into a 128-byte table.
void des_key_table(const uint8_t* key, uint8_t* table);
// One 8-byte block through DES (triple = false, 128-byte table) or EDE triple DES (384-byte table).
void block_crypt(bool triple, const uint8_t* table, const uint8_t* in, uint8_t* out, bool encrypt);
// CBC over whole 8-byte blocks; input and output may be the same buffer. feedback is read and written.
void block_crypt_cbc(bool triple, const uint8_t* table, const uint8_t* in, uint8_t* out, size_t length,
                     bool encrypt, uint8_t* feedback);

// result = base ^ exponent mod modulus over n little-endian u32 words each (1 <= n <= 512); a modulus of 0
// gives 0. The result may not overlap the inputs.
void mod_exp(uint32_t* result, const uint32_t* base, const uint32_t* exponent, const uint32_t* modulus, uint32_t n);

}  // namespace zr4rt::crypto
