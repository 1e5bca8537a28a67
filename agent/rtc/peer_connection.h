// The answering peer connection over GStreamer webrtcbin.
//
// Threading: every event of one connection (the nine handler events, data-channel events and the
// completions of sample writes) is delivered on that connection's own event thread, one after another
// in the order they happened. Handlers must not block it for long. The operations below may be called
// from any thread except that of a GStreamer element; they wait at most a few seconds for the stack.
//
// Security: "connected" is reported, and data channels and their messages are passed on, only after
// the peer's DTLS certificate matched the fingerprint the remote offer was authenticated with (given
// with the offer, never read again from it). A mismatch reports "failed" and stops the connection.
//
// A peer that leaves is reported "disconnected" (its data channels end), which webrtcbin itself never
// does: when it closes DTLS or loses the SCTP association (a browser's close(), at once), when its
// RTCP says BYE or times out, or when not one packet came from it for 15 s (a viewer that was killed,
// froze or lost its network, within 16 s). "closed" comes only from close(), exactly once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/rtc/data_channel.h"
#include "agent/rtc/media.h"
#include "agent/rtc/track.h"
#include "agent/rtc/types.h"
#include "common/error.h"

namespace nimbrolan::rtc {

// A gathered local candidate as the stack describes it.
class IceCandidate {
  public:
    IceCandidate(std::uint16_t mline_index, std::string candidate)
        : mline_index_(mline_index), candidate_(std::move(candidate)) {}
    // The JSON form: the candidate text, no media id (the stack bundles everything on index 0).
    Result<IceCandidateInit> to_json() const;

  private:
    std::uint16_t mline_index_;
    std::string candidate_;
};

struct RemoteTrack {
    MediaKind kind = MediaKind::Video;
};

// The nine events a connection reports. Defaults ignore them.
class EventHandler {
  public:
    virtual ~EventHandler() = default;
    virtual void on_negotiation_needed() {}
    virtual void on_ice_candidate(const IceCandidate& /*candidate*/) {}
    // webrtcbin reports no candidate errors; kept for the shape of the interface.
    virtual void on_ice_candidate_error(const std::string& /*description*/) {}
    virtual void on_signaling_state_change(SignalingState /*state*/) {}
    virtual void on_ice_connection_state_change(IceConnectionState /*state*/) {}
    virtual void on_ice_gathering_state_change(IceGatheringState /*state*/) {}
    virtual void on_peer_connection_state_change(PeerConnectionState /*state*/) {}
    virtual void on_data_channel(std::shared_ptr<DataChannel> /*channel*/) {}
    virtual void on_track(const RemoteTrack& /*track*/) {}
};

struct Configuration {
    // STUN: the first stun:/stuns: URL; TURN: every turn:/turns: URL with the record's user name and
    // credential. ICE gathers on every non-loopback IPv4 address, or on 127.0.0.1 when there is none.
    std::vector<IceServer> ice_servers;
    MediaEngine media;
};

class RtpSender {
  public:
    // The codec the answer sends (empty when the video was refused or not answered yet) and the SSRCs.
    Result<RtpParameters> get_parameters() const;

    struct Impl;
    explicit RtpSender(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  private:
    std::shared_ptr<Impl> impl_;
};

// Loads the stack's parts and makes the process's DTLS certificate (a fresh key, once per process),
// which the first connection would otherwise wait for: about 0.2 s, most of it the key. Blocks while it
// works; later calls return at once.
void warm_up();

class PeerConnection {
  public:
    // The handler is kept for the life of the connection; it must not own the connection.
    static Result<std::shared_ptr<PeerConnection>> create(Configuration config,
                                                          std::shared_ptr<EventHandler> handler);
    // Stops the stack without reporting "closed" when close() was never called.
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // One video track per connection; it is bound to the offer's video section when the offer is set.
    Result<std::shared_ptr<RtpSender>> add_track(std::shared_ptr<VideoTrack> track);

    // `fingerprint` ("sha-256 AB:CD:...") is the one the offer was authenticated with: the peer's DTLS
    // certificate must match it, and every fingerprint line of the offer must carry exactly it. The
    // offer text is checked before the stack parses it.
    Status set_remote_description(const SessionDescription& offer, std::string_view fingerprint);
    Result<SessionDescription> create_answer();
    Status set_local_description(const SessionDescription& answer);
    // The local description once set, with every candidate gathered so far.
    std::optional<SessionDescription> current_local_description() const;

    // Checks the candidate and its media index before handing it to the stack.
    Status add_ice_candidate(const IceCandidateInit& candidate);

    // Stops media, ends every data channel's events and reports "closed" once; later calls do nothing.
    Status close();

    struct Impl;

  private:
    explicit PeerConnection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace nimbrolan::rtc
