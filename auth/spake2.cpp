/*
 * Implements both sides of the exchange. start fills a State through Access, the friend struct
 * that can reach State's private constructor and fields, and computes the own element as secret *
 * B + w * own constant. It returns the State with the side byte and that element as the message.
 * finish takes the State by value, so it can run once; it checks and unblinds the peer element
 * through shared_element and hashes a length-framed transcript into the key. Secret scalars in
 * State are wiped on move and on destruction.
 */
#include "auth/spake2.h"

#include <sodium.h>

#include <cstring>

namespace nimbrolan::auth::spake2 {

// The only way this file builds a State or writes its fields, because State's default constructor
// and members are private.
struct Access {
    static State make() { return State(); }
    static Side& side(State& s) { return s.side_; }
    static Scalar& secret(State& s) { return s.secret_; }
    static Scalar& w(State& s) { return s.w_; }
    static Point& own(State& s) { return s.own_element_; }
    static Bytes& id_a(State& s) { return s.identity_a_; }
    static Bytes& id_b(State& s) { return s.identity_b_; }
};

namespace {

// The encoding of the edwards25519 identity point: y = 1 and x = 0, little-endian.
constexpr Point kIdentity = {1};

// Each part is preceded by its length as 8 bytes big-endian; a 32-byte part gets 00 00 00 00 00 00
// 00 20. The transcript therefore cannot be split another way, so two different identity pairs
// never give the same bytes.
void append_framed(Bytes& out, std::span<const std::uint8_t> part) {
    const std::uint64_t len = part.size();
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(len >> shift));
    out.insert(out.end(), part.begin(), part.end());
}

// scalar * point for a point already known to be valid; the identity when the scalar is zero.
Point mul_known_point(const Scalar& scalar, const Point& point) {
    Point out{};
    // Handled before the call because libsodium's noclamp multiplication fails when the result is
    // the identity, which a zero w would give.
    if (sodium_is_zero(scalar.data(), scalar.size())) return kIdentity;
    if (crypto_scalarmult_ed25519_noclamp(out.data(), scalar.data(), point.data()) != 0) {
        fatal("edwards25519 multiplication of a fixed point failed");
    }
    return out;
}

// Side A blinds with M and unblinds the peer with N; side B does the reverse, as in the header's
// formulas.
const Point& own_constant(Side side) {
    return side == Side::A ? M : N;
}
const Point& peer_constant(Side side) {
    return side == Side::A ? N : M;
}

}  // namespace

// The last return covers values outside the three enumerators.
std::string_view failure_name(Failure failure) {
    switch (failure) {
        case Failure::WrongLength:
            return "wrong message length";
        case Failure::WrongSide:
            return "wrong side";
        case Failure::InvalidElement:
            return "not a valid group element";
    }
    return "unknown failure";
}

// The scalars are plain arrays and are copied, so the source's copies are wiped here; the secrets
// then live in only one State.
State::State(State&& other) noexcept
    : side_(other.side_),
      secret_(other.secret_),
      w_(other.w_),
      own_element_(other.own_element_),
      identity_a_(std::move(other.identity_a_)),
      identity_b_(std::move(other.identity_b_)) {
    wipe(other.secret_);
    wipe(other.w_);
}

// Without the self-check, wiping other would also wipe this State's own secret and w.
State& State::operator=(State&& other) noexcept {
    if (this != &other) {
        side_ = other.side_;
        secret_ = other.secret_;
        w_ = other.w_;
        own_element_ = other.own_element_;
        identity_a_ = std::move(other.identity_a_);
        identity_b_ = std::move(other.identity_b_);
        wipe(other.secret_);
        wipe(other.w_);
    }
    return *this;
}

State::~State() {
    wipe(secret_);
    wipe(w_);
}

// The 64-byte SHA-512 digest is reduced modulo the group order and then wiped, so only w remains.
Scalar password_scalar(std::span<const std::uint8_t> password) {
    auto wide = sha512(password);
    Scalar w = reduce_scalar(wide);
    wipe(wide);
    return w;
}

Scalar reduce_scalar(std::span<const std::uint8_t, 64> wide) {
    ensure_sodium();
    std::array<std::uint8_t, 64> copy{};
    std::memcpy(copy.data(), wide.data(), copy.size());  // libsodium's reduce wants a writable buffer
    Scalar out{};
    crypto_core_ed25519_scalar_reduce(out.data(), copy.data());
    wipe(copy);
    return out;
}

// Reducing 64 random bytes rather than 32 keeps the result close to uniform modulo the group
// order; the loop draws again only on zero.
Scalar random_scalar() {
    std::array<std::uint8_t, 64> wide{};
    for (;;) {
        os_random_or_abort(wide);
        Scalar s = reduce_scalar(wide);
        wipe(wide);
        if (!sodium_is_zero(s.data(), s.size())) return s;
    }
}

// Message layout: byte 0 is the side (0x41 or 0x42), bytes 1 to 32 are the element, 33 bytes in
// all.
Started start(Side side, std::span<const std::uint8_t> password, std::span<const std::uint8_t> identity_a,
              std::span<const std::uint8_t> identity_b, const Scalar& secret) {
    ensure_sodium();
    State state = Access::make();
    Access::side(state) = side;
    Access::secret(state) = secret;
    Access::w(state) = password_scalar(password);
    Access::id_a(state).assign(identity_a.begin(), identity_a.end());
    Access::id_b(state).assign(identity_b.begin(), identity_b.end());

    Point base_part{};
    // A zero secret makes libsodium's noclamp base multiplication fail, which aborts through fatal
    // here.
    if (crypto_scalarmult_ed25519_base_noclamp(base_part.data(), secret.data()) != 0) {
        fatal("edwards25519 base multiplication failed for a secret scalar");
    }
    const Point blind = mul_known_point(Access::w(state), own_constant(side));
    Point& element = Access::own(state);
    if (crypto_core_ed25519_add(element.data(), base_part.data(), blind.data()) != 0) {
        fatal("edwards25519 addition failed");
    }
    Message message{};
    message[0] = static_cast<std::uint8_t>(side);
    std::memcpy(message.data() + 1, element.data(), element.size());
    return Started{std::move(state), message};
}

// The order matters: validate the peer element, subtract w times the peer's constant, then
// multiply by the secret.
std::optional<Secret32> shared_element(Side side, const Scalar& secret, const Scalar& w, const Point& peer) {
    ensure_sodium();
    // Validate before any arithmetic: libsodium's add and sub accept small-order points.
    if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) return std::nullopt;
    const Point blind = mul_known_point(w, peer_constant(side));
    Point unblinded{};
    if (crypto_core_ed25519_sub(unblinded.data(), peer.data(), blind.data()) != 0) return std::nullopt;
    Secret32 k;
    // Fails when the unblinded point is the identity (or otherwise not a valid element).
    if (crypto_scalarmult_ed25519_noclamp(k.bytes.data(), secret.data(), unblinded.data()) != 0) {
        return std::nullopt;
    }
    return k;
}

// The State is consumed, and its destructor wipes secret and w on every return path, including the
// failure paths.
std::variant<Secret32, Failure> finish(State state, std::span<const std::uint8_t> peer_message) {
    const Side side = state.side();
    const Side peer_side = side == Side::A ? Side::B : Side::A;
    if (peer_message.size() != MESSAGE_LEN) return Failure::WrongLength;
    // Side A expects 0x42 here and side B expects 0x41, so a message reflected back to its sender
    // is rejected.
    if (peer_message[0] != static_cast<std::uint8_t>(peer_side)) return Failure::WrongSide;
    Point peer{};
    std::memcpy(peer.data(), peer_message.data() + 1, peer.size());

    const std::optional<Secret32> k = shared_element(side, Access::secret(state), Access::w(state), peer);
    if (!k) return Failure::InvalidElement;

    // Both sides put X (A's element) before Y (B's element), so they hash identical transcripts.
    const Point& x = side == Side::A ? Access::own(state) : peer;
    const Point& y = side == Side::A ? peer : Access::own(state);
    Bytes transcript;
    // Six length prefixes of 8 bytes, the two identities, and four 32-byte values (X, Y, K, w).
    transcript.reserve(6 * 8 + Access::id_a(state).size() + Access::id_b(state).size() + 4 * 32);
    append_framed(transcript, Access::id_a(state));
    append_framed(transcript, Access::id_b(state));
    append_framed(transcript, x);
    append_framed(transcript, y);
    append_framed(transcript, k->bytes);
    append_framed(transcript, Access::w(state));
    Secret32 key;
    key.bytes = sha256(transcript);
    // The transcript holds K and w, so it is wiped once hashed.
    wipe(transcript);
    return key;
}

}  // namespace nimbrolan::auth::spake2
