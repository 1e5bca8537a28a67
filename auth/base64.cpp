#include "auth/base64.h"

#include <sodium.h>

namespace nimbrolan::auth {
namespace {

bool is_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// libsodium only says no; name the first fault a reader can fix.
std::string describe_fault(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_alphabet(text[i]) && text[i] != '=') {
            return "invalid character at offset " + std::to_string(i);
        }
    }
    if (text.size() % 4 != 0) return "length " + std::to_string(text.size()) + " is not a multiple of 4";
    return "invalid padding or trailing bits";
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(size, '\0');  // size counts the terminating NUL
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

Result<Bytes> base64_decode(std::string_view text) {
    // libsodium 1.0.18 reads bytes from 0x80 up as signed and takes some of them for alphabet
    // characters, so anything outside the alphabet is refused here first.
    for (char c : text) {
        if (!is_alphabet(c) && c != '=') return Error(describe_fault(text));
    }
    // Room for anything the text could hold, so that a wrong size shows up as a size, not as a fault.
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t size = 0;
    // A null end pointer makes libsodium refuse anything after the last valid character.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return Error(describe_fault(text));
    }
    out.resize(size);
    return out;
}

}  // namespace nimbrolan::auth
