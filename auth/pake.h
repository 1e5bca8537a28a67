// The password-authenticated key exchange between viewer and device, its key schedule and the tags.
//
//   viewer: start_handshake   -> pake_start {message}
//   device: reply_to_handshake -> pake_reply {message, proof}
//   viewer: finish_handshake  -> pake_confirm {proof}
//   device: confirm_proof     -> (accepts an offer from now on)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/crypto.h"
#include "auth/spake2.h"
#include "common/error.h"

namespace nimbrolan::auth {

inline constexpr std::size_t PAKE_MESSAGE_LEN = spake2::MESSAGE_LEN;
inline constexpr std::size_t TAG_LEN = 32;

using PakeMessage = spake2::Message;

// Key material: never logged or sent.
struct PurposeKeys {
    Key32 device_proof{};
    Key32 viewer_proof{};
    Key32 offer{};
    Key32 answer{};

    friend bool operator==(const PurposeKeys&, const PurposeKeys&) = default;
};

// What the device keeps between its reply and the viewer's proof.
struct AwaitingConfirm {
    PakeMessage start_message{};
    PakeMessage reply_message{};
    PurposeKeys keys;
};

// The viewer's side-A state between start_handshake and finish_handshake.
using ViewerHandshake = spake2::State;

struct ViewerStart {
    ViewerHandshake state;
    PakeMessage message;
};

struct ViewerFinish {
    PurposeKeys keys;
    std::string viewer_proof;
};

struct DeviceReply {
    std::string message;  // base64
    std::string device_proof;
    AwaitingConfirm awaiting;
};

// The device's identity: DEVICE_IDENTITY_PREFIX followed by the device ID.
std::string device_identity(std::string_view device_id);

// Viewer side. A failing OS random source aborts the process.
ViewerStart start_handshake(std::string_view device_id, std::string_view password);

Result<ViewerFinish> finish_handshake(ViewerHandshake state, const PakeMessage& start_message,
                                      std::string_view reply_message, std::string_view device_proof);

// Device side. A failing OS random source aborts the process.
Result<DeviceReply> reply_to_handshake(std::string_view device_id, std::string_view password,
                                       std::string_view start_message);

Result<PurposeKeys> confirm_proof(AwaitingConfirm awaiting, std::string_view viewer_proof);

// HKDF-SHA256 of the shared key with KEY_SCHEDULE_SALT, one 32-byte key per label.
PurposeKeys derive_purpose_keys(const Key32& shared_key);

// HMAC-SHA256 over the parts, each preceded by its length as a 64-bit big-endian integer.
std::array<std::uint8_t, TAG_LEN> mac_parts(const Key32& key,
                                            std::span<const std::span<const std::uint8_t>> parts);

// mac_parts as base64 text (44 characters).
std::string sign_parts(const Key32& key, std::span<const std::span<const std::uint8_t>> parts);

// Strict base64, exactly 32 bytes, compared in constant time.
Status verify_tag(const Key32& key, std::span<const std::span<const std::uint8_t>> parts,
                  std::string_view tag);

// The same operations with a given secret scalar instead of a fresh random one, for known-answer tests.
ViewerStart start_handshake_with_scalar(std::string_view device_id, std::string_view password,
                                        const spake2::Scalar& secret);
Result<DeviceReply> reply_to_handshake_with_scalar(std::string_view device_id, std::string_view password,
                                                   std::string_view start_message,
                                                   const spake2::Scalar& secret);

}  // namespace nimbrolan::auth
