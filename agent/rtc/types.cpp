/*
 * Turns each connection-state enum of the WebRTC adapter into a fixed lowercase name for logging
 * and display. Every function follows the same pattern: one case per enumerator, with the unset
 * value and anything unrecognised falling through to "Unspecified".
 */
#include "agent/rtc/types.h"

namespace nimbrolan::rtc {

// The returned views point at string literals, so they stay valid for the whole program and
// callers may keep them. Because the switch has no default, a compiler can warn when a new
// enumerator is added but not handled here.
std::string_view to_string(PeerConnectionState state) {
    switch (state) {
        case PeerConnectionState::New:
            return "new";
        case PeerConnectionState::Connecting:
            return "connecting";
        case PeerConnectionState::Connected:
            return "connected";
        case PeerConnectionState::Disconnected:
            return "disconnected";
        case PeerConnectionState::Failed:
            return "failed";
        case PeerConnectionState::Closed:
            return "closed";
        case PeerConnectionState::Unspecified:
            // Unspecified breaks out instead of returning, so it shares the final return with any
            // value outside the enumerators (for example one made with a cast).
            break;
    }
    // Unlike the real states, this name is capitalised, as the header documents; text that
    // compares against it must match the case.
    return "Unspecified";
}

std::string_view to_string(IceConnectionState state) {
    switch (state) {
        case IceConnectionState::New:
            return "new";
        case IceConnectionState::Checking:
            return "checking";
        case IceConnectionState::Connected:
            return "connected";
        case IceConnectionState::Completed:
            return "completed";
        case IceConnectionState::Disconnected:
            return "disconnected";
        case IceConnectionState::Failed:
            return "failed";
        case IceConnectionState::Closed:
            return "closed";
        case IceConnectionState::Unspecified:
            break;
    }
    return "Unspecified";
}

// Gathering has only three real states, with the same fallback as the others.
std::string_view to_string(IceGatheringState state) {
    switch (state) {
        case IceGatheringState::New:
            return "new";
        case IceGatheringState::Gathering:
            return "gathering";
        case IceGatheringState::Complete:
            return "complete";
        case IceGatheringState::Unspecified:
            break;
    }
    return "Unspecified";
}

// Multi-word states are hyphenated, for example HaveLocalOffer becomes "have-local-offer".
std::string_view to_string(SignalingState state) {
    switch (state) {
        case SignalingState::Stable:
            return "stable";
        case SignalingState::HaveLocalOffer:
            return "have-local-offer";
        case SignalingState::HaveRemoteOffer:
            return "have-remote-offer";
        case SignalingState::HaveLocalPranswer:
            return "have-local-pranswer";
        case SignalingState::HaveRemotePranswer:
            return "have-remote-pranswer";
        case SignalingState::Closed:
            return "closed";
        case SignalingState::Unspecified:
            break;
    }
    return "Unspecified";
}

}  // namespace nimbrolan::rtc
