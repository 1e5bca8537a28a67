// SDP text helpers of the adapter, free of GStreamer: the checks an offer passes before the stack sees
// it, the choice of the H.264 format to answer, what an answer really sends, and the fingerprint.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/rtc/media.h"
#include "auth/sdp.h"
#include "common/error.h"

namespace nimbrolan::rtc::sdp {

struct Media {
    std::string kind;  // "video", "audio", "application"
    std::uint32_t port = 0;
    std::vector<std::string> formats;
    std::string mid;
    std::string direction;                            // "sendrecv" when the section names none
    std::map<int, std::string> rtpmap;                // payload type -> "H264/90000"
    std::map<int, std::string> fmtp;                  // payload type -> "a=b;c=d"
    std::vector<std::pair<int, std::string>> extmap;  // id, URI
};

struct Description {
    std::vector<Media> media;
};

// Line-based reader; unknown lines are skipped, and so are fingerprint lines: the fingerprint a
// connection trusts is the one the offer was authenticated with, never a reading of its own. Never
// fails: shape checks are check_offer_text's.
Description parse(std::string_view text);

// A viewer offers one video section and one data-channel section.
inline constexpr std::size_t MAX_OFFER_MEDIA_SECTIONS = 2;

// The fingerprint and its reading are the authentication's, so that both ends check SDP alike.
using auth::Fingerprint;
using auth::parse_fingerprint;

// Refuses, before the stack parses the offer, what the stack cannot take and what another reader
// could read otherwise than the reader the offer's tag was checked with: empty text, NUL or other
// control bytes, invalid UTF-8, no "v=0" first line, no m= section, more than
// MAX_OFFER_MEDIA_SECTIONS of them, an oversized text; every offer auth::unambiguous_fingerprint
// refuses (a carriage return that does not end a line, a last line without its line end, a line that
// names a fingerprint in any way but exactly "a=fingerprint:<algorithm> <value>", differing
// fingerprint lines, none); and an offer whose fingerprint is not `fingerprint`, the one it was
// authenticated with.
Status check_offer_text(std::string_view text, const Fingerprint& fingerprint);

// Format parameters as a map (keys lower case); "packetization-mode" defaults to "0".
std::map<std::string, std::string> parse_fmtp(std::string_view fmtp);
// Same packetization mode and the same profile (profile_idc and constraint flags; the level may differ).
bool h264_fmtp_matches(std::string_view offered, std::string_view registered);

struct VideoChoice {
    std::uint16_t mline = 0;
    std::string mid;
    std::uint8_t payload_type = 0;
    std::optional<std::uint8_t> rtx_payload_type;
    std::vector<std::pair<int, std::string>> extensions;  // offered extensions that are registered
};

// The first video section that offers the registered H.264 format and is not rejected, with the
// first matching payload type, its RTX type and the registered extensions it offers.
std::optional<VideoChoice> choose_h264(const Description& offer, const RtpCodecParameters& codec,
                                       const std::vector<std::string>& registered_extensions);

// What an answer sends: the first format of the first video section, when it is H.264 with
// packetization mode 1, the section sends (sendonly or sendrecv) and its port is not zero.
std::optional<RtpCodecParameters> answered_h264(const Description& answer);

// Checks a remote candidate before the stack sees it (the stack reports no errors for bad ones).
Status check_candidate_text(std::string_view candidate);

}  // namespace nimbrolan::rtc::sdp
