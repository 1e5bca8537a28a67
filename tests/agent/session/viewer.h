// A viewer for end-to-end checks: the signalling and the proofs through the scripted viewer, the
// WebRTC side through the scripted webrtcbin offerer (a browser-like offer).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/pake.h"
#include "auth/sdp.h"
#include "tests/agent/session/host_harness.h"
#include "tests/support/scripted_viewer.h"
#include "tests/support/webrtc_offerer.h"

namespace nimbrolan::testing {

// Pairs a ScriptedViewer for the signalling with a WebrtcOfferer for the media side. The public
// flags and counters are set only by handle(), so a test can read them after connect() or
// pump_until() to see what the host sent.
class E2eViewer {
  public:
    // Reads exactly one message with next()'s default wait. joined is true only if that message is
    // peer_joined, and connect() refuses to go on without it.
    explicit E2eViewer(HostUnderTest& host, WebrtcOfferer::Options options = {})
        : signalling(host.server().port(), host.device_id()), rtc(options) {
        joined = signalling.next()["type"] == "peer_joined";
    }

    // Authenticates with the host's current password and sends the offer; true once the answer is set.
    bool connect(HostUnderTest& host) {
        // Short-circuits: no authentication is attempted when the join was never seen. Any result
        // other than "confirmed" stops before an offer is made.
        if (!joined || signalling.authenticate(host.password()).result != "confirmed") return false;
        signalling.send_offer(rtc.create_offer());
        return wait_for_answer();
    }

    // Polls in 100 ms slices until the deadline. Every message goes through handle(), so
    // candidates or a peer_left that arrive before the answer are still recorded. A hangup or
    // rejection ends the wait early with false.
    bool wait_for_answer(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto message = signalling.next(std::chrono::milliseconds(100));
            if (handle(message) && answered) return true;
            if (hangup || rejected) return false;
        }
        return false;
    }

    // Trickles candidates both ways until `done` holds for the WebRTC side, or the time runs out.
    bool pump_until(const std::function<bool(const WebrtcOfferer::Snapshot&)>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Each round sends all local candidates gathered since the last round, drains every
        // pending signalling message, then tests done. The deadline is checked after done, so done
        // is evaluated at least once even with a zero timeout.
        for (;;) {
            for (const auto& [mline, candidate] : rtc.take_local_candidates()) {
                signalling.send_signal(
                    {{"type", "ice_candidate"}, {"candidate", candidate}, {"sdp_mline_index", mline}});
            }
            for (;;) {
                auto message = signalling.next(std::chrono::milliseconds(10));
                // next() reports an empty queue as a message of type "(nothing)", which ends the
                // drain for this round.
                if (message["type"] == "(nothing)") break;
                handle(message);
            }
            if (done(rtc.snapshot())) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
        }
    }

    ScriptedViewer signalling;
    WebrtcOfferer rtc;
    bool joined = false;
    bool answered = false;
    std::optional<std::string> hangup;
    std::optional<std::string> rejected;
    bool peer_left = false;
    // Counts every ice_candidate signal handled, including ones with no sdp_mline_index.
    int host_candidates = 0;

  private:
    // True when the message was understood.
    bool handle(const nlohmann::json& message) {
        // Only peer_left and "signal" messages are understood. For a signal, the inner type picks
        // the branch, and an unknown inner type returns false without touching any state.
        if (message["type"] == "peer_left") {
            peer_left = true;
            return true;
        }
        if (message["type"] != "signal") return false;
        const auto& signal = message["signal"];
        const std::string type = signal.value("type", "");
        if (type == "answer") {
            rtc.set_answer(signal["sdp"].get<std::string>());
            answered = true;
        } else if (type == "ice_candidate") {
            ++host_candidates;
            const unsigned mline = signal.contains("sdp_mline_index") && signal["sdp_mline_index"].is_number()
                                       ? signal["sdp_mline_index"].get<unsigned>()
                                       : 0;
            rtc.add_remote_candidate(mline, signal["candidate"].get<std::string>());
        } else if (type == "hangup") {
            // Set even when no string reason is given, as an empty string, so has_value() alone
            // shows that a hangup arrived.
            hangup = signal.contains("reason") && signal["reason"].is_string() ? signal["reason"].get<std::string>()
                                                                                : std::string();
        } else if (type == "rejected") {
            // Like hangup: an empty reason still marks the offer as rejected.
            rejected = signal.value("reason", "");
        } else {
            return false;
        }
        return true;
    }
};

}  // namespace nimbrolan::testing
