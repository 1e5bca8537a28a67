// Session passwords: the short one-time secret of the key exchange, and its normal form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace nimbrolan::auth {

inline constexpr std::size_t PASSWORD_LENGTH = 6;
// No i, l, o, 0 or 1; the order matters, a drawn index selects the character at that position.
inline constexpr std::string_view PASSWORD_ALPHABET = "abcdefghjkmnpqrstuvwxyz23456789";
static_assert(PASSWORD_ALPHABET.size() == 31);

// A new password from the calling thread's random generator. Cannot fail; a generator that cannot seed
// itself from the OS aborts the process.
std::string generate_session_password();

// The same from any source of uniform 32-bit outputs (tests use a fixed sequence).
std::string generate_session_password(const std::function<std::uint32_t()>& next_u32);

// Drops "-" and Unicode white space, lower-cases every other character with its full mapping (no
// context). Invalid UTF-8 bytes become U+FFFD. A generated password is already in normal form.
std::string normalize_password(std::string_view password);

// The calling thread's generator: a ChaCha20 stream, seeded from the OS random source and reseeded from
// it after every 64 KiB of output. Aborts if the OS random source fails.
std::uint32_t thread_random_u32();

}  // namespace nimbrolan::auth
