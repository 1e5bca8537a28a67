/*
 * Carries out the four-message handshake. The viewer starts SPAKE2 as side A; the device starts as
 * side B and finishes at once against the viewer's message. Each side turns the shared secret into
 * four purpose keys with derive_purpose_keys. The proofs are HMAC tags over the start and reply
 * messages in that order, the device's under device_proof and the viewer's under viewer_proof.
 * AwaitingConfirm carries the device's keys and both messages from its reply to confirm_proof. The
 * normalised password and each random scalar are wiped after use.
 */
#include "auth/pake.h"

#include <sodium.h>

#include <algorithm>

#include "auth/base64.h"
#include "auth/constants.h"
#include "auth/password.h"

namespace nimbrolan::auth {
namespace {

using Parts = std::array<std::span<const std::uint8_t>, 2>;

// The spans point into start and reply, so both must outlive the returned Parts.
Parts both_messages(const PakeMessage& start, const PakeMessage& reply) {
    return {start, reply};
}

// Copies the first 32 bytes; callers pass exactly 32 from hkdf_sha256.
Key32 to_key(const Bytes& bytes) {
    Key32 key{};
    std::copy_n(bytes.begin(), key.size(), key.begin());
    return key;
}

}  // namespace

// For device ID abc this gives nimbrolan-device:abc.
std::string device_identity(std::string_view device_id) {
    std::string id(DEVICE_IDENTITY_PREFIX);
    id += device_id;
    return id;
}

ViewerStart start_handshake_with_scalar(std::string_view device_id, std::string_view password,
                                        const spake2::Scalar& secret) {
    const std::string identity_b = device_identity(device_id);
    std::string normal = normalize_password(password);
    // Both sides pass the viewer identity as A and the device identity as B, in the same order.
    // Any difference in the normalised password or the identities gives different shared keys, and
    // the proofs then fail.
    spake2::Started started = spake2::start(spake2::Side::A, as_bytes(normal), as_bytes(VIEWER_IDENTITY),
                                            as_bytes(identity_b), secret);
    wipe({reinterpret_cast<std::uint8_t*>(normal.data()), normal.size()});
    return ViewerStart{std::move(started.state), started.message};
}

ViewerStart start_handshake(std::string_view device_id, std::string_view password) {
    spake2::Scalar x = spake2::random_scalar();
    ViewerStart out = start_handshake_with_scalar(device_id, password, x);
    wipe(x);
    return out;
}

Result<ViewerFinish> finish_handshake(ViewerHandshake state, const PakeMessage& start_message,
                                      std::string_view reply_message, std::string_view device_proof) {
    Result<Bytes> reply = base64_decode(reply_message);
    if (!reply) return std::move(reply).error().context("reply is not base64");

    auto finished = spake2::finish(std::move(state), *reply);
    if (const auto* failure = std::get_if<spake2::Failure>(&finished)) {
        return Error("malformed handshake reply: " + std::string(spake2::failure_name(*failure)));
    }
    const PurposeKeys keys = derive_purpose_keys(std::get<Secret32>(finished).bytes);

    PakeMessage reply_msg{};
    std::copy(reply->begin(), reply->end(), reply_msg.begin());  // finish checked the length
    const Parts parts = both_messages(start_message, reply_msg);
    // A failing tag is reported as a wrong password, and no keys are returned.
    if (!verify_tag(keys.device_proof, parts, device_proof)) return Error("wrong password");
    return ViewerFinish{keys, sign_parts(keys.viewer_proof, parts)};
}

namespace {

Result<DeviceReply> reply_to_decoded(std::string_view device_id, std::string_view password,
                                     const Bytes& start, const spake2::Scalar& secret) {
    const std::string identity_b = device_identity(device_id);
    std::string normal = normalize_password(password);
    spake2::Started started = spake2::start(spake2::Side::B, as_bytes(normal), as_bytes(VIEWER_IDENTITY),
                                            as_bytes(identity_b), secret);
    wipe({reinterpret_cast<std::uint8_t*>(normal.data()), normal.size()});

    // The device finishes right after starting because it already holds the viewer's message, so
    // its reply and its proof go out together.
    auto finished = spake2::finish(std::move(started.state), start);
    if (const auto* failure = std::get_if<spake2::Failure>(&finished)) {
        return Error("malformed handshake start: " + std::string(spake2::failure_name(*failure)));
    }
    AwaitingConfirm awaiting;
    std::copy(start.begin(), start.end(), awaiting.start_message.begin());  // finish checked the length
    awaiting.reply_message = started.message;
    awaiting.keys = derive_purpose_keys(std::get<Secret32>(finished).bytes);

    std::string proof =
        sign_parts(awaiting.keys.device_proof, both_messages(awaiting.start_message, awaiting.reply_message));
    // awaiting is copied in with the keys; the caller keeps it until the viewer's proof arrives.
    return DeviceReply{base64_encode(started.message), std::move(proof), awaiting};
}

}  // namespace

Result<DeviceReply> reply_to_handshake_with_scalar(std::string_view device_id, std::string_view password,
                                                   std::string_view start_message,
                                                   const spake2::Scalar& secret) {
    Result<Bytes> start = base64_decode(start_message);
    if (!start) return std::move(start).error().context("start message is not base64");
    return reply_to_decoded(device_id, password, *start, secret);
}

Result<DeviceReply> reply_to_handshake(std::string_view device_id, std::string_view password,
                                       std::string_view start_message) {
    // Text that is not base64 is refused before any scalar is drawn.
    Result<Bytes> start = base64_decode(start_message);
    if (!start) return std::move(start).error().context("start message is not base64");
    spake2::Scalar y = spake2::random_scalar();
    Result<DeviceReply> out = reply_to_decoded(device_id, password, *start, y);
    wipe(y);
    return out;
}

Result<PurposeKeys> confirm_proof(AwaitingConfirm awaiting, std::string_view viewer_proof) {
    const Parts parts = both_messages(awaiting.start_message, awaiting.reply_message);
    // The keys come back only when the viewer's tag verifies.
    if (!verify_tag(awaiting.keys.viewer_proof, parts, viewer_proof)) return Error("wrong password");
    return awaiting.keys;
}

PurposeKeys derive_purpose_keys(const Key32& shared_key) {
    const auto salt = as_bytes(KEY_SCHEDULE_SALT);
    auto derive = [&](std::string_view label) {
        // Each label is the HKDF info, so the four keys differ even though salt and input are
        // shared; the 32-byte output buffer is wiped once copied.
        Bytes okm = hkdf_sha256(salt, shared_key, as_bytes(label), 32);
        Key32 key = to_key(okm);
        wipe(okm);
        return key;
    };
    return PurposeKeys{derive(LABEL_DEVICE_PROOF), derive(LABEL_VIEWER_PROOF), derive(LABEL_OFFER),
                       derive(LABEL_ANSWER)};
}

std::array<std::uint8_t, TAG_LEN> mac_parts(const Key32& key,
                                            std::span<const std::span<const std::uint8_t>> parts) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    for (const auto& part : parts) {
        std::array<std::uint8_t, 8> len{};
        const std::uint64_t size = part.size();
        // Big-endian length, so a 32-byte part is prefixed 00 00 00 00 00 00 00 20. The prefix
        // keeps different splits of the same bytes from giving the same tag.
        for (std::size_t i = 0; i < len.size(); ++i) len[i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
        crypto_auth_hmacsha256_update(&state, len.data(), len.size());
        crypto_auth_hmacsha256_update(&state, part.data(), part.size());
    }
    std::array<std::uint8_t, TAG_LEN> out{};
    crypto_auth_hmacsha256_final(&state, out.data());
    // The state holds key-derived pads, so it is zeroed.
    sodium_memzero(&state, sizeof state);
    return out;
}

std::string sign_parts(const Key32& key, std::span<const std::span<const std::uint8_t>> parts) {
    return base64_encode(mac_parts(key, parts));
}

Status verify_tag(const Key32& key, std::span<const std::span<const std::uint8_t>> parts,
                  std::string_view tag) {
    Result<Bytes> decoded = base64_decode(tag);
    if (!decoded) return std::move(decoded).error().context("tag is not base64");
    const auto expected = mac_parts(key, parts);
    // A tag that decodes to any length other than 32 bytes is a mismatch before the comparison
    // reads TAG_LEN bytes.
    if (decoded->size() != TAG_LEN) return Error("mac mismatch");
    // sodium_memcmp takes the same time wherever the bytes differ.
    if (sodium_memcmp(decoded->data(), expected.data(), TAG_LEN) != 0) return Error("mac mismatch");
    return {};
}

}  // namespace nimbrolan::auth
