// Our SHA-1, triple DES and modular exponentiation beside libcrypto's on the same inputs; the sweep
// benchmarks compare every primitive with libcrypto on random inputs for as long as they run.
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level DES, RC4 and SHA calls are the reference
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/des.h>
#include <openssl/hmac.h>
#include <openssl/rc4.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <vector>

#include "services/crypto.hpp"

namespace {

// libcrypto's DES calls take mutable 8-byte arrays.
void des_schedule(const uint8_t* key, DES_key_schedule* schedule) {
    // DES_set_key_unchecked takes the key without checking parity or weak keys, checks that random
    // key bytes would often fail.
    DES_cblock k;
    std::memcpy(k, key, 8);
    DES_set_key_unchecked(&k, schedule);
}

using namespace zr4rt::crypto;

// The same seed gives the same bytes, and each ours/libcrypto pair uses the same seeds, so both
// sides work on identical data and keys.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(n);
    for (uint8_t& x : b) x = uint8_t(rng());
    return b;
}

// 64 KiB of input per iteration for the SHA-1 and triple DES pairs.
constexpr size_t kBuffer = 64 * 1024;

void BM_Sha1_Ours(benchmark::State& state) {
    const auto data = random_bytes(kBuffer, 1);
    uint8_t context[kShaContextBytes], digest[20];
    for (auto _ : state) {
        sha_init(context);
        sha_update(context, data.data(), data.size());
        sha_final(context, digest);
        benchmark::DoNotOptimize(digest);
    }
    // Bytes per iteration times iterations lets the library report throughput, which can be set
    // beside the libcrypto variant's figure.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBuffer));
}
BENCHMARK(BM_Sha1_Ours);

void BM_Sha1_Libcrypto(benchmark::State& state) {
    const auto data = random_bytes(kBuffer, 1);
    uint8_t digest[20];
    for (auto _ : state) {
        SHA1(data.data(), data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBuffer));
}
BENCHMARK(BM_Sha1_Libcrypto);

void BM_TripleDesCbc_Ours(benchmark::State& state) {
    auto data = random_bytes(kBuffer, 2);
    const auto key = random_bytes(24, 3);
    uint8_t table[kTripleDesTableBytes], feedback[8] = {};
    // Each 8-byte third of the 24-byte key fills its own table of kDesTableBytes, and the three
    // tables sit back to back in table.
    for (int i = 0; i < 3; ++i) des_key_table(key.data() + 8 * i, table + kDesTableBytes * i);
    for (auto _ : state) {
        // Encrypts in place with the feedback carried over, so each iteration encrypts the
        // previous iteration's ciphertext; ClobberMemory keeps those writes from being optimised
        // away.
        block_crypt_cbc(true, table, data.data(), data.data(), data.size(), true, feedback);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBuffer));
}
BENCHMARK(BM_TripleDesCbc_Ours);

void BM_TripleDesCbc_Libcrypto(benchmark::State& state) {
    auto data = random_bytes(kBuffer, 2);
    const auto key = random_bytes(24, 3);
    DES_key_schedule ks[3];
    for (int i = 0; i < 3; ++i) des_schedule(key.data() + 8 * i, &ks[i]);
    DES_cblock iv = {};
    for (auto _ : state) {
        // The call updates iv, so this side also chains from one iteration to the next, like the
        // loop above.
        DES_ede3_cbc_encrypt(data.data(), data.data(), long(data.size()), &ks[0], &ks[1], &ks[2], &iv, DES_ENCRYPT);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBuffer));
}
BENCHMARK(BM_TripleDesCbc_Libcrypto);

// Full-length exponent and an odd modulus of the given bits, as an RSA private operation would use.
struct ModExpInput {
    // Each number is an array of 32-bit words, least significant word first, which is how
    // BN_lebin2bn reads them below.
    std::vector<uint32_t> base, exponent, modulus;
    explicit ModExpInput(int bits) {
        // bits / 32 words, so 1024 bits gives 32 words; all three arrays have the same length.
        const size_t n = size_t(bits) / 32;
        auto words = [&](uint32_t seed) {
            const auto b = random_bytes(4 * n, seed);
            std::vector<uint32_t> w(n);
            std::memcpy(w.data(), b.data(), 4 * n);
            return w;
        };
        base = words(4);
        exponent = words(5);
        modulus = words(6);
        // Setting the top bit gives the modulus its full bit length, and setting the lowest bit
        // makes it odd; base and exponent stay as drawn.
        modulus.back() |= 0x80000000u;
        modulus.front() |= 1;
    }
};

void BM_ModExp_Ours(benchmark::State& state) {
    const ModExpInput in(int(state.range(0)));
    std::vector<uint32_t> result(in.base.size());
    for (auto _ : state) {
        // The last argument is the word count that all four arrays share.
        mod_exp(result.data(), in.base.data(), in.exponent.data(), in.modulus.data(), uint32_t(in.base.size()));
        benchmark::DoNotOptimize(result.data());
    }
}
BENCHMARK(BM_ModExp_Ours)->Arg(1024)->Arg(2048)->Arg(16384)->Unit(benchmark::kMillisecond);

void BM_ModExp_BN(benchmark::State& state) {
    const ModExpInput in(int(state.range(0)));
    const int bytes = int(in.base.size() * 4);
    BN_CTX* ctx = BN_CTX_new();
    // BN_lebin2bn reads the bytes as little-endian, so on a little-endian host it gets the same
    // values as our word arrays.
    BIGNUM* b = BN_lebin2bn(reinterpret_cast<const unsigned char*>(in.base.data()), bytes, nullptr);
    BIGNUM* e = BN_lebin2bn(reinterpret_cast<const unsigned char*>(in.exponent.data()), bytes, nullptr);
    BIGNUM* m = BN_lebin2bn(reinterpret_cast<const unsigned char*>(in.modulus.data()), bytes, nullptr);
    BIGNUM* r = BN_new();
    // r and ctx are reused across iterations and freed only after the loop.
    for (auto _ : state) benchmark::DoNotOptimize(BN_mod_exp(r, b, e, m, ctx));
    BN_free(r);
    BN_free(m);
    BN_free(e);
    BN_free(b);
    BN_CTX_free(ctx);
}
BENCHMARK(BM_ModExp_BN)->Arg(1024)->Arg(2048)->Arg(16384)->Unit(benchmark::kMillisecond);

// The long sweep: random keys, lengths and data through every primitive, compared with libcrypto.
void BM_Sweep_AgainstLibcrypto(benchmark::State& state) {
    // Seeded from the argument, so the sweep draws the same sequence on every run.
    std::mt19937 rng(uint32_t(state.range(0)));
    uint8_t context[kShaContextBytes], digest[20], expected[20], rc4_state[kRc4StateBytes];
    uint8_t table[kTripleDesTableBytes];
    for (auto _ : state) {
        // Lengths run from 0 to 4999 bytes, and keys from 1 to 200 bytes.
        const size_t length = rng() % 5000;
        auto data = random_bytes(length, rng());
        const auto key = random_bytes(1 + rng() % 200, rng());
        sha_init(context);
        // SHA-1 is fed in random pieces of 0 to 299 bytes, clamped to what remains, so updates
        // split blocks at random points; libcrypto hashes the whole buffer in one call.
        for (size_t at = 0; at < length;) {
            const size_t n = std::min<size_t>(rng() % 300, length - at);
            sha_update(context, data.data() + at, n);
            at += n;
        }
        sha_final(context, digest);
        SHA1(data.data(), length, expected);
        if (std::memcmp(digest, expected, 20) != 0) state.SkipWithError("SHA-1 differs");

        // Our HMAC takes the message in two parts, the first length / 2 bytes and then the rest
        // (4999 splits into 2499 and 2500); libcrypto gets it whole.
        hmac_sha1(key.data(), key.size(), data.data(), length / 2, data.data() + length / 2, length - length / 2,
                  digest);
        unsigned n = 0;
        HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), length, expected, &n);
        if (std::memcmp(digest, expected, 20) != 0) state.SkipWithError("HMAC differs");

        std::vector<uint8_t> ours = data, theirs(length);
        // Ours encrypts a copy in place; libcrypto reads data and writes into theirs.
        rc4_key(rc4_state, key.data(), key.size());
        rc4_crypt(rc4_state, ours.data(), length);
        RC4_KEY rc4;
        RC4_set_key(&rc4, int(key.size()), key.data());
        RC4(&rc4, length, data.data(), theirs.data());
        if (ours != theirs) state.SkipWithError("RC4 differs");

        const auto des_key = random_bytes(24, rng());
        const bool triple = rng() % 2 == 0, encrypt = rng() % 2 == 0;
        DES_key_schedule ks[3];
        for (int i = 0; i < 3; ++i) {
            des_key_table(des_key.data() + 8 * i, table + kDesTableBytes * i);
            des_schedule(des_key.data() + 8 * i, &ks[i]);
        }
        // length rounded down to a multiple of 8, so 4999 becomes 4992: libcrypto gets only whole
        // blocks, while ours gets the full length.
        const size_t whole = length & ~size_t{7};
        uint8_t feedback[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        DES_cblock iv = {1, 2, 3, 4, 5, 6, 7, 8};
        ours = data;
        block_crypt_cbc(triple, table, ours.data(), ours.data(), length, encrypt, feedback);
        // theirs starts as a copy of data, so its last length mod 8 bytes keep their input values;
        // the comparison passes only if block_crypt_cbc also leaves those bytes unchanged.
        theirs = data;
        if (triple) {
            DES_ede3_cbc_encrypt(data.data(), theirs.data(), long(whole), &ks[0], &ks[1], &ks[2], &iv,
                                 encrypt ? DES_ENCRYPT : DES_DECRYPT);
        } else {
            DES_ncbc_encrypt(data.data(), theirs.data(), long(whole), &ks[0], &iv, encrypt ? DES_ENCRYPT : DES_DECRYPT);
        }
        // Besides the output, the final feedback must equal the iv libcrypto left behind, which
        // checks the chaining state too.
        if (ours != theirs || std::memcmp(feedback, iv, 8) != 0) state.SkipWithError("DES CBC differs");
    }
}
// Seed 1 and a fixed 20 000 iterations.
BENCHMARK(BM_Sweep_AgainstLibcrypto)->Arg(1)->Iterations(20000)->Unit(benchmark::kMillisecond);

}  // namespace
