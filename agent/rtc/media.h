// The media engine: what a peer connection may negotiate. Only H.264 video is sent; the registered
// codec decides which offered format is answered, the feedback and extensions decide what the answer
// carries, and the interceptor set turns on retransmission for NACKs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace nimbrolan::rtc {

enum class MediaKind { Audio, Video };

struct RtcpFeedback {
    std::string type;       // "nack", "transport-cc", "ccm", "goog-remb"
    std::string parameter;  // "" or "pli", "fir"
    friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};

struct RtpCodecCapability {
    std::string mime_type;  // "video/H264"
    std::uint32_t clock_rate = 0;
    std::uint16_t channels = 0;
    std::string sdp_fmtp_line;  // "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"
    std::vector<RtcpFeedback> rtcp_feedback;
};

struct RtpCodecParameters {
    RtpCodecCapability capability;
    std::uint8_t payload_type = 0;
};

inline constexpr std::string_view kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The interceptors the stack runs for every RTP stream.
struct Interceptors {
    bool nack_responder = false;    // resend what the viewer reports lost (RTX)
    bool nack_generator = false;    // ask for what we miss (nothing is received here)
    bool sender_reports = false;    // always on in the stack
    bool receiver_reports = false;  // always on in the stack
    bool twcc_receiver = false;     // transport-wide feedback for what we receive
};

class MediaEngine {
  public:
    // Video accepts only H.264 at 90 kHz; audio accepts nothing (the host sends no audio).
    Status register_codec(RtpCodecParameters codec, MediaKind kind);
    void register_feedback(RtcpFeedback feedback, MediaKind kind);
    Status register_header_extension(std::string uri, MediaKind kind);
    void register_interceptors(const Interceptors& interceptors) { interceptors_ = interceptors; }

    const std::vector<RtpCodecParameters>& video_codecs() const { return video_codecs_; }
    const std::vector<RtcpFeedback>& video_feedback() const { return video_feedback_; }
    const std::vector<std::string>& video_header_extensions() const { return video_extensions_; }
    const Interceptors& interceptors() const { return interceptors_; }
    bool has_video_feedback(std::string_view type, std::string_view parameter = {}) const;

  private:
    std::vector<RtpCodecParameters> video_codecs_;
    std::vector<RtcpFeedback> video_feedback_;
    std::vector<RtcpFeedback> audio_feedback_;
    std::vector<std::string> video_extensions_;
    std::vector<std::string> audio_extensions_;
    Interceptors interceptors_;
};

// What the sender negotiated: the codec the answer sends (none when the video was not accepted)
// and its SSRCs.
struct RtpParameters {
    std::vector<RtpCodecParameters> codecs;
    std::vector<std::uint32_t> ssrcs;
};

}  // namespace nimbrolan::rtc
