// SPAKE2 over edwards25519 (prime-order subgroup), with asymmetric sides A (viewer) and B (device).
//
//   w = SHA-512(password) mod l
//   side A: X = x*B + w*M, message 0x41 || X;   side B: Y = y*B + w*N, message 0x42 || Y
//   A: K = x*(Y - w*N);   B: K = y*(X - w*M)
//   shared key = SHA-256(f(idA) || f(idB) || f(X) || f(Y) || f(K) || f(w)), f(b) = u64be(len b) || b
//
// M and N are the edwards25519 constants of RFC 9382.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "auth/crypto.h"

namespace nimbrolan::auth::spake2 {

inline constexpr std::size_t MESSAGE_LEN = 33;
using Message = std::array<std::uint8_t, MESSAGE_LEN>;
using Scalar = std::array<std::uint8_t, 32>;
using Point = std::array<std::uint8_t, 32>;

enum class Side : std::uint8_t { A = 0x41, B = 0x42 };

enum class Failure { WrongLength, WrongSide, InvalidElement };
std::string_view failure_name(Failure failure);

inline constexpr Point M = {0xd0, 0x48, 0x03, 0x2c, 0x6e, 0xa0, 0xb6, 0xd6, 0x97, 0xdd, 0xc2,
                            0xe8, 0x6b, 0xda, 0x85, 0xa3, 0x3a, 0xda, 0xc9, 0x20, 0xf1, 0xbf,
                            0x18, 0xe1, 0xb0, 0xc6, 0xd1, 0x66, 0xa5, 0xce, 0xcd, 0xaf};
inline constexpr Point N = {0xd3, 0xbf, 0xb5, 0x18, 0xf4, 0x4f, 0x34, 0x30, 0xf2, 0x9d, 0x0c,
                            0x92, 0xaf, 0x50, 0x38, 0x65, 0xa1, 0xed, 0x32, 0x81, 0xdc, 0x69,
                            0xb3, 0x5d, 0xd8, 0x68, 0xba, 0x85, 0xf8, 0x86, 0xc4, 0xab};

// The password scalar w.
Scalar password_scalar(std::span<const std::uint8_t> password);

// 64 bytes read little-endian, reduced modulo the group order.
Scalar reduce_scalar(std::span<const std::uint8_t, 64> wide);

// A fresh secret scalar from 64 bytes of the OS random source; zero is drawn again. A failing OS random
// source aborts the process.
Scalar random_scalar();

// One side's secret state between start and finish. Move-only; wiped when it goes away.
class State {
  public:
    State(State&& other) noexcept;
    State& operator=(State&& other) noexcept;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();

    Side side() const { return side_; }

  private:
    friend struct Access;
    State() = default;

    Side side_ = Side::A;
    Scalar secret_{};
    Scalar w_{};
    Point own_element_{};
    Bytes identity_a_;
    Bytes identity_b_;
};

struct Started {
    State state;
    Message message;
};

// `secret` must be a non-zero scalar below the group order (random_scalar, or a fixed one in tests).
Started start(Side side, std::span<const std::uint8_t> password, std::span<const std::uint8_t> identity_a,
              std::span<const std::uint8_t> identity_b, const Scalar& secret);

// Checks the peer's message (length, side byte, then the element) before any arithmetic.
std::variant<Secret32, Failure> finish(State state, std::span<const std::uint8_t> peer_message);

// K for one side: secret * (peer - w * peer's blinding constant). None when the peer element is not a
// valid prime-order element or the result is the identity.
std::optional<Secret32> shared_element(Side side, const Scalar& secret, const Scalar& w, const Point& peer);

}  // namespace nimbrolan::auth::spake2
