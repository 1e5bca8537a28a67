/*
 * Turns peer-connection callbacks into session signals. Local candidates are serialised into
 * signalling messages and queued for the host loop. Gathering completion and connection
 * transitions are posted as unit signals. Data channels and the release of remote input are handed
 * to coroutines on the runtime. Every send is a try_send, so a callback never blocks; a full queue
 * loses the message.
 */
#include "agent/session/events.h"

#include "agent/control/control_channel_rtc.h"
#include "agent/session/session.h"
#include "common/log.h"

namespace nimbrolan::session {

// The runtime is held by reference, so it must outlive this handler and any callback still
// running.
SessionEvents::SessionEvents(rt::Sender<rt::Unit> gathering_tx, rt::Sender<rt::Unit> connected_tx,
                             rt::Sender<rt::Unit> closed_tx, rt::Sender<protocol::Signal> candidate_tx,
                             std::shared_ptr<control::ControlState> control, rt::Runtime& runtime)
    : gathering_tx_(std::move(gathering_tx)),
      connected_tx_(std::move(connected_tx)),
      closed_tx_(std::move(closed_tx)),
      candidate_tx_(std::move(candidate_tx)),
      control_(std::move(control)),
      runtime_(runtime) {}

void SessionEvents::on_local_candidate(const rtc::IceCandidate& candidate) {
    // An empty sender means the candidates are not queued, so each one is dropped without a
    // warning.
    if (!candidate_tx_) return;  // the answer carries every candidate
    auto json = candidate.to_json();
    if (!json) {
        LOG_WARN(LOG_TARGET, "cannot serialize local ICE candidate: " + json.error().chain());
        return;
    }
    // An empty mid string becomes absent (for example "" becomes nullopt, while "0" passes
    // through), and the username fragment is not carried into the signal.
    protocol::IceCandidate signal{
        .candidate = std::move(json->candidate),
        .sdp_mid = json->sdp_mid && !json->sdp_mid->empty() ? json->sdp_mid : std::nullopt,
        .sdp_mline_index = json->sdp_mline_index,
    };
    // Any result other than sent, including a closed queue, drops the candidate; the warning names
    // only the full case.
    if (candidate_tx_.try_send(protocol::Signal(std::move(signal))) != rt::SendStatus::sent) {
        LOG_WARN(LOG_TARGET, "local ICE candidate queue full, dropping candidate");
    }
}

void SessionEvents::on_gathering_state(rtc::IceGatheringState state) {
    // Only Complete is reported, and a send that does not fit is ignored, so repeats are harmless.
    if (state == rtc::IceGatheringState::Complete) (void)gathering_tx_.try_send(rt::Unit{});
}

void SessionEvents::on_connection_state(rtc::PeerConnectionState state) {
    // Streaming is told first: the line below waits for the log's output.
    if (state == rtc::PeerConnectionState::Connected) (void)connected_tx_.try_send(rt::Unit{});
    LOG_INFO(LOG_TARGET, "peer connection state changed", log::display("state", rtc::to_string(state)));
    switch (state) {
        case rtc::PeerConnectionState::Connected:
            break;
        case rtc::PeerConnectionState::Disconnected:
        case rtc::PeerConnectionState::Failed:
        // Each of these three transitions sends the closed signal and spawns a new
        // end_remote_input task. A Disconnected state followed by Failed therefore runs it twice.
        // The captured shared pointer keeps the control state alive until the task finishes.
        case rtc::PeerConnectionState::Closed:
            (void)closed_tx_.try_send(rt::Unit{});
            runtime_.spawn([control = control_]() -> boost::asio::awaitable<void> {
                co_await control::end_remote_input(control);
            });
            break;
        default:
            break;
    }
}

void SessionEvents::on_data_channel(std::shared_ptr<rtc::DataChannel> channel) {
    // The spawned coroutine owns the channel, so it keeps the channel alive after this callback
    // returns.
    runtime_.spawn([control = control_, channel = std::move(channel)]() -> boost::asio::awaitable<void> {
        co_await control::handle_control_channel(control, channel);
    });
}

}  // namespace nimbrolan::session
