// Hex text to bytes and back, for known-answer tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrolan::auth::testing {

// Reads two digits per byte, high nibble first, in either case, so "af82" gives {0xaf, 0x82} and
// an empty string gives no bytes. An odd length or a non-hex character throws
// std::invalid_argument.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not hex");
    };
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    }
    return out;
}

// Throws unless the text decodes to exactly N bytes, so a fixed-size array is never left
// part-filled with zeros.
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
    const auto bytes = from_hex(hex);
    if (bytes.size() != N) throw std::invalid_argument("wrong hex length");
    std::array<std::uint8_t, N> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// Writes lowercase digits only, so expected strings must be lowercase; 0xab becomes "ab".
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

}  // namespace nimbrolan::auth::testing
