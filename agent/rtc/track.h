// A sample-based local H.264 video track: whole access units in, RTP out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent/rtc/media.h"
#include "common/error.h"

namespace nimbrolan::rtc {

struct Sample {
    std::vector<std::uint8_t> data;  // one H.264 access unit, Annex B byte stream
    std::chrono::nanoseconds duration{0};
    std::chrono::steady_clock::time_point timestamp{};
};

// What the stack did with the written samples so far.
struct TrackStats {
    std::uint64_t packets_sent = 0;       // RTP packets out of the payloader
    std::uint64_t bytes_waiting = 0;      // written but not yet taken by the payloader
    std::uint64_t keyframe_requests = 0;  // picture-loss and full-intra requests from the viewer
};

class VideoTrack {
  public:
    using WriteDone = std::function<void(Status)>;

    // Only "video/H264" is accepted. The track's single encoding gets a random SSRC here.
    static Result<std::shared_ptr<VideoTrack>> create(RtpCodecCapability capability, std::string id,
                                                      std::string stream_id);
    ~VideoTrack();
    VideoTrack(const VideoTrack&) = delete;
    VideoTrack& operator=(const VideoTrack&) = delete;

    const std::string& id() const;
    const std::string& stream_id() const;
    const RtpCodecCapability& capability() const;
    std::vector<std::uint32_t> ssrcs() const;

    // Hands one access unit to the stack, which packetises it for `ssrc` with `payload_type` (the
    // negotiated one). Never waits for the network. `done` runs exactly once, on the connection's
    // event thread (inline when the connection is gone): an error for a wrong SSRC or payload type or a
    // track that is not part of a negotiated connection; success once the unit is queued for sending,
    // and also, without sending anything, after the connection was closed, failed or while the peer's
    // certificate is not verified yet.
    void write_sample(Sample sample, std::uint32_t ssrc, std::uint8_t payload_type, WriteDone done);

    TrackStats stats() const;

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    explicit VideoTrack(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrolan::rtc
