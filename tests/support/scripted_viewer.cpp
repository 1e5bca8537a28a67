/*
 * Drives one viewer connection against the test signalling server and speaks the viewer half of
 * the key exchange. Every incoming text becomes JSON, with {"type":"(nothing)"} when no text came
 * and {"type":"(malformed)"} for text that does not parse, so callers compare types instead of
 * handling exceptions. A handshake runs in two calls that share state: start() keeps the auth
 * library's pending start in pending_ and the host's answer in pending_reply_, and confirm()
 * consumes both. keys_ holds the keys of the last confirmed handshake, and send_offer signs with
 * them when present.
 */
#include "tests/support/scripted_viewer.h"

#include "auth/base64.h"
#include "auth/sdp.h"
#include "tests/support/timeline.h"

namespace nimbrolan::testing {

using nlohmann::json;

ScriptedViewer::ScriptedViewer(std::uint16_t port, std::string device_id)
    : device_id_(std::move(device_id)), client_(port, "/view?device=" + device_id_) {}

json ScriptedViewer::next(std::chrono::milliseconds timeout) {
    auto text = client_.next(timeout);
    if (!text) return json{{"type", "(nothing)"}};
    // Parsed without exceptions: bad text yields a discarded value, answered as "(malformed)" with
    // the raw text kept for the test to inspect.
    auto message = json::parse(*text, nullptr, false);
    if (message.is_discarded()) return json{{"type", "(malformed)"}, {"text", *text}};
    return message;
}

json ScriptedViewer::next_of(const std::string& kind, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The time left is recomputed on each pass, so skipped messages use up one overall budget
        // rather than restarting it: with 10 s given and a skipped message after 3 s, the next
        // wait gets about 7 s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return json{{"type", "(nothing)"}};
        json message = next(left);
        // Messages of other kinds, "(malformed)" ones included, are skipped; only silence until
        // the deadline ends the wait without a match.
        if (message["type"] == "(nothing)") return message;
        if (frame_kind(message.dump()) == kind) return message;
    }
}

void ScriptedViewer::send_signal(const json& signal) {
    client_.send(json{{"type", "signal"}, {"signal", signal}}.dump());
}

void ScriptedViewer::send_signal_text(const std::string& signal) {
    // The signal text goes in unparsed, so a test can send duplicate keys or invalid JSON that a
    // JSON library would never produce.
    client_.send(R"({"type":"signal","signal":)" + signal + "}");
}

json ScriptedViewer::start(const std::string& password) {
    // Keys of an earlier handshake are dropped first, so a handshake that fails leaves send_offer
    // with no keys to sign with.
    keys_.reset();
    pending_ = auth::start_handshake(device_id_, password);
    send_signal({{"type", "pake_start"}, {"message", auth::base64_encode(pending_->message)}});
    // Frames other than the reply, such as peer_joined, are skipped; there is no overall deadline,
    // only the default wait of each next() call.
    for (;;) {
        json reply = next();
        const std::string kind = frame_kind(reply.dump());
        if (kind == "signal/pake_reply" || kind == "signal/rejected" || reply["type"] == "(nothing)") {
            pending_reply_ = reply;
            return reply;
        }
    }
}

bool ScriptedViewer::confirm() {
    std::optional<auth::ViewerFinish> finished;
    // Only a pake_reply can be finished; after rejected, "(nothing)" or with no start() before,
    // finished stays empty and the unverifiable proof goes out.
    if (pending_ && frame_kind(pending_reply_.dump()) == "signal/pake_reply") {
        // The pending state is moved into the library, and pending_ is cleared right after, so one
        // start() serves exactly one confirm().
        auto result = auth::finish_handshake(std::move(pending_->state), pending_->message,
                                             pending_reply_["signal"]["message"].get<std::string>(),
                                             pending_reply_["signal"]["proof"].get<std::string>());
        if (result) finished = std::move(*result);
    }
    pending_.reset();
    if (finished) {
        keys_ = finished->keys;
        send_signal({{"type", "pake_confirm"}, {"proof", finished->viewer_proof}});
        return true;
    }
    // As a careless or hostile viewer would: a proof that cannot verify.
    send_signal({{"type", "pake_confirm"}, {"proof", std::string(43, 'A') + "="}});
    return false;
}

ScriptedViewer::Outcome ScriptedViewer::authenticate(const std::string& password) {
    json reply = start(password);
    if (reply["type"] == "(nothing)") return {"(nothing)", std::nullopt};
    // A rejection at the start returns the host's reason at once, and no pake_confirm is sent.
    if (reply["signal"]["type"] == "rejected")
        return {reply["signal"]["reason"].get<std::string>(), std::nullopt};
    if (confirm()) return {"confirmed", keys_};
    // Our unverifiable proof has gone out, so the host's rejected verdict is awaited and its
    // reason returned.
    json verdict = next_of("signal/rejected");
    if (verdict["type"] == "(nothing)") return {"(nothing)", std::nullopt};
    return {verdict["signal"]["reason"].get<std::string>(), std::nullopt};
}

void ScriptedViewer::send_offer(const std::string& sdp) {
    // 43 'A's and '=' make 44 base64 characters, the length of 32 encoded bytes: a tag of the
    // right shape, used when there are no keys or signing fails.
    std::string tag = std::string(43, 'A') + "=";
    if (keys_) {
        auto signed_tag = auth::sign_offer(*keys_, sdp);
        if (signed_tag) tag = *signed_tag;
    }
    send_offer(sdp, tag);
}

void ScriptedViewer::send_offer(const std::string& sdp, const std::string& tag) {
    send_signal({{"type", "offer"}, {"sdp", sdp}, {"auth", tag}});
}

std::string sdp_with_fingerprint(const std::string& fingerprint) {
    // Lines end in CRLF as SDP requires; the fingerprint goes in an a=fingerprint line ahead of a
    // single video media line.
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=fingerprint:" + fingerprint +
           "\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n";
}

}  // namespace nimbrolan::testing
