// Binding an SDP to the key exchange: a tag over the DTLS fingerprint the SDP carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/pake.h"
#include "common/error.h"

namespace nimbrolan::auth {

inline constexpr std::string_view FINGERPRINT_ATTRIBUTE = "a=fingerprint:";

// The first fingerprint line, as "<algorithm in lower case> <VALUE IN UPPER CASE>"; none when the first
// such line is unusable or there is none. Later fingerprint lines are never looked at.
std::optional<std::string> sdp_fingerprint(std::string_view sdp);

// Viewer: tags its own offer with the offer key. Device: tags its own answer with the answer key.
Result<std::string> sign_offer(const PurposeKeys& keys, std::string_view offer_sdp);
Result<std::string> sign_answer(const PurposeKeys& keys, std::string_view answer_sdp);

// Device: checks a received offer; on success, the fingerprint text the tag authenticates. That text,
// never a fresh reading of the offer, is what the peer's DTLS certificate must match.
Result<std::string> verify_offer(const PurposeKeys& keys, std::string_view offer_sdp, std::string_view tag);
// Viewer: checks a received answer.
Status verify_answer(const PurposeKeys& keys, std::string_view answer_sdp, std::string_view tag);

}  // namespace nimbrolan::auth
