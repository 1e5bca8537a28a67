// Binding an SDP to the key exchange: a tag over the DTLS fingerprint the SDP carries, and the check
// that every reader of an SDP finds that one fingerprint.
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

struct Fingerprint {
    std::string algorithm;  // lower case, "sha-256"
    std::string value;      // upper case hex pairs joined by ':'
};
// "<algorithm> <value>", one space between and nothing around; none for an unknown algorithm or a
// value that is not hex pairs joined by ':'.
std::optional<Fingerprint> parse_fingerprint(std::string_view value);

// The fingerprint that every reader of `sdp` finds, wherever it looks; an error when one reader could
// find another fingerprint, or none, than another reader: a carriage return that does not end a line,
// a last line without its line end, a line that names a fingerprint in any way (any case, anywhere in
// the line) but exactly "a=fingerprint:<algorithm> <value>", fingerprint lines with different
// fingerprints, no fingerprint line at all. When it passes, `sdp_fingerprint` reads the same
// fingerprint. The messages name the fault alone; callers say what they were checking.
Result<Fingerprint> unambiguous_fingerprint(std::string_view sdp);

// Viewer: tags its own offer with the offer key. Device: tags its own answer with the answer key.
Result<std::string> sign_offer(const PurposeKeys& keys, std::string_view offer_sdp);
Result<std::string> sign_answer(const PurposeKeys& keys, std::string_view answer_sdp);

// Device: checks a received offer; on success, the fingerprint text the tag authenticates. That text,
// never a fresh reading of the offer, is what the peer's DTLS certificate must match.
Result<std::string> verify_offer(const PurposeKeys& keys, std::string_view offer_sdp, std::string_view tag);
// Viewer: checks a received answer.
Status verify_answer(const PurposeKeys& keys, std::string_view answer_sdp, std::string_view tag);

}  // namespace nimbrolan::auth
