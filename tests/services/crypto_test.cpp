// The crypto exports called as the game calls them (through the kernel dispatcher, buffers in guest
// memory), checked against the standards' vectors and, on random inputs, against libcrypto and GMP.
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level DES and RC4 calls are the simplest oracles
#include <gmp.h>
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rc4.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zr4test/kernel_world.hpp"
#include "services/crypto.hpp"
#include "zr4rt/kernel.hpp"

namespace {

// libcrypto's DES calls take mutable 8-byte arrays.
void des_schedule(const uint8_t* key, DES_key_schedule* schedule) {
    // The unchecked setter schedules the eight bytes as given and skips the parity check, so
    // random test keys with wrong parity bits still serve as keys for the oracle.
    DES_cblock k;
    std::memcpy(k, key, 8);
    DES_set_key_unchecked(&k, schedule);
}

using Bytes = std::vector<uint8_t>;
using kworld::galloc;

// Reads two hex digits at a time, so "0a0b" gives {0x0a, 0x0b}; an odd trailing digit is dropped,
// and a pair that is not hex makes std::stoul throw.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}
// Emits the high nibble first, so byte 0xa9 becomes "a9", which matches the lower-case digests
// written in the tests.
std::string to_hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

// A guest buffer holding the bytes (and `extra` zero bytes after them).
uint32_t put(const Bytes& bytes, uint32_t extra = 0) {
    // The extra byte keeps the request nonzero, so an empty vector still gets a buffer of its own.
    const uint32_t at = galloc(uint32_t(bytes.size()) + extra + 1);
    // Copying is skipped for an empty vector because its data() may be null.
    if (!bytes.empty()) std::memcpy(zr4_mem + at, bytes.data(), bytes.size());
    return at;
}
// Copies n bytes out of guest memory so they can be compared with host-side vectors.
Bytes get(uint32_t at, size_t n) { return Bytes(zr4_mem + at, zr4_mem + at + n); }

class Crypto : public ::testing::Test {
protected:
    // Feeds the data through Update in pieces taken from the chunk list in turn, and clips the
    // last piece to what is left. For example, 3 bytes with chunks {1} make three one-byte
    // updates; empty data makes no Update call at all, so only Init and Final run.
    std::string sha_of_chunks(const Bytes& data, const std::vector<uint32_t>& chunks) {
        const uint32_t context = galloc(crypto_context_bytes), digest = galloc(20);
        host.call("XcSHAInit", {context});
        const uint32_t buffer = put(data);
        size_t at = 0;
        for (size_t i = 0; at < data.size(); ++i) {
            const uint32_t n = std::min<uint32_t>(chunks[i % chunks.size()], uint32_t(data.size() - at));
            host.call("XcSHAUpdate", {context, buffer + uint32_t(at), n});
            at += n;
        }
        host.call("XcSHAFinal", {context, digest});
        return to_hex(zr4_mem + digest, 20);
    }

    // The tests compare only the first 92 bytes of this context, and the size must also cover
    // everything the exports write.
    static constexpr uint32_t crypto_context_bytes = 96;
    kworld::HostCaller host;
    // A fixed seed makes the random trials repeat identically on every run, so a failure can be
    // reproduced.
    std::mt19937 rng{20261212};
};

TEST_F(Crypto, ShaGivesTheStandardsDigestsWhateverTheChunking) {
    const Bytes abc{'a', 'b', 'c'};
    EXPECT_EQ(sha_of_chunks(abc, {3}), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha_of_chunks(abc, {1}), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha_of_chunks({}, {1}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    const Bytes million(1000000, 'a');
    EXPECT_EQ(sha_of_chunks(million, {1, 63, 7, 64, 129, 4093, 65}), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");

    // Final leaves the context as it was: a second Final, and more data after it, carry on from there.
    const uint32_t context = galloc(crypto_context_bytes), d1 = galloc(20), d2 = galloc(20), d3 = galloc(20);
    const uint32_t data = put(abc);
    host.call("XcSHAInit", {context});
    host.call("XcSHAUpdate", {context, data, 2});
    // The snapshot taken before Final is used to show that neither Final call changes the context.
    const Bytes before = get(context, 92);
    host.call("XcSHAFinal", {context, d1});
    host.call("XcSHAFinal", {context, d2});
    EXPECT_EQ(get(context, 92), before);
    EXPECT_EQ(get(d1, 20), get(d2, 20));
    // Only two bytes were fed, so both Final calls must give the digest of "ab".
    EXPECT_EQ(to_hex(zr4_mem + d1, 20), "da23614e02469a0d7c7bd1bdab5c9c474b1904dc") << "SHA-1 of ab";
    // Feeding the third byte after two Final calls must continue to "abc", which proves that Final
    // padded a copy and not the context itself.
    host.call("XcSHAUpdate", {context, data + 2, 1});
    host.call("XcSHAFinal", {context, d3});
    EXPECT_EQ(to_hex(zr4_mem + d3, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The layout the game sees: H0 little-endian at 0, the byte count at 20, the partial block at 28.
    EXPECT_EQ(M32(context), 0x67452301u) << "no whole block yet";
    // The byte count at 20 is 3 and the word after it stays 0.
    EXPECT_EQ(M32(context + 20), 3u);
    EXPECT_EQ(M32(context + 24), 0u);
    EXPECT_EQ(std::memcmp(zr4_mem + context + 28, "abc", 3), 0);
    // Init must restore the first and fifth SHA-1 initial words at offsets 0 and 16.
    host.call("XcSHAInit", {context});
    EXPECT_EQ(M32(context), 0x67452301u);
    EXPECT_EQ(M32(context + 16), 0xC3D2E1F0u);
}

TEST_F(Crypto, HmacMatchesRfc2202AcrossBothDataParts) {
    struct Case {
        Bytes key;
        std::string data;
        const char* digest;
    };
    const Case cases[] = {
        {Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Bytes(20, 0xaa), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {Bytes(20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    const uint32_t digest = galloc(20);
    for (const Case& c : cases) {
        const uint32_t key = put(c.key), data = put(Bytes(c.data.begin(), c.data.end()));
        const uint32_t length = uint32_t(c.data.size());
        // Each case is split four ways: all data in the second part, one byte first, half and
        // half, and all data in the first part. For example, "Hi There" (8 bytes) splits at 0, 1,
        // 4 and 8.
        for (uint32_t split : {0u, 1u, length / 2, length}) {
            // A part of length 0 is passed with address 0 half of the time: both mean "absent".
            const uint32_t first = split == 0 && length % 2 == 0 ? 0 : data;
            host.call("XcHMAC", {key, uint32_t(c.key.size()), first, split, data + split, length - split, digest});
            EXPECT_EQ(to_hex(zr4_mem + digest, 20), c.digest) << c.data << " split at " << split;
        }
    }
    // Both parts absent: the HMAC of the empty message.
    const Bytes key = from_hex("00112233");
    const uint32_t gkey = put(key);
    // Both addresses are 0 while the lengths are 17 and 5, so the result must be the empty-message
    // HMAC: a zero address makes a part absent whatever its length.
    host.call("XcHMAC", {gkey, 4, 0, 17, 0, 5, digest});
    uint8_t expected[20];
    unsigned n = 0;
    // libcrypto's HMAC with null data and length 0 gives the reference digest for the empty
    // message.
    HMAC(EVP_sha1(), key.data(), int(key.size()), nullptr, 0, expected, &n);
    EXPECT_EQ(get(digest, 20), Bytes(expected, expected + 20));
}

TEST_F(Crypto, Rc4MatchesRfc6229AndUndoesItself) {
    // The 258-byte state is read as a 256-byte permutation followed by the i byte at 256 and the j
    // byte at 257.
    const uint32_t state = galloc(258), key = put(from_hex("0102030405")), data = put(Bytes(32, 0));
    host.call("XcRC4Key", {state, 5, key});
    // Key setup must leave both i and j at 0.
    EXPECT_EQ(zr4_mem[state + 256], 0);
    EXPECT_EQ(zr4_mem[state + 257], 0);
    // Encrypting zeros yields the key stream itself, which is compared with the first 32 bytes of
    // the RFC 6229 stream for the 40-bit key 0102030405.
    host.call("XcRC4Crypt", {state, 32, data});
    EXPECT_EQ(to_hex(zr4_mem + data, 32),
              "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919");
    // A fresh state over the key stream gives the zeros back; length 0 keeps i and j.
    host.call("XcRC4Key", {state, 5, key});
    host.call("XcRC4Crypt", {state, 0, data});
    // M16 reads i and j together, so a zero-length call must leave both untouched at 0.
    EXPECT_EQ(M16(state + 256), 0);
    // XOR with the same key stream again undoes the first pass and gives the 32 zeros back.
    host.call("XcRC4Crypt", {state, 32, data});
    EXPECT_EQ(get(data, 32), Bytes(32, 0));
    // Each byte advances i by one, so after 32 bytes i is 32.
    EXPECT_EQ(zr4_mem[state + 256], 32);
}

TEST_F(Crypto, DesKeyParityAndTheStandardsVector) {
    const uint32_t key = put(from_hex("000103fe7f80"));
    // Each byte's low bit is set so the byte has an odd number of ones: 00 becomes 01 and 03
    // becomes 02, while 01, fe, 7f and 80 already have odd counts and stay as they are.
    host.call("XcDESKeyParity", {key, 6});
    EXPECT_EQ(to_hex(zr4_mem + key, 6), "010102fe7f80");

    // The classic worked example: key 133457799BBCDFF1, its first and last round keys, and the cipher text.
    const uint32_t des_key = put(from_hex("133457799bbcdff1")), table = galloc(384 + 16);
    const uint32_t in = put(from_hex("0123456789abcdef")), out = galloc(8), back = galloc(8);
    host.call("XcKeyTable", {0, table, des_key});
    // Round keys are stored as little-endian 64-bit words, 8 bytes apart, so K1 sits at 0 and K16
    // at 120.
    EXPECT_EQ(M32(table), 0xEFFC7072u);
    EXPECT_EQ(M32(table + 4), 0x1B02u) << "K1 = 0x1B02EFFC7072, a little-endian u64";
    EXPECT_EQ(M32(table + 120), 0x8B0E17F5u);
    EXPECT_EQ(M32(table + 124), 0xCB3Du) << "K16 = 0xCB3D8B0E17F5";
    // The last argument selects the direction: 1 encrypts and 0 decrypts, as the round trip on the
    // next calls shows.
    host.call("XcBlockCrypt", {0, out, in, table, 1});
    EXPECT_EQ(to_hex(zr4_mem + out, 8), "85e813540f0ab405");
    host.call("XcBlockCrypt", {0, back, out, table, 0});
    EXPECT_EQ(to_hex(zr4_mem + back, 8), "0123456789abcdef");

    // An unknown cipher builds one DES table and leaves the rest of the buffer alone.
    std::memset(zr4_mem + table, 0xEE, 384 + 16);
    host.call("XcKeyTable", {2, table, des_key});
    EXPECT_EQ(M32(table + 124), 0xCB3Du);
    EXPECT_EQ(zr4_mem[table + 128], 0xEE);
    host.call("XcBlockCrypt", {2, out, in, table, 1});
    EXPECT_EQ(to_hex(zr4_mem + out, 8), "85e813540f0ab405");

    // Triple DES with one key three times is single DES.
    const uint32_t triple_key = put(from_hex("133457799bbcdff1133457799bbcdff1133457799bbcdff1"));
    // Cipher 1 takes a 24-byte key. Encrypt, decrypt, encrypt with one key three times cancels
    // down to a single encryption, so the single-DES cipher text must come out.
    host.call("XcKeyTable", {1, table, triple_key});
    host.call("XcBlockCrypt", {1, out, in, table, 1});
    EXPECT_EQ(to_hex(zr4_mem + out, 8), "85e813540f0ab405");
}

// Round keys by the standard's definition, one bit at a time: PC-1, the left rotations, PC-2.
uint64_t bit_by_bit_round_key(const uint8_t key[8], int round) {
    static const int pc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                                35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                                46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
    static const int pc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
    static const int shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
    // Bits are numbered 1 to 64 from the most significant bit of byte 0, as in the DES tables: bit
    // 1 is byte 0 bit 7, and bit 64 is byte 7 bit 0.
    auto key_bit = [&](int n) { return (key[(n - 1) / 8] >> (7 - (n - 1) % 8)) & 1; };
    int c[28], d[28];
    for (int i = 0; i < 28; ++i) {
        c[i] = key_bit(pc1[i]);
        d[i] = key_bit(pc1[28 + i]);
    }
    // The rotations add up over rounds 0 to round, so round 0 applies one left rotation and round
    // 2 applies four.
    for (int r = 0; r <= round; ++r) {
        for (int s = 0; s < shifts[r]; ++s) {
            const int c0 = c[0], d0 = d[0];
            for (int i = 0; i < 27; ++i) {
                c[i] = c[i + 1];
                d[i] = d[i + 1];
            }
            c[27] = c0;
            d[27] = d0;
        }
    }
    uint64_t k = 0;
    // PC-2 entries 1 to 28 pick from C and 29 to 56 pick from D; the key is built most significant
    // bit first, so the first PC-2 bit lands at bit 47.
    for (int i = 0; i < 48; ++i) k = k << 1 | uint64_t(pc2[i] <= 28 ? c[pc2[i] - 1] : d[pc2[i] - 29]);
    return k;
}

TEST_F(Crypto, KeyTableHoldsThePc2OutputOfEachRound) {
    const uint32_t key = galloc(24), table = galloc(384);
    for (int trial = 0; trial < 20; ++trial) {
        for (int i = 0; i < 24; ++i) zr4_mem[key + i] = uint8_t(rng());
        // Cipher 1 schedules all three 8-byte keys, each into its own 128-byte slot, which the
        // loop checks at 128 * k + 8 * round.
        host.call("XcKeyTable", {1, table, key});
        for (int k = 0; k < 3; ++k) {
            for (int round = 0; round < 16; ++round) {
                uint64_t stored;
                std::memcpy(&stored, zr4_mem + table + 128 * k + 8 * round, 8);
                ASSERT_EQ(stored, bit_by_bit_round_key(zr4_mem + key + 8 * k, round)) << "key " << k << " round " << round;
            }
        }
    }
}

TEST_F(Crypto, CbcOfTwentyBytesDoesTwoBlocksAndKeepsTheTail) {
    const Bytes key = from_hex("0123456789abcdef"), iv = from_hex("1234567890abcdef");
    Bytes plain(20);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7 + 1);
    const uint32_t gkey = put(key), table = galloc(128), buffer = put(plain), feedback = put(iv);
    host.call("XcKeyTable", {0, table, gkey});
    // The arguments are read as cipher, length, output, input, table, direction and feedback; 20
    // bytes make two whole blocks plus a 4-byte tail.
    host.call("XcBlockCryptCBC", {0, 20, buffer, buffer, table, 1, feedback});

    DES_key_schedule schedule;
    des_schedule(key.data(), &schedule);
    Bytes expected(16);
    DES_cblock ivec;
    std::memcpy(ivec, iv.data(), 8);
    DES_ncbc_encrypt(plain.data(), expected.data(), 16, &schedule, &ivec, DES_ENCRYPT);
    EXPECT_EQ(get(buffer, 16), expected);
    // The 4-byte tail past the last whole block must stay plain text.
    EXPECT_EQ(get(buffer + 16, 4), Bytes(plain.begin() + 16, plain.end()));
    // After encryption the feedback holds the last cipher block, as the chaining value libcrypto
    // would carry on with.
    EXPECT_EQ(get(feedback, 8), Bytes(expected.begin() + 8, expected.end()));

    // Decrypting in place gives the plain text back and leaves the last cipher block as feedback.
    std::memcpy(zr4_mem + feedback, iv.data(), 8);
    host.call("XcBlockCryptCBC", {0, 20, buffer, buffer, table, 0, feedback});
    EXPECT_EQ(get(buffer, 20), plain);
    // In decryption the feedback becomes the last cipher block read, which is the same block as
    // before.
    EXPECT_EQ(get(feedback, 8), Bytes(expected.begin() + 8, expected.end()));
    // Buffers that overlap at another offset give what separate buffers would.
    const uint32_t shifted = galloc(32);
    std::memcpy(zr4_mem + shifted, plain.data(), plain.size());
    std::memcpy(zr4_mem + feedback, iv.data(), 8);
    // The output starts 4 bytes past the input, so blocks are written over input that has not been
    // read yet.
    host.call("XcBlockCryptCBC", {0, 20, shifted + 4, shifted, table, 1, feedback});
    EXPECT_EQ(get(shifted + 4, 16), expected);
    // Nothing to do still writes the feedback back unchanged.
    host.call("XcBlockCryptCBC", {0, 7, buffer, buffer, table, 1, feedback});
    EXPECT_EQ(get(buffer, 20), plain);
}

TEST_F(Crypto, RandomInputsAgreeWithLibcrypto) {
    const uint32_t context = galloc(96), digest = galloc(20), state = galloc(258), table = galloc(384);
    const uint32_t key = galloc(320), data = galloc(4096), data2 = galloc(4096), feedback = galloc(8);
    auto random_bytes = [&](uint32_t at, size_t n) {
        Bytes b(n);
        for (uint8_t& x : b) x = uint8_t(rng());
        if (n != 0) std::memcpy(zr4_mem + at, b.data(), n);  // data() of an empty vector is null
        return b;
    };
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        // SHA-1 over random pieces.
        const size_t length = rng() % 3000;
        const Bytes message = random_bytes(data, length);
        host.call("XcSHAInit", {context});
        for (size_t at = 0; at < length;) {
            // A draw of 0 calls Update with length 0 and simply draws again.
            const uint32_t n = std::min<uint32_t>(uint32_t(rng() % 200), uint32_t(length - at));
            host.call("XcSHAUpdate", {context, data + uint32_t(at), n});
            at += n;
        }
        host.call("XcSHAFinal", {context, digest});
        uint8_t expected[20];
        SHA1(message.data(), message.size(), expected);
        ASSERT_EQ(get(digest, 20), Bytes(expected, expected + 20));

        // HMAC with keys up to 150 bytes over two parts.
        const size_t key_length = rng() % 151, second = rng() % 300;
        const Bytes k = random_bytes(key, key_length);
        const Bytes tail = random_bytes(data2, second);
        // The two parts are the SHA message at data and a fresh tail at data2, so the oracle
        // hashes them joined.
        host.call("XcHMAC", {key, uint32_t(key_length), data, uint32_t(length), data2, uint32_t(second), digest});
        Bytes joined = message;
        joined.insert(joined.end(), tail.begin(), tail.end());
        unsigned n = 0;
        HMAC(EVP_sha1(), k.data(), int(key_length), joined.data(), joined.size(), expected, &n);
        ASSERT_EQ(get(digest, 20), Bytes(expected, expected + 20)) << "key length " << key_length;

        // RC4 with keys of 1-300 bytes (only the first 256 can matter), in two pieces.
        const size_t rc4_key_length = 1 + rng() % 300;
        const Bytes rk = random_bytes(key, rc4_key_length);
        host.call("XcRC4Key", {state, uint32_t(rc4_key_length), key});
        // Cutting the stream into two calls checks that i and j carry over from one call to the
        // next; the bytes at data now hold the RC4 output.
        const uint32_t cut = length == 0 ? 0 : uint32_t(rng() % length);
        host.call("XcRC4Crypt", {state, cut, data});
        host.call("XcRC4Crypt", {state, uint32_t(length - cut), data + cut});
        RC4_KEY rc4;
        RC4_set_key(&rc4, int(rc4_key_length), rk.data());
        Bytes rc4_out(length);
        RC4(&rc4, length, message.data(), rc4_out.data());
        ASSERT_EQ(get(data, length), rc4_out);

        // DES and triple DES, one block and CBC in place over a length that need not be whole blocks.
        const bool triple = trial % 2 == 1;
        // Single DES uses only the first 8 of the 24 key bytes, matching ks[0] in the oracle.
        const Bytes dk = random_bytes(key, 24);
        host.call("XcKeyTable", {triple ? 1u : 0u, table, key});
        DES_key_schedule ks[3];
        for (int i = 0; i < 3; ++i) des_schedule(dk.data() + 8 * i, &ks[i]);
        const Bytes block = random_bytes(data2, 8);
        const bool encrypt = rng() % 2 == 0;
        // The block is read from data2 and the result written 8 bytes later, so input and output
        // do not overlap.
        host.call("XcBlockCrypt", {triple ? 1u : 0u, data2 + 8, data2, table, encrypt ? 1u : 0u});
        DES_cblock one, input;
        std::memcpy(input, block.data(), 8);
        if (triple) {
            DES_ecb3_encrypt(&input, &one, &ks[0], &ks[1], &ks[2],
                             encrypt ? DES_ENCRYPT : DES_DECRYPT);
        } else {
            DES_ecb_encrypt(&input, &one, &ks[0],
                            encrypt ? DES_ENCRYPT : DES_DECRYPT);
        }
        ASSERT_EQ(get(data2 + 8, 8), Bytes(one, one + 8));

        const Bytes iv = random_bytes(feedback, 8);
        // Rounds down to whole blocks, so 2999 gives 2992 and leaves a 7-byte tail unchanged.
        const size_t whole = length & ~size_t{7};
        host.call("XcBlockCryptCBC",
                  {triple ? 1u : 0u, uint32_t(length), data, data, table, encrypt ? 1u : 0u, feedback});
        // The CBC input is the RC4 output, because the RC4 step rewrote data in place.
        const Bytes before = rc4_out;  // what the buffer held before the CBC call
        Bytes cbc(whole);
        DES_cblock ivec;
        std::memcpy(ivec, iv.data(), 8);
        if (triple) {
            // libcrypto updates ivec to the last cipher block, so the comparison on feedback
            // checks the chaining value; when there is no whole block, ivec stays the IV.
            DES_ede3_cbc_encrypt(before.data(), cbc.data(), long(whole), &ks[0], &ks[1], &ks[2], &ivec,
                                 encrypt ? DES_ENCRYPT : DES_DECRYPT);
        } else {
            DES_ncbc_encrypt(before.data(), cbc.data(), long(whole), &ks[0], &ivec, encrypt ? DES_ENCRYPT : DES_DECRYPT);
        }
        ASSERT_EQ(get(data, whole), cbc);
        ASSERT_EQ(get(data + uint32_t(whole), length - whole), Bytes(before.begin() + long(whole), before.end()));
        ASSERT_EQ(get(feedback, 8), Bytes(ivec, ivec + 8));
    }
}

// The words of a GMP number, n of them, least significant first.
std::vector<uint32_t> words_of(const mpz_t v, uint32_t n) {
    std::vector<uint32_t> w(n);
    size_t count = 0;
    // Exports least significant word first; words above the value's length stay zero, and a zero
    // value gives n zero words.
    mpz_export(w.data(), &count, -1, 4, 0, 0, v);
    return w;
}

TEST_F(Crypto, ModExpAgreesWithGmp) {
    const uint32_t result = galloc(4 * 512), base = galloc(4 * 512), exponent = galloc(4 * 512),
                   modulus = galloc(4 * 512);
    auto run = [&](const std::vector<uint32_t>& b, const std::vector<uint32_t>& e, const std::vector<uint32_t>& m) {
        const uint32_t n = uint32_t(b.size());
        std::memcpy(zr4_mem + base, b.data(), 4 * n);
        std::memcpy(zr4_mem + exponent, e.data(), 4 * n);
        std::memcpy(zr4_mem + modulus, m.data(), 4 * n);
        // Filling with 0xAB exposes any result word the call leaves unwritten.
        std::memset(zr4_mem + result, 0xAB, 4 * n);
        host.call("XcModExp", {result, base, exponent, modulus, n});
        return std::vector<uint32_t>(reinterpret_cast<uint32_t*>(zr4_mem + result),
                                     reinterpret_cast<uint32_t*>(zr4_mem + result) + n);
    };
    // 4^13 is 67108864, and 67108864 - 497 * 135027 = 445.
    EXPECT_EQ(run({4}, {13}, {497}), std::vector<uint32_t>{445});
    // A modulus of 0 or 1 must give 0.
    EXPECT_EQ(run({4}, {13}, {0}), std::vector<uint32_t>{0});
    EXPECT_EQ(run({4}, {13}, {1}), std::vector<uint32_t>{0});
    // An exponent of 0 gives 1, and the high word must still be cleared.
    EXPECT_EQ(run({5, 0}, {0, 0}, {7, 0}), (std::vector<uint32_t>{1, 0}));
    // Word counts outside 1-512 write nothing.
    std::memset(zr4_mem + result, 0x5C, 8);
    host.call("XcModExp", {result, base, exponent, modulus, 0});
    host.call("XcModExp", {result, base, exponent, modulus, 513});
    // A word count of 0 or 513 must leave the 0x5C fill in place.
    EXPECT_EQ(M32(result), 0x5C5C5C5Cu);

    gmp_randstate_t gmp_rng;
    gmp_randinit_mt(gmp_rng);
    gmp_randseed_ui(gmp_rng, 7);
    mpz_t b, e, m, r;
    mpz_inits(b, e, m, r, nullptr);
    for (uint32_t n : {1u, 2u, 3u, 5u, 8u, 17u, 32u, 64u, 512u}) {
        for (int kind = 0; kind < 4; ++kind) {
            SCOPED_TRACE(testing::Message() << "n " << n << " kind " << kind);
            const mp_bitcnt_t bits = 32 * n;
            mpz_urandomb(m, gmp_rng, bits);
            // Every kind sets a high bit, so the modulus is not small; kind 3 sets one five places
            // below the top instead.
            mpz_setbit(m, bits - 1 - (kind == 3 ? 5 : 0));  // kind 3: a modulus shorter than its words
            if (kind == 0 || kind == 3) mpz_setbit(m, 0);    // odd
            if (kind == 1) mpz_clrbit(m, 0);                 // even
            if (kind == 2) {  // a multiple of 8
                mpz_clrbit(m, 0);
                mpz_clrbit(m, 1);
                mpz_clrbit(m, 2);
            }
            mpz_urandomb(b, gmp_rng, bits);  // base may exceed the modulus
            // The 512-word case uses a 64-bit exponent; the other sizes use exponents as long as
            // the modulus.
            mpz_urandomb(e, gmp_rng, n == 512 ? 64 : bits);
            // The GMP result is the reference; the modulus always has a bit set, so it is never 0.
            mpz_powm(r, b, e, m);
            EXPECT_EQ(run(words_of(b, n), words_of(e, n), words_of(m, n)), words_of(r, n));
        }
    }
    mpz_clears(b, e, m, r, nullptr);
    gmp_randclear(gmp_rng);
}

TEST_F(Crypto, BuffersRunningPastGuestMemoryAreRefused) {
    const uint32_t context = galloc(96);
    host.call("XcSHAInit", {context});
    const Bytes before = get(context, 92);
    // This span runs past the 4 GiB end of guest memory, and the context must stay exactly as it
    // was.
    host.call("XcSHAUpdate", {context, 0xFFFFFFF0u, 0x20});
    EXPECT_EQ(get(context, 92), before);
    const uint32_t table = galloc(128), key = put(from_hex("0123456789abcdef"));
    host.call("XcKeyTable", {0, table, key});
    // A CBC length whose span wraps past 4 GiB does nothing, feedback included.
    const uint32_t feedback = put(from_hex("1111111111111111")), buffer = galloc(16);
    // Starting from buffer, this length wraps past 4 GiB, so neither buffer nor feedback may
    // change.
    host.call("XcBlockCryptCBC", {0, 0xFFFFFFF8u, buffer, buffer, table, 1, feedback});
    EXPECT_EQ(to_hex(zr4_mem + feedback, 8), "1111111111111111");
    EXPECT_EQ(get(buffer, 16), Bytes(16, 0));
}

TEST(CryptoDeath, RsaSignatureCheckStopsWith70) {
    // The call must end the process with exit code 70 and print this message.
    EXPECT_EXIT(
        {
            kworld::HostCaller host;
            host.call("XcVerifyPKCS1Signature", {0, 0, 0});
        },
        ::testing::ExitedWithCode(70),
        "zr4-run: fatal: XcVerifyPKCS1Signature \\(RSA\\) is used only by Xbox Live / secure networking, which is not "
        "supported");
}

}  // namespace
