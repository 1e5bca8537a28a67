// A host for the browser interop test: answers one offer with the adapter, streams the test picture
// once connected, and echoes data-channel messages. One JSON object per line on standard input and
// output; the log goes to standard error.
//
// in:  {"offer": sdp} {"candidate": c, "sdpMid": m, "sdpMLineIndex": i} {"close": true}
// out: {"answer": sdp} {"event": "connected"|"failed"|"closed"|"channel"|"message"|"end", ...}
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "agent/rtc/log_bridge.h"
#include "agent/rtc/peer_connection.h"
#include "common/log.h"
#include "tests/support/h264_pattern.h"
#include "tests/support/webrtc_offerer.h"

namespace {

using namespace nimbrolan;
using namespace std::chrono_literals;
using json = nlohmann::json;

std::mutex g_out_mutex;
void emit(const json& j) {
    std::lock_guard lock(g_out_mutex);
    std::cout << j.dump() << std::endl;
}

struct Handler : rtc::EventHandler {
    std::mutex mutex;
    std::condition_variable changed;
    bool gathered = false;
    bool connected = false;
    bool closed = false;

    void on_ice_gathering_state_change(rtc::IceGatheringState state) override {
        if (state != rtc::IceGatheringState::Complete) return;
        std::lock_guard lock(mutex);
        gathered = true;
        changed.notify_all();
    }
    void on_peer_connection_state_change(rtc::PeerConnectionState state) override {
        const std::string name(rtc::to_string(state));
        if (state == rtc::PeerConnectionState::Connected || state == rtc::PeerConnectionState::Failed ||
            state == rtc::PeerConnectionState::Closed || state == rtc::PeerConnectionState::Disconnected) {
            emit({{"event", name}});
        }
        std::lock_guard lock(mutex);
        connected |= state == rtc::PeerConnectionState::Connected;
        closed |= state == rtc::PeerConnectionState::Closed;
        changed.notify_all();
    }
    void on_data_channel(std::shared_ptr<rtc::DataChannel> channel) override {
        emit({{"event", "channel"}, {"label", channel->label()}});
        std::weak_ptr<rtc::DataChannel> weak = channel;
        channel->on_event([weak](rtc::DataChannelEvent event) {
            if (auto* m = std::get_if<rtc::DataChannelMessage>(&event)) {
                const std::string text(m->data.begin(), m->data.end());
                emit({{"event", "message"}, {"text", text}, {"binary", m->binary}});
                if (auto ch = weak.lock()) (void)ch->send_text("echo:" + text);
            } else {
                emit({{"event", "end"}});
            }
        });
        std::lock_guard lock(mutex);
        channels.push_back(std::move(channel));
    }
    std::vector<std::shared_ptr<rtc::DataChannel>> channels;
};

rtc::Configuration configuration() {
    rtc::Configuration config;
    rtc::RtpCodecParameters codec;
    codec.capability = {
        "video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
    codec.payload_type = 102;
    (void)config.media.register_codec(codec, rtc::MediaKind::Video);
    config.media.register_feedback({"nack", ""}, rtc::MediaKind::Video);
    config.media.register_feedback({"nack", "pli"}, rtc::MediaKind::Video);
    config.media.register_feedback({"transport-cc", ""}, rtc::MediaKind::Video);
    (void)config.media.register_header_extension(std::string(rtc::kTransportCcUri), rtc::MediaKind::Video);
    config.media.register_interceptors({true, true, true, true, true});
    return config;
}

int fail(const std::string& why) {
    emit({{"event", "error"}, {"error", why}});
    return 1;
}

}  // namespace

int main() {
    log::install(log::Filter::from_variable(std::getenv("NIMBROLAN_LOG")), false, stderr);
    rtc::install_log_bridges();

    auto handler = std::make_shared<Handler>();
    auto created = rtc::PeerConnection::create(configuration(), handler);
    if (!created) return fail(created.error().chain());
    auto pc = *created;
    auto track = rtc::VideoTrack::create({"video/H264", 90000, 0, "", {}}, "screen-0", "nimbrolan-screen");
    auto sender = pc->add_track(*track);
    if (!sender) return fail(sender.error().chain());

    std::atomic<bool> stop{false};
    std::thread streamer;
    std::string line;
    while (std::getline(std::cin, line)) {
        const json in = json::parse(line, nullptr, false);
        if (in.is_discarded()) return fail("bad input line");
        if (in.contains("offer")) {
            const std::string offer = in["offer"].get<std::string>();
            if (auto s = pc->set_remote_description({rtc::SdpType::Offer, offer},
                                                  nimbrolan::testing::offer_fingerprint(offer));
                !s) {
                return fail(s.error().chain());
            }
            auto answer = pc->create_answer();
            if (!answer) return fail(answer.error().chain());
            if (auto s = pc->set_local_description(*answer); !s) return fail(s.error().chain());
            {
                std::unique_lock lock(handler->mutex);
                if (!handler->changed.wait_for(lock, 5s, [&] { return handler->gathered; })) {
                    return fail("ICE gathering timed out");
                }
            }
            auto local = pc->current_local_description();
            if (!local) return fail("no local description");
            auto params = (*sender)->get_parameters();
            if (!params || params->codecs.empty()) return fail("sender has no negotiated codec");
            const auto pt = params->codecs[0].payload_type;
            const auto ssrc = params->ssrcs.at(0);
            emit({{"answer", local->sdp}, {"payload_type", pt}});

            streamer = std::thread([&, pt, ssrc] {
                {
                    std::unique_lock lock(handler->mutex);
                    handler->changed.wait(lock,
                                          [&] { return handler->connected || handler->closed || stop; });
                    if (!handler->connected) return;
                }
                nimbrolan::testing::H264PatternEncoder encoder(640, 480, 30);
                auto next = std::chrono::steady_clock::now();
                while (!stop) {
                    (*track)->write_sample(
                        {encoder.next(), 33'333'333ns, std::chrono::steady_clock::now()}, ssrc, pt,
                        [](Status s) {
                            if (!s) emit({{"event", "write-error"}, {"error", s.error().chain()}});
                        });
                    next += 33ms;
                    std::this_thread::sleep_until(next);
                }
            });
        } else if (in.contains("candidate")) {
            rtc::IceCandidateInit c;
            c.candidate = in["candidate"].get<std::string>();
            if (in.contains("sdpMid") && in["sdpMid"].is_string())
                c.sdp_mid = in["sdpMid"].get<std::string>();
            if (in.contains("sdpMLineIndex") && in["sdpMLineIndex"].is_number_unsigned()) {
                c.sdp_mline_index = in["sdpMLineIndex"].get<std::uint16_t>();
            }
            if (auto s = pc->add_ice_candidate(c); !s)
                emit({{"event", "candidate-refused"}, {"error", s.error().chain()}});
        } else if (in.contains("close")) {
            break;
        }
    }
    stop = true;
    {
        std::lock_guard lock(handler->mutex);
        handler->changed.notify_all();
    }
    if (streamer.joinable()) streamer.join();
    (void)pc->close();
    std::unique_lock lock(handler->mutex);
    handler->changed.wait_for(lock, 5s, [&] { return handler->closed; });
    return handler->closed ? 0 : 1;
}
