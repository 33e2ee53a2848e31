// SHA-1 (FIPS 180), HMAC-SHA-1 (RFC 2104), RC4, DES and EDE triple DES (FIPS 46-3) written for the
// byte layouts the game keeps its state in, and modular exponentiation over the game's word arrays.
#include "services/crypto.hpp"

#include <openssl/bn.h>

#include <array>
#include <cstring>

namespace zr4rt::crypto {
namespace {

// ---- SHA-1 ----------------------------------------------------------------------------------------

struct ShaState {
    // The five chaining words, kept in host byte order when written out to the 92-byte context (20
    // bytes of words, 8 of count, 64 of block).
    uint32_t h[5];
    // Only count modulo 64 tells how many bytes of the partial block are buffered; count times 8
    // is the length written into the final padding.
    uint64_t count;  // message bytes taken so far
    // Holds the unprocessed tail of the message; bytes past count modulo 64 are leftovers and are
    // never read before being overwritten.
    uint8_t block[64];
};

uint32_t rotl32(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// SHA-1 reads its message words most significant byte first whatever the host order; store_be32
// writes the digest back the same way.
uint32_t load_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void store_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Unpacks the caller's 92-byte context at offsets 0, 20 and 28; sha_store writes the same layout
// back, so the two must change together.
void sha_load(ShaState& s, const uint8_t* context) {
    std::memcpy(s.h, context, 20);
    std::memcpy(&s.count, context + 20, 8);
    std::memcpy(s.block, context + 28, 64);
}
void sha_store(const ShaState& s, uint8_t* context) {
    std::memcpy(context, s.h, 20);
    std::memcpy(context + 20, &s.count, 8);
    std::memcpy(context + 28, s.block, 64);
}

// Runs the 80 steps on one 64-byte block and adds the result into h, so h carries the chain from
// block to block.
void sha_compress(uint32_t h[5], const uint8_t* block) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);
    // Expands the 16 block words to 80; each new word depends on four earlier ones, so they must
    // be filled in order.
    for (int t = 16; t < 80; ++t) w[t] = rotl32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    // One step shifts the five working words down by one, with a new value entering at a and b
    // rotated by 30 into c.
    auto step = [&](uint32_t f, uint32_t k, uint32_t wt) {
        const uint32_t t = rotl32(a, 5) + f + e + k + wt;
        e = d;
        d = c;
        c = rotl32(b, 30);
        b = a;
        a = t;
    };
    for (int t = 0; t < 20; ++t) step((b & c) | (~b & d), 0x5A827999u, w[t]);
    for (int t = 20; t < 40; ++t) step(b ^ c ^ d, 0x6ED9EBA1u, w[t]);
    for (int t = 40; t < 60; ++t) step((b & c) | (b & d) | (c & d), 0x8F1BBCDCu, w[t]);
    for (int t = 60; t < 80; ++t) step(b ^ c ^ d, 0xCA62C1D6u, w[t]);
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

// Tops up a partly filled block first, then compresses whole 64-byte blocks straight from the
// caller's data, then buffers what is left. Example: with 10 bytes buffered and 100 fed, 54
// complete the block, 0 more whole blocks, 46 are buffered; count goes from 10 to 110.
void sha_feed(ShaState& s, const uint8_t* data, size_t length) {
    // Taken before count grows, so it is the fill level left by earlier calls.
    size_t used = size_t(s.count % 64);
    s.count += length;
    if (used != 0) {
        const size_t take = length < 64 - used ? length : 64 - used;
        std::memcpy(s.block + used, data, take);
        data += take;
        length -= take;
        used += take;
        // The data did not complete the block: everything is buffered and nothing is compressed.
        if (used < 64) return;
        sha_compress(s.h, s.block);
    }
    for (; length >= 64; data += 64, length -= 64) sha_compress(s.h, data);
    if (length != 0) std::memcpy(s.block, data, length);
}

// Takes the state by value, so padding never alters the caller's copy; sha_final relies on this to
// leave the context untouched.
void sha_finish(ShaState s, uint8_t* digest) {
    const uint64_t bits = s.count * 8;
    const size_t used = size_t(s.count % 64);
    uint8_t pad[72] = {0x80};
    // Pads so the eight length bytes end a block: with 10 bytes buffered the pad is 46 (10 + 46 +
    // 8 = 64); with 60 buffered it is 60, giving 128 and two blocks. At most 64 + 8 = 72 bytes,
    // the size of pad.
    const size_t pad_length = (used < 56 ? 56 : 120) - used;
    // The message length in bits, most significant byte first, follows the 0x80 byte and the
    // zeros.
    for (int i = 0; i < 8; ++i) pad[pad_length + i] = uint8_t(bits >> (56 - 8 * i));
    sha_feed(s, pad, pad_length + 8);
    for (int i = 0; i < 5; ++i) store_be32(digest + 4 * i, s.h[i]);
}

void sha_start(ShaState& s) {
    static constexpr uint32_t kInitial[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    std::memcpy(s.h, kInitial, sizeof kInitial);
    s.count = 0;
    std::memset(s.block, 0, sizeof s.block);
}

// ---- DES ------------------------------------------------------------------------------------------

// The standard's tables, bit numbers counted from 1 at the most significant end.
constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9, 7, 2,  13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9, 10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8, 13, 3,  12, 9, 7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2, 15, 8,  6,  1, 4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8, 1,  4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Output bit i (1 = most significant of out_bits) is input bit table[i - 1] (1 = most significant of in_bits).
uint64_t permute(uint64_t in, const uint8_t* table, int out_bits, int in_bits) {
    // Builds the result one bit at a time from the top. Example: table[0] of kIP is 58, so with
    // in_bits 64 the first output bit is (in >> 6) & 1, input bit 58 counted from the top.
    uint64_t out = 0;
    for (int i = 0; i < out_bits; ++i) out = out << 1 | ((in >> (in_bits - table[i])) & 1);
    return out;
}

// The hot permutations as lookups: the initial and final permutation of the block by input byte, and the
// S-boxes with P folded in by 6-bit input.
struct DesTables {
    uint64_t ip[8][256];
    uint64_t fp[8][256];
    uint32_t sp[8][64];

    DesTables() {
        uint8_t fp_table[64];
        // FP is the inverse of IP: IP output bit i+1 comes from input bit kIP[i], so FP output bit
        // kIP[i] comes from input bit i+1.
        for (int i = 0; i < 64; ++i) fp_table[kIP[i] - 1] = uint8_t(i + 1);
        for (int byte = 0; byte < 8; ++byte) {
            for (int v = 0; v < 256; ++v) {
                // A bit permutation acts on each bit alone, so the permutation of a whole block is
                // the OR of the permutations of its eight bytes taken apart; permute_by_bytes
                // relies on this.
                const uint64_t in = uint64_t(v) << (56 - 8 * byte);
                ip[byte][v] = permute(in, kIP, 64, 64);
                fp[byte][v] = permute(in, fp_table, 64, 64);
            }
        }
        for (int box = 0; box < 8; ++box) {
            for (int v = 0; v < 64; ++v) {
                // The outer two of the six bits choose the S-box row and the middle four the
                // column. Example: v = 0x21 (100001) gives row 3, column 0.
                const int row = (v >> 4 & 2) | (v & 1);
                const int column = v >> 1 & 15;
                // Puts the box's four output bits in its own nibble, box 0 at the top, so applying
                // P here makes the feistel step a plain XOR of eight lookups.
                const uint64_t s = uint64_t(kS[box][row * 16 + column]) << (28 - 4 * box);
                sp[box][v] = uint32_t(permute(s, kP, 32, 32));
            }
        }
    }
};

// Built once on first use; C++ makes that first construction thread-safe.
const DesTables& des_tables() {
    static const DesTables tables;
    return tables;
}

uint64_t permute_by_bytes(const uint64_t (&t)[8][256], uint64_t in) {
    uint64_t out = 0;
    for (int byte = 0; byte < 8; ++byte) out |= t[byte][(in >> (56 - 8 * byte)) & 0xFF];
    return out;
}

uint64_t load_be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}
void store_be64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

using RoundKeys = std::array<uint64_t, 16>;

// Reads sixteen 48-bit round keys as des_key_table wrote them, eight bytes per round.
RoundKeys load_round_keys(const uint8_t* table) {
    RoundKeys keys;
    std::memcpy(keys.data(), table, sizeof keys);  // little-endian u64 words, as the host keeps them
    return keys;
}

uint32_t feistel(const DesTables& t, uint32_t r, uint64_t key) {
    uint32_t out = 0;
    for (int box = 0; box < 8; ++box) {
        const int shift = 27 - 4 * box;  // E: six bits centred on the box's four, wrapping around R
        // The E expansion for this box: the six bits of R from 4*box to 4*box+5, counted from 1 at
        // the top, wrapping round. Box 0 takes bits 32 and 1 to 5, and box 7 takes 28 to 32 and 1,
        // which is why shift -1 is handled apart.
        const uint32_t chunk = shift >= 0 ? (r >> shift | r << ((32 - shift) & 31)) : (r << 1 | r >> 31);
        // The round key's six bits for this box sit at 42 - 6*box in its 48 bits, box 0 highest.
        out ^= t.sp[box][(chunk ^ uint32_t(key >> (42 - 6 * box))) & 63];
    }
    return out;
}

// The sixteen rounds between IP and FP, keys in round order or reversed.
uint64_t des_rounds(const DesTables& t, uint64_t block, const RoundKeys& keys, bool encrypt) {
    uint32_t l = uint32_t(block >> 32), r = uint32_t(block);
    for (int round = 0; round < 16; ++round) {
        const uint32_t next = l ^ feistel(t, r, keys[encrypt ? round : 15 - round]);
        l = r;
        r = next;
    }
    // The halves go out swapped back, undoing the last round's exchange, so the same routine
    // decrypts when the keys are taken in reverse order.
    return uint64_t(r) << 32 | l;
}

struct Schedule {
    bool triple;
    RoundKeys keys[3];

    // For triple DES reads three consecutive key tables, kDesTableBytes apart, otherwise only the
    // first.
    Schedule(bool triple_des, const uint8_t* table) : triple(triple_des) {
        for (int i = 0; i < (triple ? 3 : 1); ++i) keys[i] = load_round_keys(table + i * kDesTableBytes);
    }

    uint64_t run(uint64_t block, bool encrypt) const {
        const DesTables& t = des_tables();
        block = permute_by_bytes(t.ip, block);
        if (!triple) {
            block = des_rounds(t, block, keys[0], encrypt);
        } else if (encrypt) {
            // FP then IP between the stages cancel out, so the three ciphers run back to back.
            block = des_rounds(t, block, keys[0], true);
            // Encrypt, decrypt, encrypt with the first, second and third keys; decryption below
            // runs the inverses in the opposite order.
            block = des_rounds(t, block, keys[1], false);
            block = des_rounds(t, block, keys[2], true);
        } else {
            block = des_rounds(t, block, keys[2], false);
            block = des_rounds(t, block, keys[1], true);
            block = des_rounds(t, block, keys[0], false);
        }
        return permute_by_bytes(t.fp, block);
    }
};

}  // namespace

// Each call works on the caller's packed context byte array, so a hash can be carried across calls
// with nothing kept here.
void sha_init(uint8_t* context) {
    ShaState s;
    sha_start(s);
    sha_store(s, context);
}

void sha_update(uint8_t* context, const uint8_t* data, size_t length) {
    ShaState s;
    sha_load(s, context);
    sha_feed(s, data, length);
    sha_store(s, context);
}

// Reads the context without writing it back, so the same context may be finished more than once or
// fed further.
void sha_final(const uint8_t* context, uint8_t* digest) {
    ShaState s;
    sha_load(s, context);
    sha_finish(s, digest);
}

void hmac_sha1(const uint8_t* key, size_t key_length, const uint8_t* part1, size_t length1, const uint8_t* part2,
               size_t length2, uint8_t* digest) {
    // Keys over 64 bytes are replaced by their 20-byte digest; shorter ones, and an empty one, are
    // padded with zeros to 64.
    uint8_t block_key[64] = {};
    if (key_length > 64) {
        ShaState k;
        sha_start(k);
        sha_feed(k, key, key_length);
        sha_finish(k, block_key);
    } else if (key_length != 0) {
        std::memcpy(block_key, key, key_length);
    }
    uint8_t pad[64];
    ShaState s;
    for (int i = 0; i < 64; ++i) pad[i] = block_key[i] ^ 0x36;
    sha_start(s);
    sha_feed(s, pad, 64);
    // Either part may be null or empty and is then skipped; the inner hash covers the padded key
    // followed by part1 and part2.
    if (part1 != nullptr && length1 != 0) sha_feed(s, part1, length1);
    if (part2 != nullptr && length2 != 0) sha_feed(s, part2, length2);
    uint8_t inner[kShaDigestBytes];
    sha_finish(s, inner);
    for (int i = 0; i < 64; ++i) pad[i] = block_key[i] ^ 0x5C;
    sha_start(s);
    sha_feed(s, pad, 64);
    sha_feed(s, inner, sizeof inner);
    sha_finish(s, digest);
}

// The state is 258 bytes: a permutation of 0 to 255, then the i and j indices at 256 and 257 so a
// stream can go on across calls.
void rc4_key(uint8_t* state, const uint8_t* key, size_t key_length) {
    for (int i = 0; i < 256; ++i) state[i] = uint8_t(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        // An empty key adds nothing, leaving a schedule that depends only on the state bytes
        // themselves.
        j = uint8_t(j + state[i] + (key_length != 0 ? key[size_t(i) % key_length] : 0));
        const uint8_t t = state[i];
        state[i] = state[j];
        state[j] = t;
    }
    state[256] = 0;
    state[257] = 0;
}

void rc4_crypt(uint8_t* state, uint8_t* data, size_t length) {
    uint8_t i = state[256], j = state[257];
    for (size_t n = 0; n < length; ++n) {
        i = uint8_t(i + 1);
        j = uint8_t(j + state[i]);
        const uint8_t t = state[i];
        state[i] = state[j];
        state[j] = t;
        // XOR with the keystream byte, so the same call both encrypts and decrypts, changing the
        // data in place.
        data[n] ^= state[uint8_t(state[i] + state[j])];
    }
    state[256] = i;
    state[257] = j;
}

// Keeps the top seven bits of each byte and sets the low bit so the byte has an odd number of
// ones. Example: 0x00 becomes 0x01, while 0x03 becomes 0x02.
void des_key_parity(uint8_t* key, size_t length) {
    for (size_t n = 0; n < length; ++n) {
        const uint8_t upper = key[n] & 0xFE;
        key[n] = uint8_t(upper | ((__builtin_popcount(upper) & 1) == 0 ? 1 : 0));
    }
}

void des_key_table(const uint8_t* key, uint8_t* table) {
    // PC1 drops the parity bits, keeping 56 of the key's 64 bits, which then split into two 28-bit
    // halves.
    const uint64_t cd = permute(load_be64(key), kPC1, 56, 64);
    uint32_t c = uint32_t(cd >> 28), d = uint32_t(cd & 0xFFFFFFF);
    for (int round = 0; round < 16; ++round) {
        const int s = kShifts[round];
        // Each round rotates both halves left by one or two places within 28 bits before PC2 picks
        // 48 bits for that round's key.
        c = ((c << s) | (c >> (28 - s))) & 0xFFFFFFF;
        d = ((d << s) | (d >> (28 - s))) & 0xFFFFFFF;
        const uint64_t k = permute(uint64_t(c) << 28 | d, kPC2, 48, 56);
        // Stored in host byte order, eight bytes per round, 128 bytes in all, as load_round_keys
        // reads them.
        std::memcpy(table + 8 * round, &k, 8);
    }
}

// Handles one 8-byte block, most significant byte first; in and out may be the same buffer because
// the block is read whole first.
void block_crypt(bool triple, const uint8_t* table, const uint8_t* in, uint8_t* out, bool encrypt) {
    const Schedule schedule(triple, table);
    store_be64(out, schedule.run(load_be64(in), encrypt));
}

void block_crypt_cbc(bool triple, const uint8_t* table, const uint8_t* in, uint8_t* out, size_t length,
                     bool encrypt, uint8_t* feedback) {
    const Schedule schedule(triple, table);
    uint64_t f = load_be64(feedback);
    // Only whole 8-byte blocks are processed; a trailing 1 to 7 bytes are left untouched in out.
    for (size_t at = 0; at + 8 <= length; at += 8) {
        // The input block is taken whole before the output is written: the two may be one buffer.
        const uint64_t block = load_be64(in + at);
        if (encrypt) {
            // Encryption chains on the ciphertext just produced; decryption XORs in the previous
            // ciphertext block and keeps this one for the next.
            f = schedule.run(block ^ f, true);
            store_be64(out + at, f);
        } else {
            store_be64(out + at, schedule.run(block, false) ^ f);
            f = block;
        }
    }
    // The last ciphertext block goes back into feedback, so a following call continues the same
    // chain; with fewer than 8 bytes it is written back unchanged.
    store_be64(feedback, f);
}

// Each operand is n 32-bit words read as one little-endian byte string of n*4 bytes, and the
// result is written in the same form.
void mod_exp(uint32_t* result, const uint32_t* base, const uint32_t* exponent, const uint32_t* modulus, uint32_t n) {
    const int bytes = int(n) * 4;
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* b = BN_lebin2bn(reinterpret_cast<const unsigned char*>(base), bytes, nullptr);
    BIGNUM* e = BN_lebin2bn(reinterpret_cast<const unsigned char*>(exponent), bytes, nullptr);
    BIGNUM* m = BN_lebin2bn(reinterpret_cast<const unsigned char*>(modulus), bytes, nullptr);
    BIGNUM* r = BN_new();
    // BN refuses a zero modulus; the game's answer for it is 0, as for any allocation failure.
    const bool ok = ctx != nullptr && b != nullptr && e != nullptr && m != nullptr && r != nullptr && !BN_is_zero(m) &&
                    BN_mod_exp(r, b, e, m, ctx) == 1;
    if (ok) {
        BN_bn2lebinpad(r, reinterpret_cast<unsigned char*>(result), bytes);
    } else {
        // A zero modulus or any allocation or BN_mod_exp failure leaves the result all zeros.
        std::memset(result, 0, size_t(bytes));
    }
    // Freed whatever happened above, in reverse order of creation.
    BN_free(r);
    BN_free(m);
    BN_free(e);
    BN_free(b);
    BN_CTX_free(ctx);
}

}  // namespace zr4rt::crypto
