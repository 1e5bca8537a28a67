#include "auth/password.h"

#include <sodium.h>

#include <array>
#include <cstring>

#include "auth/crypto.h"
#include "auth/lowercase.h"
#include "common/text.h"

namespace nimbrolan::auth {
namespace {

// Fast key erasure: every refill encrypts zeros under the current key, keeps the first 32 bytes of the
// stream as the next key and hands out the rest, so earlier outputs cannot be recovered from the state.
class ThreadGenerator {
  public:
    ThreadGenerator() = default;
    ThreadGenerator(const ThreadGenerator&) = delete;
    ThreadGenerator& operator=(const ThreadGenerator&) = delete;
    ~ThreadGenerator() {
        wipe(key_);
        wipe(buffer_);
    }

    std::uint32_t next() {
        if (pos_ + 4 > buffer_.size()) refill();
        std::uint32_t r;
        std::memcpy(&r, buffer_.data() + pos_, 4);
        wipe(std::span(buffer_).subspan(pos_, 4));
        pos_ += 4;
        return r;
    }

  private:
    static constexpr std::size_t kReseedAfter = 64 * 1024;

    void refill() {
        ensure_sodium();
        if (!seeded_ || since_seed_ >= kReseedAfter) {
            os_random_or_abort(key_);
            seeded_ = true;
            since_seed_ = 0;
        }
        std::array<std::uint8_t, 32 + 256> block{};
        static constexpr std::array<std::uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> kNonce{};
        crypto_stream_chacha20_ietf(block.data(), block.size(), kNonce.data(), key_.data());
        std::memcpy(key_.data(), block.data(), key_.size());
        std::memcpy(buffer_.data(), block.data() + key_.size(), buffer_.size());
        wipe(block);
        pos_ = 0;
        since_seed_ += buffer_.size();
    }

    std::array<std::uint8_t, 32> key_{};
    std::array<std::uint8_t, 256> buffer_{};
    std::size_t pos_ = buffer_.size();
    std::size_t since_seed_ = 0;
    bool seeded_ = false;
};

// Widening multiplication with at most one extra output: the high half of r * 31 is the index; when the
// low half lies in the last 31 values, a second output decides whether the carry rounds the index up.
std::size_t draw_index(const std::function<std::uint32_t()>& next_u32) {
    constexpr std::uint64_t kRange = PASSWORD_ALPHABET.size();
    const std::uint64_t p = std::uint64_t{next_u32()} * kRange;
    auto index = static_cast<std::size_t>(p >> 32);
    const auto lo = static_cast<std::uint32_t>(p);
    if (lo > 0xFFFFFFFFu - (kRange - 1)) {  // lo >= 2^32 - 30
        const auto q = static_cast<std::uint32_t>((std::uint64_t{next_u32()} * kRange) >> 32);
        if (std::uint64_t{lo} + q > 0xFFFFFFFFu) ++index;
    }
    return index;
}

}  // namespace

std::uint32_t thread_random_u32() {
    thread_local ThreadGenerator generator;
    return generator.next();
}

std::string generate_session_password(const std::function<std::uint32_t()>& next_u32) {
    std::string out;
    out.reserve(PASSWORD_LENGTH);
    for (std::size_t i = 0; i < PASSWORD_LENGTH; ++i) out += PASSWORD_ALPHABET[draw_index(next_u32)];
    return out;
}

std::string generate_session_password() {
    return generate_session_password(thread_random_u32);
}

std::string normalize_password(std::string_view password) {
    std::string out;
    out.reserve(password.size());
    for (std::size_t pos = 0; pos < password.size();) {
        const char32_t c = text::decode_utf8(password, pos).value_or(text::kReplacementChar);
        if (c == U'-' || text::is_unicode_white_space(c)) continue;
        if (c >= U'A' && c <= U'Z') {
            out += static_cast<char>(c - U'A' + U'a');
            continue;
        }
        const LowerMapping lower = full_lowercase(c);
        for (std::size_t i = 0; i < lower.size; ++i) text::append_utf8(out, lower.chars[i]);
    }
    return out;
}

}  // namespace nimbrolan::auth
