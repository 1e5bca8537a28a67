// The media task: waits for the connection, then captures, encodes and sends the screen until the
// connection ends, the session stops or the encoder stops delivering.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "agent/rtc/track.h"
#include "agent/session/session.h"
#include "common/runtime/channel.h"

namespace nimbrolan::session {

// Hands one sample to the video track for an SSRC and payload type; `done` runs once.
using SampleWriter =
    std::function<void(rtc::Sample, std::uint32_t ssrc, std::uint8_t payload_type, rtc::VideoTrack::WriteDone done)>;

struct MediaInputs {
    std::uint32_t fps = 30;
    std::uint32_t max_width = 1920;
    std::uint32_t bitrate_bps = 4'000'000;
    SampleWriter write_sample;
    // What the video track did with the samples; absent in tests without a track.
    std::function<rtc::TrackStats()> track_stats;
    std::uint32_t ssrc = 0;
    std::uint8_t payload_type = 0;
    rt::Receiver<rt::Unit> connected_rx;
    rt::Receiver<rt::Unit> closed_rx;
    rt::Receiver<rt::Unit> stop_rx;
    std::shared_ptr<const Platform> platform;
};

// 1 s / max(fps, 1), truncated to whole nanoseconds.
std::chrono::nanoseconds nominal_frame_interval(std::uint32_t fps);

// How often a streaming session logs its stage counters (at debug).
inline constexpr std::chrono::seconds STREAM_REPORT_INTERVAL{5};

// Spawned detached for every session.
boost::asio::awaitable<void> media_task(MediaInputs inputs);

// The streaming loop, run by media_task once connected: success or the first failure, unchanged.
boost::asio::awaitable<Status> capture_encode_loop(MediaInputs& inputs);

}  // namespace nimbrolan::session
