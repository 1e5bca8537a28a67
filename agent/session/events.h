// The session's event handler: what the peer connection reports, turned into the session's signals,
// the host loop's candidate queue, control-channel tasks and input-block releases. Nothing here waits.
#pragma once

#include <memory>

#include "agent/control/control_channel.h"
#include "agent/protocol/signalling.h"
#include "agent/rtc/peer_connection.h"
#include "common/runtime/channel.h"
#include "common/runtime/runtime.h"

namespace nimbrolan::session {

class SessionEvents final : public rtc::EventHandler {
  public:
    // `candidate_tx` empty: no candidate queue (the answer carries the candidates). Tasks that wait
    // (control channels, block releases) are spawned on `runtime`.
    SessionEvents(rt::Sender<rt::Unit> gathering_tx, rt::Sender<rt::Unit> connected_tx,
                  rt::Sender<rt::Unit> closed_tx, rt::Sender<protocol::Signal> candidate_tx,
                  std::shared_ptr<control::ControlState> control, rt::Runtime& runtime);

    void on_ice_candidate(const rtc::IceCandidate& candidate) override { on_local_candidate(candidate); }
    void on_ice_gathering_state_change(rtc::IceGatheringState state) override { on_gathering_state(state); }
    void on_peer_connection_state_change(rtc::PeerConnectionState state) override { on_connection_state(state); }
    void on_data_channel(std::shared_ptr<rtc::DataChannel> channel) override;

    void on_local_candidate(const rtc::IceCandidate& candidate);
    void on_gathering_state(rtc::IceGatheringState state);
    void on_connection_state(rtc::PeerConnectionState state);

  private:
    rt::Sender<rt::Unit> gathering_tx_;
    rt::Sender<rt::Unit> connected_tx_;
    rt::Sender<rt::Unit> closed_tx_;
    rt::Sender<protocol::Signal> candidate_tx_;
    std::shared_ptr<control::ControlState> control_;
    rt::Runtime& runtime_;
};

}  // namespace nimbrolan::session
