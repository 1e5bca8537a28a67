/*
 * Wraps the libsodium and OpenSSL calls behind hashing, HMAC, HKDF, randomness and wiping.
 * Failures the code treats as impossible go through fatal and end the process: libsodium start-up,
 * an unavailable HKDF, and a failing source in os_random_or_abort. os_random reports its failure
 * as a Status instead.
 */
#include "auth/crypto.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace nimbrolan::auth {

// Each copy made by the defaulted copy operations wipes its own bytes when it ends.
Secret32::~Secret32() {
    wipe(bytes);
}

void wipe(std::span<std::uint8_t> bytes) {
    sodium_memzero(bytes.data(), bytes.size());
}

void ensure_sodium() {
    // A function-local static is initialised once even when first calls race, so sodium_init runs
    // a single time; a negative result means libsodium could not start.
    static const bool ready = [] {
        if (sodium_init() < 0) fatal("libsodium could not be initialised");
        return true;
    }();
    (void)ready;
}

void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    // abort does not flush stdio buffers, so the line is pushed out before the process ends.
    std::fflush(stderr);
    std::abort();
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> out{};
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

std::array<std::uint8_t, 64> sha512(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 64> out{};
    crypto_hash_sha512(out.data(), data.data(), data.size());
    return out;
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> data) {
    crypto_auth_hmacsha256_state state;
    std::array<std::uint8_t, 32> out{};
    // libsodium wants a real pointer even for an empty key.
    static constexpr std::uint8_t kNoKey = 0;
    crypto_auth_hmacsha256_init(&state, key.empty() ? &kNoKey : key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, data.data(), data.size());
    crypto_auth_hmacsha256_final(&state, out.data());
    // The state holds the key-derived inner and outer pads, so it is zeroed before returning.
    sodium_memzero(&state, sizeof state);
    return out;
}

Bytes hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<const std::uint8_t> info, std::size_t length) {
    // OpenSSL wants non-const pointers in its parameter list; it only reads them.
    auto param = [](const char* name, std::span<const std::uint8_t> bytes) {
        return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
    };
    // A writable array because the parameter constructor takes char*; a size of 0 lets OpenSSL
    // measure the string itself.
    char digest[] = "SHA256";
    // Empty salt and info are left out: OpenSSL refuses empty octet strings, and leaving them out means
    // exactly the empty values of RFC 5869.
    std::array<OSSL_PARAM, 5> params{};
    // The digest, the key and up to two optional entries, plus the end marker, fit the five slots;
    // n counts the entries actually set.
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = param(OSSL_KDF_PARAM_KEY, ikm);
    if (!salt.empty()) params[n++] = param(OSSL_KDF_PARAM_SALT, salt);
    if (!info.empty()) params[n++] = param(OSSL_KDF_PARAM_INFO, info);
    params[n] = OSSL_PARAM_construct_end();
    Bytes out(length);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    // An unavailable algorithm, a failed context and a failed derive all leave ok false. Both
    // objects are freed before fatal is reached, and the free calls accept null.
    const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params.data()) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    if (!ok) fatal("HKDF-SHA256 is not available from OpenSSL");
    return out;
}

Status os_random(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // getentropy refuses requests above 256 bytes, so the buffer is filled in pieces: 600
        // bytes take 256, then 256, then 88.
        const std::size_t n = std::min<std::size_t>(out.size(), 256);
        if (getentropy(out.data(), n) != 0) {
            return Error(std::error_code(errno, std::generic_category()).message());
        }
        out = out.subspan(n);
    }
    return {};
}

void os_random_or_abort(std::span<std::uint8_t> out) {
    Status status = os_random(out);
    if (!status.ok()) fatal("the OS random number generator failed: " + status.error().chain());
}

}  // namespace nimbrolan::auth
