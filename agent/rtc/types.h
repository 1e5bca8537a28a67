// Plain values of the WebRTC adapter: ICE servers, states, candidates, descriptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrolan::rtc {

// One ICE server record as the signalling server hands it out.
struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
};

enum class PeerConnectionState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceConnectionState {
    Unspecified,
    New,
    Checking,
    Connected,
    Completed,
    Disconnected,
    Failed,
    Closed
};
enum class IceGatheringState { Unspecified, New, Gathering, Complete };
enum class SignalingState {
    Unspecified,
    Stable,
    HaveLocalOffer,
    HaveRemoteOffer,
    HaveLocalPranswer,
    HaveRemotePranswer,
    Closed
};

// "new", "connecting", "connected", "disconnected", "failed", "closed"; the unset value is "Unspecified".
std::string_view to_string(PeerConnectionState state);
std::string_view to_string(IceConnectionState state);
std::string_view to_string(IceGatheringState state);
std::string_view to_string(SignalingState state);

// A candidate in its JSON form (RTCIceCandidateInit).
struct IceCandidateInit {
    std::string candidate;  // "candidate:..."
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    std::optional<std::string> username_fragment;

    friend bool operator==(const IceCandidateInit&, const IceCandidateInit&) = default;
};

enum class SdpType { Offer, Answer };

struct SessionDescription {
    SdpType type = SdpType::Offer;
    std::string sdp;
};

}  // namespace nimbrolan::rtc
