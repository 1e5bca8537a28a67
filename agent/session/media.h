// The media task: starts capture and the encoder while the connection is being set up, so that the
// first picture is encoded and waiting when the connection comes up; sends nothing before that; then
// sends the screen until the connection ends, the session stops or the encoder stops delivering.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agent/rtc/track.h"
#include "agent/session/session.h"
#include "common/runtime/channel.h"

namespace nimbrolan::session {

// Hands one sample to the video track for an SSRC and payload type; `done` runs once.
using SampleWriter =
    std::function<void(rtc::Sample, std::uint32_t ssrc, std::uint8_t payload_type, rtc::VideoTrack::WriteDone done)>;

// A session's stream started while its connection is being set up: capture running into an encoder
// thread that holds its first access unit until streaming begins. Released (capture stopped, the
// encoder's queue dropped) when destroyed.
struct PreparedStream;
struct PreparedStreamRelease {
    void operator()(PreparedStream* stream) const;
};
using PreparedStreamPtr = std::unique_ptr<PreparedStream, PreparedStreamRelease>;

// A stream started while the connection is being set up is given up after this long without the
// connection (a viewer that never connects costs no capture beyond it); it starts again once connected.
inline constexpr std::chrono::milliseconds PREPARED_STREAM_LIMIT{10'000};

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
    // The display's size as the session probed it: the stream's size follows from it, so that the encoder
    // can be set up before the first picture. None when the probe failed.
    std::optional<capture::DisplaySize> display_size;
    // The stream started for this session (prepare_stream); when empty, media_task starts its own
    // as it begins.
    rt::Receiver<PreparedStreamPtr> prepared;
    // How long a stream started ahead of the connection is kept while the connection is not up.
    std::chrono::milliseconds prepared_for = PREPARED_STREAM_LIMIT;
};

// 1 s / max(fps, 1), truncated to whole nanoseconds.
std::chrono::nanoseconds nominal_frame_interval(std::uint32_t fps);

// How often a streaming session logs its stage counters (at debug).
inline constexpr std::chrono::seconds STREAM_REPORT_INTERVAL{5};

// Starts a session's stream and hands it to `out`: null when it could not start (streaming tries again
// once connected). A stream nobody takes is released.
boost::asio::awaitable<void> prepare_stream(std::shared_ptr<const Platform> platform, std::uint32_t fps,
                                            std::uint32_t max_width, std::uint32_t bitrate_bps,
                                            std::optional<capture::DisplaySize> display_size,
                                            rt::Sender<PreparedStreamPtr> out);

// Runs the encoder once, as a session runs it, over one black picture of the size the screen will be
// captured at, and returns when it has ended (at most ENCODER_WARM_UP_LIMIT). Blocking. The encoder's
// set-up at 1920x1080 first touches some 30 MB, about 100 ms on a machine where a page costs 11 us;
// the allocator keeps that memory (configure_malloc), so a first session's encoder is then set up as
// quickly as a later session's. Nothing is captured.
void warm_up_encoder(const Platform& platform, std::uint32_t fps, std::uint32_t max_width,
                     std::uint32_t bitrate_bps);
inline constexpr std::chrono::seconds ENCODER_WARM_UP_LIMIT{10};

// Spawned detached for every session. A session that ends before it is connected releases the stream
// it started (capture, encoder thread) and has sent nothing.
boost::asio::awaitable<void> media_task(MediaInputs inputs);

// The streaming loop, run by media_task once connected, with a stream of its own: success or the
// first failure, unchanged.
boost::asio::awaitable<Status> capture_encode_loop(MediaInputs& inputs);

}  // namespace nimbrolan::session
