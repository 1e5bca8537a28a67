// The seam between the host loop and the answering sessions it starts. The loop knows a session only
// through these three operations; the WebRTC session implements them, and tests use a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/protocol/signalling.h"
#include "common/error.h"
#include "common/runtime/channel.h"

namespace nimbrolan::host {

// The settings each session starts with.
struct SessionConfig {
    std::vector<protocol::IceServer> ice_servers{};
    std::uint32_t fps = 30;
    std::uint32_t max_width = 1920;
    std::uint32_t bitrate_bps = 4'000'000;
    bool allow_block_input = false;
};

// Capacity of a session's local-candidate queue.
inline constexpr std::size_t CANDIDATE_QUEUE_CAPACITY = 32;

// A running answering session, owned by exactly one holder.
class Session {
  public:
    virtual ~Session() = default;
    // Feeds one of the viewer's trickled candidates in, fields as received.
    virtual boost::asio::awaitable<Status> add_remote_candidate(
        std::string candidate, std::optional<std::string> sdp_mid,
        std::optional<std::uint16_t> sdp_mline_index) = 0;
    // Ends the session. Called at most once; the holder drops the session afterwards whatever the result.
    virtual boost::asio::awaitable<Status> close() = 0;
};

struct StartedSession {
    std::unique_ptr<Session> session;
    std::string answer_sdp;
};

class SessionStarter {
  public:
    virtual ~SessionStarter() = default;
    // Hosting has started and a viewer may come: work every first session would otherwise wait for can
    // begin now, in the background. Returns at once; calling it again does nothing more. `config` is
    // what sessions will be started with (ICE servers aside).
    virtual void warm_up(const SessionConfig& config) { static_cast<void>(config); }
    // A viewer has proved the password and its offer follows: the screen's stream (capture and the
    // encoder, the slowest part of a start) may start now, for the next start_session with the same
    // settings to take. Nothing of it leaves the process before that session is connected. Returns at
    // once; a stream started earlier and not taken is released, and so is one no session takes within
    // the sessions' own time limit.
    virtual void prepare_stream(const SessionConfig& config) { static_cast<void>(config); }
    // The authenticated viewer will not make a session (it left, a new handshake began, the host
    // stops): the stream prepare_stream started, if no session took it, is released now.
    virtual void release_prepared_stream() {}
    // Turns the viewer's offer into a running session and its answer. `offer_fingerprint` is the
    // fingerprint text the offer's tag authenticated: the viewer's DTLS certificate must match it, and
    // an offer whose fingerprint lines do not all carry it is refused. Each local candidate the session
    // gathers goes into `candidates` as a ready ice_candidate Signal, without waiting: a full queue or a
    // gone receiver drops it with a warning. An empty sender stands for none: the answer must then carry
    // every candidate itself.
    //
    // Dropping a session without close() must end it too; the host drops a session it cannot use.
    virtual boost::asio::awaitable<Result<StartedSession>> start_session(
        std::string offer_sdp, std::string offer_fingerprint, SessionConfig config,
        rt::Sender<protocol::Signal> candidates) = 0;
};

// The sessions of a build without a WebRTC stack: every start fails with this text.
inline constexpr std::string_view NO_SESSION_SUPPORT = "this build cannot start sessions: no WebRTC support";
std::shared_ptr<SessionStarter> unavailable_sessions();

}  // namespace nimbrolan::host
