// The answering WebRTC session: one peer connection that sends the screen as one H.264 track and
// accepts the viewer's "control" data channel.
//
// start_session builds and wires everything a session needs (input thread, control state, event
// handler, peer connection, video track, media task) and answers the viewer's offer; the media task
// streams once the connection is up. A start that fails releases what it created.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/capture/capture.h"
#include "agent/encoder/encoder_thread.h"
#include "agent/host/session.h"
#include "agent/input/block/input_block.h"
#include "agent/input/input.h"
#include "agent/power/display_awake.h"
#include "agent/protocol/signalling.h"
#include "agent/rtc/peer_connection.h"
#include "common/error.h"
#include "common/runtime/channel.h"
#include "common/runtime/oneshot.h"

namespace nimbrolan::session {

inline constexpr std::string_view LOG_TARGET = "nimbrolan_agent::session";

inline constexpr std::uint32_t H264_CLOCK_RATE = 90000;
inline constexpr std::string_view H264_FMTP = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
inline constexpr std::uint8_t H264_PAYLOAD_TYPE = 102;
inline constexpr std::string_view VIDEO_TRACK_ID = "screen-0";
inline constexpr std::string_view VIDEO_STREAM_ID = "nimbrolan-screen";
inline constexpr std::chrono::seconds ICE_GATHER_TIMEOUT{5};
// How long a stream started when a viewer was authenticated waits for that viewer's offer.
inline constexpr std::chrono::milliseconds PREPARED_AHEAD_LIMIT{10'000};

using SessionConfig = host::SessionConfig;

// What a session asks of the machine. system_platform() gives the real ones; tests replace some.
struct Platform {
    // Blocking; run on the blocking pool.
    std::function<Status()> capture_access;
    std::function<std::optional<capture::DisplaySize>()> probe_display_size;
    std::function<Result<capture::CaptureHandle>(rt::Sender<capture::VideoFrame>, std::uint32_t fps,
                                                 std::uint32_t max_width,
                                                 std::shared_ptr<capture::StreamCounters>)>
        start_capture;
    std::function<void(capture::CaptureHandle&)> stop_capture;
    std::function<input::InputBlocker()> start_block;
    std::function<power::DisplayAwake()> hold_display_awake;
    // Non-blocking.
    std::function<input::InputSender(std::optional<capture::DisplaySize>)> spawn_input_thread;
    std::function<Status(rt::Receiver<capture::VideoFrame>, rt::Sender<encoder::EncodedFrame>,
                         std::uint32_t bitrate_bps, std::uint32_t fps,
                         std::shared_ptr<capture::StreamCounters>, std::shared_ptr<const encoder::StartGate>,
                         std::optional<capture::CaptureSize> expected)>
        spawn_encoder;
};

// Screen, input, input block and display power of the X display named by DISPLAY.
Platform system_platform();

// A running session. Exactly one owner holds it.
class Session final : public host::Session {
  public:
    Session(std::shared_ptr<rtc::PeerConnection> peer_connection, rt::OneshotSender<rt::Unit> stop);
    // A session dropped without close_session ends as if closed.
    ~Session() override;

    boost::asio::awaitable<Status> add_remote_candidate(std::string candidate, std::optional<std::string> sdp_mid,
                                                        std::optional<std::uint16_t> sdp_mline_index) override;
    boost::asio::awaitable<Status> close() override;

  private:
    friend Status add_remote_candidate(Session&, std::string, std::optional<std::string>,
                                       std::optional<std::uint16_t>);
    friend Status close_session(Session&);

    std::shared_ptr<rtc::PeerConnection> peer_connection_;
    std::mutex stop_mutex_;
    std::optional<rt::OneshotSender<rt::Unit>> stop_signal_;
};

// Turns the viewer's offer into a running session and its answer. `offer_fingerprint` is the fingerprint
// text the offer was authenticated with ("sha-256 AB:CD:..."); the viewer's certificate must match it.
// `candidate_tx` is the host loop's candidate queue; an empty sender stands for none, and then the
// answer waits (at most ICE_GATHER_TIMEOUT) for gathering and carries every candidate. Runs on the
// asynchronous runtime.
boost::asio::awaitable<Result<host::StartedSession>> start_session(std::string offer_sdp, std::string offer_fingerprint,
                                                                   SessionConfig config,
                                                                   rt::Sender<protocol::Signal> candidate_tx,
                                                                   std::shared_ptr<const Platform> platform);

// An empty candidate text adds nothing; otherwise the stack's error, unchanged.
Status add_remote_candidate(Session& session, std::string candidate, std::optional<std::string> sdp_mid,
                            std::optional<std::uint16_t> sdp_mline_index);
// Fires the stop signal once, then closes the peer connection (every call does).
Status close_session(Session& session);

// The host loop's sessions, on `platform`. A stream started by prepare_stream that no session takes is
// released after `prepared_limit`.
std::shared_ptr<host::SessionStarter> webrtc_sessions(
    std::shared_ptr<const Platform> platform, std::chrono::milliseconds prepared_limit = PREPARED_AHEAD_LIMIT);
std::shared_ptr<host::SessionStarter> webrtc_sessions();

}  // namespace nimbrolan::session
