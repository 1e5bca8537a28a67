// Small wrappers over libsodium and OpenSSL: hashes, HMAC, HKDF, randomness and wiping.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace nimbrolan::auth {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

// The bytes of a text, as the crypto functions take them.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// 32 secret bytes that are wiped when they go away.
struct Secret32 {
    Key32 bytes{};

    Secret32() = default;
    Secret32(const Secret32&) = default;
    Secret32& operator=(const Secret32&) = default;
    ~Secret32();
};

// Zeroes memory in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes);

// libsodium must be initialised once before its faster code paths and its random source are used.
// Safe to call from any thread, any number of times; aborts if libsodium cannot start.
void ensure_sodium();

// Writes one line to standard error and aborts the process, for failures treated as impossible.
[[noreturn]] void fatal(std::string_view message);

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 64> sha512(std::span<const std::uint8_t> data);

// HMAC-SHA256 (RFC 2104) with a key of any length.
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> data);

// HKDF-SHA256 (RFC 5869), extract then expand to `length` bytes (at most 255 * 32).
Bytes hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<const std::uint8_t> info, std::size_t length);

// Fills `out` from the OS random source (getentropy, in pieces of at most 256 bytes). The error carries
// the OS's own description.
Status os_random(std::span<std::uint8_t> out);

// As os_random, but a failure is treated as impossible: one message on standard error, then abort.
void os_random_or_abort(std::span<std::uint8_t> out);

}  // namespace nimbrolan::auth
