// nimbrolan-test-wire-host PASSWORD: the signalling test server on a free port of 127.0.0.1 with a scripted
// device behind it, for tests of a real viewer against the rude sides of a host and of the server.
//
// The device registers with the server under one key (so always under the same ID) and answers every
// handshake with PASSWORD through the device functions of the auth library; it checks the viewer's proof
// and the tag of each offer, but never answers an offer by itself. What it does beyond that comes as one
// JSON command per line on standard input; what happens goes to standard output as one JSON line each.
//
// Commands ({"cmd": ...}):
//   register                  connect and register the device (again); prints online {device}
//   drop                      close the device's connection; prints dropped once the server saw it end
//   signal {signal}           the device sends this signal
//   silent                    leave the next pake_start unanswered
//   answer_foreign            answer the last offer with a well-formed SDP tagged under keys of another
//                             handshake; prints answered {control}, control telling that the same SDP
//                             with the session's own tag verifies
//   to_viewer {text}          the server sends this raw frame to the device's viewer; prints sent {ok}
//   to_viewer_long {before, fill, count, after}
//                             the same with the frame before + fill repeated count times + after, for
//                             frames too large to pass through a command line
//   device_script {device_id?, refuse?}
//                             device connections from now on are welcomed with this device ID (any text),
//                             or refused with a message of refuse.fill repeated refuse.count times
//   occupy / release          a second viewer takes the device / leaves it; prints occupied / released
//   frames                    prints frames {list}: every frame the server read from viewer
//                             connections, in order, as {kind, text}
// Events: listening {url}, online, dropped, peer_joined, peer_left, pake_start, confirmed {ok},
// offer {verified}, answered, silent, sent, scripted, occupied, released, frames, error {text}.
#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/base64.h"
#include "auth/crypto.h"
#include "auth/pake.h"
#include "auth/sdp.h"
#include "tests/support/signaling_test_server.h"
#include "tests/support/ws_test_client.h"

namespace {

using namespace nimbrolan;
using namespace nimbrolan::testing;
using nlohmann::json;
using namespace std::chrono_literals;

void emit(json event) {
    std::cout << event.dump() << std::endl;
}

std::string b64(const unsigned char* bytes, std::size_t size) {
    return auth::base64_encode(std::span<const std::uint8_t>(bytes, size));
}

std::string repeated(const std::string& fill, std::size_t count) {
    std::string out;
    out.reserve(fill.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += fill;
    return out;
}

// An answer SDP that passes every reader's fingerprint check.
const std::string kAnswerSdp =
    "v=0\r\no=- 7 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=fingerprint:sha-256 "
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99\r\n"
    "a=setup:active\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\n";

class WireHost {
  public:
    explicit WireHost(std::string password) : password_(std::move(password)) {
        crypto_sign_keypair(public_key_, secret_key_);
    }

    SignalingTestServer& server() { return server_; }

    void command(const json& c) {
        const std::string cmd = c.value("cmd", "");
        if (cmd == "register") {
            register_device();
        } else if (cmd == "drop") {
            if (device_) device_->close();
            device_.reset();
            keys_.reset();
            awaiting_.reset();
            emit({{"event", "dropped"}, {"gone", server_.wait_device_gone(device_id_)}});
        } else if (cmd == "signal") {
            send_signal(c.at("signal"));
        } else if (cmd == "silent") {
            silent_ = true;
            emit({{"event", "silent"}});
        } else if (cmd == "answer_foreign") {
            answer_foreign();
        } else if (cmd == "to_viewer") {
            emit({{"event", "sent"}, {"ok", server_.to_viewer(device_id_, ServerAction::frame(c.at("text").get<std::string>()))}});
        } else if (cmd == "to_viewer_long") {
            std::string text = c.value("before", "");
            text += repeated(c.value("fill", ""), c.value("count", std::size_t{0}));
            text += c.value("after", "");
            emit({{"event", "sent"}, {"ok", server_.to_viewer(device_id_, ServerAction::frame(std::move(text)))}});
        } else if (cmd == "device_script") {
            DeviceScript script;
            if (c.contains("device_id")) script.device_id = c["device_id"].get<std::string>();
            if (c.contains("refuse")) {
                script.reply = DeviceScript::Reply::Refuse;
                script.refuse_message = repeated(c["refuse"].value("fill", ""), c["refuse"].value("count", std::size_t{0}));
            }
            server_.set_device_script(std::move(script));
            emit({{"event", "scripted"}});
        } else if (cmd == "occupy") {
            occupant_ = std::make_unique<WsTestClient>(server_.port(), "/view?device=" + device_id_);
            const auto first = occupant_->next(5s);
            emit({{"event", "occupied"}, {"first", first.value_or("(nothing)")}});
        } else if (cmd == "release") {
            if (occupant_) occupant_->close();
            occupant_.reset();
            emit({{"event", "released"}});
        } else if (cmd == "frames") {
            json list = json::array();
            for (const auto& entry : server_.timeline().entries()) {
                if (entry.channel == "from_viewer") list.push_back({{"kind", entry.kind}, {"text", entry.text}});
            }
            emit({{"event", "frames"}, {"list", list}});
        } else {
            emit({{"event", "error"}, {"text", "unknown command " + cmd}});
        }
    }

    // Handles what the server sent the device since the last call.
    void pump() {
        while (device_) {
            auto text = device_->next(0ms);
            if (!text) return;
            on_device_frame(json::parse(*text, nullptr, false));
        }
    }

  private:
    void register_device() {
        device_ = std::make_unique<WsTestClient>(server_.port(), "/device");
        const json challenge = json::parse(device_->next(5s).value_or("{}"), nullptr, false);
        auto nonce = auth::base64_decode(challenge.value("nonce", ""));
        if (!nonce) {
            emit({{"event", "error"}, {"text", "no challenge"}});
            return;
        }
        std::string message = kTestDeviceAuthLabel;
        message.append(reinterpret_cast<const char*>(nonce->data()), nonce->size());
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), secret_key_);
        device_->send(json{{"type", "hello"},
                           {"public_key", b64(public_key_, sizeof public_key_)},
                           {"signature", b64(signature, sizeof signature)},
                           {"name", "wire-host"},
                           {"platform", "linux"}}
                          .dump());
        const json welcome = json::parse(device_->next(5s).value_or("{}"), nullptr, false);
        device_id_ = welcome.value("device_id", "");
        emit({{"event", "online"}, {"device", device_id_}});
    }

    void send_signal(const json& signal) {
        if (device_) device_->send(json{{"type", "signal"}, {"signal", signal}}.dump());
    }

    void on_device_frame(const json& message) {
        if (!message.is_object()) return;
        const std::string type = message.value("type", "");
        if (type == "peer_joined" || type == "peer_left") {
            keys_.reset();
            awaiting_.reset();
            emit({{"event", type}});
            return;
        }
        if (type != "signal" || !message.contains("signal")) return;
        const json& signal = message["signal"];
        const std::string kind = signal.value("type", "");
        if (kind == "pake_start") {
            keys_.reset();
            if (silent_) {
                silent_ = false;
                emit({{"event", "pake_start"}, {"ok", true}, {"answered", false}});
                return;
            }
            auto reply = auth::reply_to_handshake(device_id_, password_, signal.value("message", ""));
            emit({{"event", "pake_start"}, {"ok", static_cast<bool>(reply)}});
            if (!reply) return;
            awaiting_ = reply->awaiting;
            send_signal({{"type", "pake_reply"}, {"message", reply->message}, {"proof", reply->device_proof}});
        } else if (kind == "pake_confirm") {
            bool ok = false;
            if (awaiting_) {
                auto keys = auth::confirm_proof(*awaiting_, signal.value("proof", ""));
                awaiting_.reset();
                if (keys) {
                    keys_ = *keys;
                    ok = true;
                }
            }
            emit({{"event", "confirmed"}, {"ok", ok}});
        } else if (kind == "offer") {
            const bool verified =
                keys_ && static_cast<bool>(auth::verify_offer(*keys_, signal.value("sdp", ""), signal.value("auth", "")));
            emit({{"event", "offer"}, {"verified", verified}});
        }
    }

    void answer_foreign() {
        bool control = false;
        if (keys_) {
            auto own = auth::sign_answer(*keys_, kAnswerSdp);
            control = own && static_cast<bool>(auth::verify_answer(*keys_, kAnswerSdp, *own));
        }
        auth::PurposeKeys other;
        randombytes_buf(other.answer.data(), other.answer.size());
        auto tag = auth::sign_answer(other, kAnswerSdp);
        send_signal({{"type", "answer"}, {"sdp", kAnswerSdp}, {"auth", tag ? *tag : std::string()}});
        emit({{"event", "answered"}, {"control", control}});
    }

    std::string password_;
    SignalingTestServer server_;
    unsigned char public_key_[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key_[crypto_sign_SECRETKEYBYTES];
    std::unique_ptr<WsTestClient> device_;
    std::unique_ptr<WsTestClient> occupant_;
    std::string device_id_;
    std::optional<auth::AwaitingConfirm> awaiting_;
    std::optional<auth::PurposeKeys> keys_;
    bool silent_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PASSWORD\n", argv[0]);
        return 2;
    }
    if (sodium_init() < 0) return 1;
    WireHost host(argv[1]);
    emit({{"event", "listening"}, {"url", host.server().url()}});
    std::string pending;
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, 20) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) return 0;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const json c = json::parse(pending.substr(0, end), nullptr, false);
                pending.erase(0, end + 1);
                if (!c.is_object()) continue;
                try {
                    host.command(c);
                } catch (const std::exception& e) {
                    emit({{"event", "error"}, {"text", e.what()}});
                }
            }
        }
        try {
            host.pump();
        } catch (const std::exception& e) {
            emit({{"event", "error"}, {"text", e.what()}});
        }
    }
}
