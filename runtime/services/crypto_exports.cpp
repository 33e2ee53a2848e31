// The kernel's crypto exports: digests, HMAC, RC4, DES and triple DES, key parity, modular
// exponentiation, and the RSA signature check that only the console maker's online service needs.
// All state lives in the game's buffers; a buffer that would run past the end of guest memory is
// refused with a log line and the call does nothing.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "services/crypto.hpp"
#include "services/guest_span.hpp"
#include "zr4rt/kernel.hpp"
#include "zr4rt/log.hpp"

namespace zr4rt::services {
namespace {

using crypto::kCipherTripleDes;

// Checks each (address, length) span; logs the first few refusals of the process.
bool spans_ok(const char* export_name, std::initializer_list<std::pair<uint32_t, uint64_t>> spans) {
    static std::atomic<int> logged{0};
    for (const auto& [address, length] : spans) {
        if (span_in_guest(address, length)) continue;
        if (logged.fetch_add(1) < 8) {
            log("kernel: %s: guest buffer 0x%08x of %llu bytes runs past guest memory; ignored", export_name, address,
                static_cast<unsigned long long>(length));
        }
        return false;
    }
    return true;
}

size_t table_bytes(uint32_t cipher) {
    return cipher == kCipherTripleDes ? crypto::kTripleDesTableBytes : crypto::kDesTableBytes;
}

uint64_t xc_sha_init(GuestContext&, const KArgs& a) {
    const uint32_t context = a.arg(0);
    if (spans_ok("XcSHAInit", {{context, crypto::kShaContextBytes}})) crypto::sha_init(guest_bytes(context));
    return 0;
}

uint64_t xc_sha_update(GuestContext&, const KArgs& a) {
    const uint32_t context = a.arg(0), data = a.arg(1), length = a.arg(2);
    if (spans_ok("XcSHAUpdate", {{context, crypto::kShaContextBytes}, {data, length}}))
        crypto::sha_update(guest_bytes(context), guest_bytes(data), length);
    return 0;
}

uint64_t xc_sha_final(GuestContext&, const KArgs& a) {
    const uint32_t context = a.arg(0), digest = a.arg(1);
    if (spans_ok("XcSHAFinal", {{context, crypto::kShaContextBytes}, {digest, crypto::kShaDigestBytes}})) {
        uint8_t out[crypto::kShaDigestBytes];  // the digest may overlap the context
        crypto::sha_final(guest_bytes(context), out);
        std::memcpy(guest_bytes(digest), out, sizeof out);
    }
    return 0;
}

uint64_t xc_hmac(GuestContext&, const KArgs& a) {
    const uint32_t key = a.arg(0), key_length = a.arg(1), data1 = a.arg(2), length1 = a.arg(3), data2 = a.arg(4),
                   length2 = a.arg(5), digest = a.arg(6);
    // A part whose address is 0 is absent, whatever its length.
    const uint32_t used1 = data1 != 0 ? length1 : 0, used2 = data2 != 0 ? length2 : 0;
    if (!spans_ok("XcHMAC",
                  {{key, key_length}, {data1, used1}, {data2, used2}, {digest, crypto::kShaDigestBytes}}))
        return 0;
    uint8_t out[crypto::kShaDigestBytes];
    crypto::hmac_sha1(guest_bytes(key), key_length, data1 != 0 ? guest_bytes(data1) : nullptr, used1,
                      data2 != 0 ? guest_bytes(data2) : nullptr, used2, out);
    std::memcpy(guest_bytes(digest), out, sizeof out);
    return 0;
}

uint64_t xc_rc4_key(GuestContext&, const KArgs& a) {
    const uint32_t state = a.arg(0), key_length = a.arg(1), key = a.arg(2);
    if (!spans_ok("XcRC4Key", {{state, crypto::kRc4StateBytes}, {key, key_length}})) return 0;
    // The key is copied first: the game may key a state from bytes inside it. The schedule reads at most
    // its first 256 bytes, and a longer key schedules exactly as those 256 do.
    const uint32_t used = key_length < 256 ? key_length : 256;
    uint8_t key_bytes[256];
    std::memcpy(key_bytes, guest_bytes(key), used);
    crypto::rc4_key(guest_bytes(state), key_bytes, used);
    return 0;
}

uint64_t xc_rc4_crypt(GuestContext&, const KArgs& a) {
    const uint32_t state = a.arg(0), length = a.arg(1), data = a.arg(2);
    if (spans_ok("XcRC4Crypt", {{state, crypto::kRc4StateBytes}, {data, length}}))
        crypto::rc4_crypt(guest_bytes(state), guest_bytes(data), length);
    return 0;
}

uint64_t xc_des_key_parity(GuestContext&, const KArgs& a) {
    const uint32_t key = a.arg(0), length = a.arg(1);
    if (spans_ok("XcDESKeyParity", {{key, length}})) crypto::des_key_parity(guest_bytes(key), length);
    return 0;
}

uint64_t xc_key_table(GuestContext&, const KArgs& a) {
    uint32_t cipher = a.arg(0);
    const uint32_t table = a.arg(1), key = a.arg(2);
    if (cipher != crypto::kCipherDes && cipher != kCipherTripleDes) {
        static std::atomic<int> logged{0};
        if (logged.fetch_add(1) < 8) log("XcKeyTable: unknown cipher %u, treated as DES", cipher);
        cipher = crypto::kCipherDes;
    }
    const int keys = cipher == kCipherTripleDes ? 3 : 1;
    if (!spans_ok("XcKeyTable", {{table, table_bytes(cipher)}, {key, 8u * keys}})) return 0;
    uint8_t key_bytes[24];
    std::memcpy(key_bytes, guest_bytes(key), 8u * keys);
    for (int i = 0; i < keys; ++i)
        crypto::des_key_table(key_bytes + 8 * i, guest_bytes(table + uint32_t(i) * crypto::kDesTableBytes));
    return 0;
}

uint64_t xc_block_crypt(GuestContext&, const KArgs& a) {
    const uint32_t cipher = a.arg(0), out = a.arg(1), in = a.arg(2), table = a.arg(3), operation = a.arg(4);
    if (spans_ok("XcBlockCrypt", {{out, 8}, {in, 8}, {table, table_bytes(cipher)}}))
        crypto::block_crypt(cipher == kCipherTripleDes, guest_bytes(table), guest_bytes(in), guest_bytes(out),
                            operation != 0);
    return 0;
}

uint64_t xc_block_crypt_cbc(GuestContext&, const KArgs& a) {
    const uint32_t cipher = a.arg(0), length = a.arg(1) & ~7u, out = a.arg(2), in = a.arg(3), table = a.arg(4),
                   operation = a.arg(5), feedback = a.arg(6);
    if (!spans_ok("XcBlockCryptCBC", {{out, length}, {in, length}, {table, table_bytes(cipher)}, {feedback, 8}}))
        return 0;
    // The same buffer is fine block by block; buffers that overlap at another offset would have input
    // overwritten before it is read, so the input is taken whole first.
    std::vector<uint8_t> copy;
    const uint8_t* source = guest_bytes(in);
    if (in != out && uint64_t{in} < uint64_t{out} + length && uint64_t{out} < uint64_t{in} + length) {
        copy.assign(source, source + length);
        source = copy.data();
    }
    crypto::block_crypt_cbc(cipher == kCipherTripleDes, guest_bytes(table), source, guest_bytes(out), length,
                            operation != 0, guest_bytes(feedback));
    return 0;
}

uint64_t xc_mod_exp(GuestContext&, const KArgs& a) {
    const uint32_t result = a.arg(0), base = a.arg(1), exponent = a.arg(2), modulus = a.arg(3), n = a.arg(4);
    if (n == 0 || n > crypto::kModExpMaxWords) return 0;
    const uint64_t bytes = uint64_t{n} * 4;
    if (!spans_ok("XcModExp", {{result, bytes}, {base, bytes}, {exponent, bytes}, {modulus, bytes}})) return 0;
    // Host copies: guest words need not be aligned, and the result may share a buffer with an input.
    std::vector<uint32_t> words(size_t{n} * 4);
    uint32_t* const b = words.data();
    uint32_t* const e = b + n;
    uint32_t* const m = e + n;
    uint32_t* const r = m + n;
    std::memcpy(b, guest_bytes(base), bytes);
    std::memcpy(e, guest_bytes(exponent), bytes);
    std::memcpy(m, guest_bytes(modulus), bytes);
    crypto::mod_exp(r, b, e, m, n);
    std::memcpy(guest_bytes(result), r, bytes);
    return 0;
}

[[noreturn]] uint64_t xc_verify_pkcs1_signature(GuestContext&, const KArgs&) {
    char text[160];
    std::snprintf(text, sizeof text, "%s is used only by Xbox Live / secure networking, which is not supported",
                  "XcVerifyPKCS1Signature (RSA)");
    fatal(70, text);
}

const bool g_bound = [] {
    kernel::register_handler("XcSHAInit", &xc_sha_init);
    kernel::register_handler("XcSHAUpdate", &xc_sha_update);
    kernel::register_handler("XcSHAFinal", &xc_sha_final);
    kernel::register_handler("XcHMAC", &xc_hmac);
    kernel::register_handler("XcRC4Key", &xc_rc4_key);
    kernel::register_handler("XcRC4Crypt", &xc_rc4_crypt);
    kernel::register_handler("XcDESKeyParity", &xc_des_key_parity);
    kernel::register_handler("XcKeyTable", &xc_key_table);
    kernel::register_handler("XcBlockCrypt", &xc_block_crypt);
    kernel::register_handler("XcBlockCryptCBC", &xc_block_crypt_cbc);
    kernel::register_handler("XcModExp", &xc_mod_exp);
    kernel::register_handler("XcVerifyPKCS1Signature", &xc_verify_pkcs1_signature);
    return true;
}();

}  // namespace
}  // namespace zr4rt::services
