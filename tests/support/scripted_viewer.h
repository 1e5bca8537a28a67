// The viewer side of the signalling protocol, scripted for tests: connects to the test server's viewer
// endpoint and runs the key exchange and the offer with the viewer functions of the auth library.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/pake.h"
#include "tests/support/ws_test_client.h"

namespace nimbrolan::testing {

class ScriptedViewer {
  public:
    // Connects to /view?device=ID on 127.0.0.1:port.
    ScriptedViewer(std::uint16_t port, std::string device_id);

    // The next server message; {"type":"(nothing)"} when none comes in time.
    nlohmann::json next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Skips messages until one of this type (for signals: "signal/<kind>") comes; {"type":"(nothing)"} if
    // none.
    nlohmann::json next_of(const std::string& kind,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void send_signal(const nlohmann::json& signal);
    // A signal written by hand, sent as {"type":"signal","signal":<text>}.
    void send_signal_text(const std::string& signal);

    struct Outcome {
        // "confirmed": the device's proof verified and ours was sent; the host's verdict is not awaited.
        // "wrong_password": the device's proof did not verify for our password; a wrong proof was sent
        // and the host answered rejected wrong_password. Otherwise the rejected reason the host sent at
        // the start ("too_many_attempts", "protocol"), or "(nothing)".
        std::string result;
        std::optional<auth::PurposeKeys> keys;
    };
    // Runs one handshake with this password.
    Outcome authenticate(const std::string& password);

    // The two halves of a handshake, for tests that put other messages between them.
    // Sends pake_start and answers the host's reply (pake_reply or rejected).
    nlohmann::json start(const std::string& password);
    // Finishes the handshake begun by start() and sends pake_confirm: our real proof when the device's
    // proof verified (answers true), else a proof that cannot verify (answers false).
    bool confirm();

    // Sends an offer tagged with the keys of the last confirmed handshake.
    void send_offer(const std::string& sdp);
    // Sends an offer with any tag.
    void send_offer(const std::string& sdp, const std::string& tag);

    // The keys of the last confirmed handshake.
    const std::optional<auth::PurposeKeys>& keys() const { return keys_; }

    void close() { client_.close(); }
    bool ended() const { return client_.ended(); }
    const std::string& device_id() const { return device_id_; }

  private:
    std::string device_id_;
    WsTestClient client_;
    std::optional<auth::PurposeKeys> keys_;
    std::optional<auth::ViewerStart> pending_;
    nlohmann::json pending_reply_;
};

// A minimal SDP whose DTLS fingerprint line carries `fingerprint` ("sha-256 AB:CD:...").
std::string sdp_with_fingerprint(const std::string& fingerprint);

}  // namespace nimbrolan::testing
