// A scripted viewer on GStreamer's webrtcbin: it makes a browser-like offer (VP8, H.264 in both
// packetization modes with RTX, transport-cc and mid extensions, an ordered "control" data channel),
// decodes the H.264 it receives and exchanges data-channel messages.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/h264_pattern.h"

namespace nimbrolan::testing {

class WebrtcOfferer {
  public:
    struct Options {
        // The offer handed out carries a fingerprint that is not this viewer's certificate, as when a
        // relay re-terminates DTLS with its own.
        bool tamper_fingerprint = false;
        // For this long after its first report, its RTCP comes from another SSRC than its own; then
        // that source falls silent while the viewer goes on reporting from its own.
        std::chrono::milliseconds first_reports_from_other_ssrc{0};
    };
    struct Snapshot {
        int decoded_frames = 0;
        std::optional<std::chrono::steady_clock::time_point> last_frame_at;
        // The longest time between two decoded frames in a row.
        std::chrono::steady_clock::duration longest_gap{};
        int width = 0;
        int height = 0;
        std::optional<std::array<Rgb, 4>> quadrant_pixels;  // centre of each quadrant, last frame
        bool channel_open = false;
        std::vector<std::string> received;  // data-channel messages, in order
        std::string connection_state;
    };

    explicit WebrtcOfferer(Options options);
    WebrtcOfferer() : WebrtcOfferer(Options{}) {}
    ~WebrtcOfferer();
    WebrtcOfferer(const WebrtcOfferer&) = delete;
    WebrtcOfferer& operator=(const WebrtcOfferer&) = delete;

    // Creates and sets the offer; returns the text to send (tampered when asked). Throws on failure.
    std::string create_offer();
    void set_answer(const std::string& sdp);
    void add_remote_candidate(unsigned mline, const std::string& candidate);
    // Local candidates gathered since the last call.
    std::vector<std::pair<unsigned, std::string>> take_local_candidates();
    bool send_text(const std::string& text);

    // The SRTP master keys and salts the DTLS handshake gave this viewer, each direction's as raw bytes.
    std::vector<std::vector<std::uint8_t>> srtp_keys();

    Snapshot snapshot();
    // Waits until `ready` holds for a snapshot, or the time runs out.
    bool wait_for(const std::function<bool(const Snapshot&)>& ready, std::chrono::milliseconds timeout);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// Changes one hex digit of the first a=fingerprint line.
std::string tamper_fingerprint(std::string sdp);

// The fingerprint text a viewer's tag over `sdp` covers ("sha-256 AB:CD:..."), as the host hands it to
// the connection; empty when there is none.
std::string offer_fingerprint(const std::string& sdp);

}  // namespace nimbrolan::testing
