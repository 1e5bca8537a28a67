// Fixed values both ends of a connection must share. They never change: old and new builds would stop
// understanding each other.
#pragma once

#include <string_view>

namespace nimbrolan::auth {

// The application identifier; also the service of the device key in the credential store.
inline constexpr std::string_view APPLICATION_IDENTIFIER = "com.nimbrolan.desktop";
// The account of the device key in the credential store.
inline constexpr std::string_view DEVICE_KEY_ACCOUNT = "device-key";

// Identity of the viewer (SPAKE2 side A).
inline constexpr std::string_view VIEWER_IDENTITY = "nimbrolan-viewer";
// The device's identity (side B) is this prefix followed by its device ID.
inline constexpr std::string_view DEVICE_IDENTITY_PREFIX = "nimbrolan-device:";

inline constexpr std::string_view KEY_SCHEDULE_SALT = "nimbrolan-pake-key-schedule-v1";
inline constexpr std::string_view LABEL_DEVICE_PROOF = "nimbrolan device proof";
inline constexpr std::string_view LABEL_VIEWER_PROOF = "nimbrolan viewer proof";
inline constexpr std::string_view LABEL_OFFER = "nimbrolan offer";
inline constexpr std::string_view LABEL_ANSWER = "nimbrolan answer";

// Prefix of the registration challenge the device signs.
inline constexpr std::string_view DEVICE_AUTH_LABEL = "nimbrolan-device-auth-v1:";

static_assert(VIEWER_IDENTITY.size() == 16);
static_assert(DEVICE_IDENTITY_PREFIX.size() == 17);
static_assert(LABEL_DEVICE_PROOF.size() == 22 && LABEL_VIEWER_PROOF.size() == 22);
static_assert(LABEL_OFFER.size() == 15 && LABEL_ANSWER.size() == 16);
static_assert(DEVICE_AUTH_LABEL.size() == 25);

}  // namespace nimbrolan::auth
