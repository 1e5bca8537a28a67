// The adapter against a scripted webrtcbin viewer, over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "agent/rtc/peer_connection.h"
#include "tests/agent/log_capture.h"
#include "tests/support/h264_pattern.h"
#include "tests/support/webrtc_offerer.h"

namespace nimbrolan::rtc {
namespace {

using namespace std::chrono_literals;
using testing::WebrtcOfferer;

// Default bound for every wait on the recorder, the viewer and the candidate exchange.
constexpr auto kWait = 20s;

// Records everything the connection reports, in order, with the thread it came on.
class Recorder : public EventHandler {
  public:
    // One entry per data channel the connection announces; `messages` holds each message's bytes
    // as text in arrival order, and `ends` counts every non-message event, which the tests expect
    // to be exactly one.
    struct Channel {
        std::shared_ptr<DataChannel> channel;
        std::vector<std::string> messages;
        int ends = 0;
    };

    // The candidate is turned to JSON before taking the lock; one that fails to convert is dropped
    // silently.
    void on_ice_candidate(const IceCandidate& candidate) override {
        auto json = candidate.to_json();
        update([&] {
            if (json.ok()) candidates.push_back(*json);
        });
    }
    void on_ice_gathering_state_change(IceGatheringState state) override {
        // Or-assigned so that once Complete has been seen it stays true, whatever state comes
        // later.
        update([&] { gathering_complete |= state == IceGatheringState::Complete; });
    }
    void on_peer_connection_state_change(PeerConnectionState state) override {
        update([&] {
            states.push_back(state);
            // The thread id is kept so a test can check that every state change came on one
            // thread, and not on the test's own.
            threads.insert(std::this_thread::get_id());
        });
    }
    void on_data_channel(std::shared_ptr<DataChannel> channel) override {
        // The index is taken under the lock before the channel's handler is installed, so each
        // handler updates its own entry; entries are reached by index because the vector may
        // reallocate as channels are added.
        std::size_t index = 0;
        update([&] {
            index = channels.size();
            channels.push_back({channel, {}, 0});
        });
        // The handler holds a raw `this`, so the Recorder must outlive the channel's events; the
        // connection keeps it alive through its shared_ptr.
        channel->on_event([this, index](DataChannelEvent event) {
            update([&] {
                if (auto* m = std::get_if<DataChannelMessage>(&event)) {
                    channels[index].messages.emplace_back(m->data.begin(), m->data.end());
                } else {
                    ++channels[index].ends;
                }
            });
        });
    }

    // The predicate runs under the mutex, so it may read the public fields directly; returns false
    // if it still fails when `timeout` runs out.
    bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, ready);
    }
    template <class F>
    auto read(F&& f) {
        std::lock_guard lock(mutex);
        return f();
    }
    bool has_state(PeerConnectionState s) const {
        return std::find(states.begin(), states.end(), s) != states.end();
    }

    // Every public field below is written on the connection's event thread and guarded by this
    // mutex; the test thread reaches them only through read or wait_for.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<IceCandidateInit> candidates;
    bool gathering_complete = false;
    std::vector<PeerConnectionState> states;
    std::set<std::thread::id> threads;
    std::vector<Channel> channels;

  private:
    template <class F>
    void update(F&& f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        changed.notify_all();
    }
};

// The host's codec table: H.264 profile 42e01f, packetization mode 1, under payload type 102, with
// nack, pli and transport-cc feedback and the transport-cc header extension. Negotiation takes the
// offer's payload type, so 102 is not what the sender ends up using.
Configuration host_configuration() {
    Configuration config;
    RtpCodecParameters codec;
    codec.capability = {
        "video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
    codec.payload_type = 102;
    EXPECT_TRUE(config.media.register_codec(codec, MediaKind::Video).ok());
    config.media.register_feedback({"nack", ""}, MediaKind::Video);
    config.media.register_feedback({"nack", "pli"}, MediaKind::Video);
    config.media.register_feedback({"transport-cc", ""}, MediaKind::Video);
    EXPECT_TRUE(config.media.register_header_extension(std::string(kTransportCcUri), MediaKind::Video).ok());
    config.media.register_interceptors({true, true, true, true, true});
    return config;
}

struct Host {
    std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<VideoTrack> track;
    std::shared_ptr<RtpSender> sender;

    Host() {
        auto created = PeerConnection::create(host_configuration(), events);
        EXPECT_TRUE(created.ok()) << created.error().chain();
        pc = *created;
        // The track's codec gives only the packetization mode; its payload type and SSRC come from
        // negotiation.
        auto t = VideoTrack::create({"video/H264", 90000, 0, "packetization-mode=1", {}}, "screen-0",
                                    "nimbrolan-screen");
        EXPECT_TRUE(t.ok());
        track = *t;
        auto s = pc->add_track(track);
        EXPECT_TRUE(s.ok());
        sender = *s;
    }

    // Offer in, answer out; without trickle the answer waits for gathering and carries the candidates.
    std::string answer(const std::string& offer, bool trickle) {
        // The fingerprint taken from the offer itself is passed as the authenticated one, so a
        // good offer always matches.
        auto status = pc->set_remote_description({SdpType::Offer, offer}, testing::offer_fingerprint(offer));
        EXPECT_TRUE(status.ok()) << status.error().chain();
        auto answer = pc->create_answer();
        EXPECT_TRUE(answer.ok()) << answer.error().chain();
        status = pc->set_local_description(*answer);
        EXPECT_TRUE(status.ok()) << status.error().chain();
        // With trickle the answer from create_answer is returned at once and its candidates follow
        // through on_ice_candidate.
        if (trickle) return answer->sdp;
        // Without trickle, waits for gathering to finish and returns the current local
        // description, which by then lists the gathered candidates.
        EXPECT_TRUE(events->wait_for([&] { return events->gathering_complete; }));
        auto local = pc->current_local_description();
        EXPECT_TRUE(local);
        return local ? local->sdp : "";
    }
};

// Feeds candidates both ways until `done` holds.
bool exchange_until(Host& host, WebrtcOfferer& viewer, const std::function<bool()>& done) {
    // How many of the host's candidates have gone to the viewer already, so each is forwarded
    // exactly once even though the recorder's list is copied whole each round.
    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& [mline, candidate] : viewer.take_local_candidates()) {
            // The viewer's candidates are identified by m-line index only, with no mid.
            IceCandidateInit init{candidate, std::nullopt, static_cast<std::uint16_t>(mline), std::nullopt};
            EXPECT_TRUE(host.pc->add_ice_candidate(init).ok());
        }
        // Copied under the lock, so the event thread may append while the copy is being forwarded.
        const auto mine = host.events->read([&] { return host.events->candidates; });
        for (; sent < mine.size(); ++sent)
            viewer.add_remote_candidate(*mine[sent].sdp_mline_index, mine[sent].candidate);
        // Polls every 20 ms until `done` holds or kWait has passed.
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Blocks until the track's completion callback delivers the write's Status; the promise lives on
// this stack frame, and get() keeps the frame alive until the callback has run.
Status write(Host& host, std::vector<std::uint8_t> unit, std::uint32_t ssrc, std::uint8_t pt) {
    std::promise<Status> result;
    host.track->write_sample({std::move(unit), 33ms, std::chrono::steady_clock::now()}, ssrc, pt,
                             [&](Status s) { result.set_value(std::move(s)); });
    return result.get_future().get();
}

// A per-channel tolerance for lossy coding: (250, 10, 10) is close to (255, 0, 0), while any
// channel 48 or more away is not.
bool close_to(const testing::Rgb& a, const testing::Rgb& b) {
    return std::abs(a.r - b.r) < 48 && std::abs(a.g - b.g) < 48 && std::abs(a.b - b.b) < 48;
}

TEST(Connection, BrowserLikeViewerReceivesH264AndTalksOverTheControlChannel) {
    Host host;
    WebrtcOfferer viewer;
    const std::string offer = viewer.create_offer();
    // The offer is as a browser makes it: several video formats with RTX, and a data channel.
    for (const char* part : {"VP8/90000", "packetization-mode=0", "packetization-mode=1", "rtx/90000",
                             "apt=", "transport-wide-cc", "sdes:mid", "webrtc-datachannel"}) {
        EXPECT_NE(offer.find(part), std::string::npos) << part;
    }
    const std::string answer = host.answer(offer, /*trickle=*/true);
    viewer.set_answer(answer);

    // The sender's parameters after negotiation: one codec and one SSRC.
    auto params = host.sender->get_parameters();
    ASSERT_TRUE(params.ok());
    ASSERT_EQ(params->codecs.size(), 1u);
    EXPECT_EQ(params->codecs[0].payload_type, 106);  // the offer's 42e01f mode-1 type, not 102
    ASSERT_EQ(params->ssrcs.size(), 1u);
    const auto ssrc = params->ssrcs[0];
    const auto pt = params->codecs[0].payload_type;
    // The answer names the SSRC with the stream id the track was created with.
    EXPECT_NE(answer.find("a=ssrc:" + std::to_string(ssrc) + " msid:nimbrolan-screen"), std::string::npos)
        << answer;
    EXPECT_NE(answer.find("a=sendonly"), std::string::npos);
    EXPECT_NE(answer.find("a=rtcp-fb:106 nack pli"), std::string::npos);
    EXPECT_NE(answer.find("transport-wide-cc"), std::string::npos);

    // Connected is reached only once candidates have crossed both ways.
    ASSERT_TRUE(exchange_until(host, viewer, [&] {
        return host.events->read([&] { return host.events->has_state(PeerConnectionState::Connected); });
    })) << "never connected";

    testing::H264PatternEncoder encoder(320, 240, 30);
    bool decoded = false;
    // At most 150 frames: each write is followed by a 33 ms wait for the viewer to have decoded at
    // least 3 frames whose four quadrants are close to the pattern's colours, and the loop stops
    // as soon as that holds.
    for (int i = 0; i < 150 && !decoded; ++i) {
        ASSERT_TRUE(write(host, encoder.next(), ssrc, pt).ok());
        decoded = viewer.wait_for(
            [](const auto& s) {
                if (s.decoded_frames < 3 || !s.quadrant_pixels) return false;
                for (std::size_t q = 0; q < 4; ++q) {
                    if (!close_to((*s.quadrant_pixels)[q], testing::kPatternColours[q])) return false;
                }
                return true;
            },
            33ms);
    }
    const auto seen = viewer.snapshot();
    EXPECT_TRUE(decoded) << "decoded " << seen.decoded_frames << " frames";
    EXPECT_EQ(seen.width, 320);
    EXPECT_EQ(seen.height, 240);

    // Wrong SSRC or payload type are errors, not silent drops.
    EXPECT_FALSE(write(host, encoder.next(), ssrc + 1, pt).ok());
    // 102 is the host's registered type, but not the negotiated one.
    EXPECT_FALSE(write(host, encoder.next(), ssrc, 102).ok());

    // Data channel both ways.
    ASSERT_TRUE(viewer.wait_for([](const auto& s) { return s.channel_open; }, kWait));
    ASSERT_TRUE(viewer.send_text(R"({"type":"mouse_move","x":1,"y":2})"));
    ASSERT_TRUE(host.events->wait_for(
        [&] { return !host.events->channels.empty() && !host.events->channels[0].messages.empty(); }));
    // The channel pointer is copied out under the lock; the host side sees the viewer's channel by
    // its label.
    auto channel = host.events->read([&] { return host.events->channels[0].channel; });
    EXPECT_EQ(channel->label(), "control");
    EXPECT_EQ(host.events->read([&] { return host.events->channels[0].messages[0]; }),
              R"({"type":"mouse_move","x":1,"y":2})");
    ASSERT_TRUE(channel->send_text("from host").ok());
    EXPECT_TRUE(viewer.wait_for(
        [](const auto& s) { return !s.received.empty() && s.received[0] == "from host"; }, kWait));

    // Close: "closed" once, the channel's events end once, later writes are silent, close again is fine.
    ASSERT_TRUE(host.pc->close().ok());
    ASSERT_TRUE(host.events->wait_for([&] { return host.events->has_state(PeerConnectionState::Closed); }));
    // After close, writes report success even with a wrong SSRC and payload type.
    EXPECT_TRUE(write(host, encoder.next(), ssrc, pt).ok());
    EXPECT_TRUE(write(host, encoder.next(), ssrc + 1, 7).ok());
    EXPECT_TRUE(host.pc->close().ok());
    // Candidates are refused after close.
    EXPECT_FALSE(
        host.pc
            ->add_ice_candidate({"candidate:1 1 UDP 1 127.0.0.1 5 typ host", std::nullopt, 0, std::nullopt})
            .ok());
    // Gives late events time to arrive before counting them.
    std::this_thread::sleep_for(200ms);
    host.events->read([&] {
        EXPECT_EQ(
            std::count(host.events->states.begin(), host.events->states.end(), PeerConnectionState::Closed),
            1);
        EXPECT_EQ(host.events->states.back(), PeerConnectionState::Closed);
        EXPECT_EQ(host.events->channels[0].ends, 1);
        EXPECT_EQ(host.events->threads.size(), 1u);  // one event thread
        // The event thread is not the test's thread.
        EXPECT_EQ(host.events->threads.count(std::this_thread::get_id()), 0u);
        return 0;
    });
    // Sending on a channel of a closed connection fails.
    EXPECT_FALSE(channel->send_text("after close").ok());
}

TEST(Connection, ViewerWhoseCertificateDoesNotMatchTheOfferNeverConnects) {
    Host host;
    // The viewer's offer carries a fingerprint that does not match its DTLS certificate.
    WebrtcOfferer viewer({.tamper_fingerprint = true});
    const std::string offer = viewer.create_offer();
    viewer.set_answer(host.answer(offer, /*trickle=*/false));  // the answer carries the candidates
    for (const auto& [mline, candidate] : viewer.take_local_candidates()) {
        ASSERT_TRUE(host.pc
                        ->add_ice_candidate(
                            {candidate, std::nullopt, static_cast<std::uint16_t>(mline), std::nullopt})
                        .ok());
    }
    // The mismatch has to be reported as Failed, not merely as a missing Connected.
    ASSERT_TRUE(host.events->wait_for([&] { return host.events->has_state(PeerConnectionState::Failed); }))
        << "the mismatch was not detected";

    // The viewer got as far as DTLS; nothing of ours reaches it and nothing of its reaches us.
    const auto ssrc = host.track->ssrcs()[0];
    const auto pt = host.sender->get_parameters()->codecs.at(0).payload_type;
    testing::H264PatternEncoder encoder(160, 120, 30);
    // Writes still succeed; nothing is sent to an unverified peer.
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(write(host, encoder.next(), ssrc, pt).ok());
    viewer.send_text("input from an unverified peer");
    // Gives any leaked media or channel message a second to show up before the checks.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(viewer.snapshot().decoded_frames, 0);
    host.events->read([&] {
        EXPECT_FALSE(host.events->has_state(PeerConnectionState::Connected));
        // The viewer's channel was never announced to the handler.
        EXPECT_TRUE(host.events->channels.empty());
        return 0;
    });
}

TEST(Connection, OffersAreCheckedBeforeTheStackSeesThem) {
    WebrtcOfferer viewer;
    const std::string offer = viewer.create_offer();
    {
        Host host;
        // 500 media sections, each as the viewer's video section: the stack would take seconds and
        // hold memory for each.
        std::string many = offer;
        // The video section runs from "m=video" to the next "m="; if it is the last section, find
        // returns npos and substr takes the rest of the text.
        const auto video = offer.find("m=video");
        const std::string section = offer.substr(video, offer.find("m=", video + 1) - video);
        for (int i = 0; i < 498; ++i) many += section;
        // The fingerprint of the unaltered offer is given as authenticated for every bad text, so
        // the tampered offer fails its match.
        const std::string own = testing::offer_fingerprint(offer);
        // Lines that do not carry the authenticated fingerprint are refused too.
        for (const std::string& bad : {std::string(), std::string("hello"), std::string("v=0\r\n"), many,
                                       testing::tamper_fingerprint(offer)}) {
            auto status = host.pc->set_remote_description({SdpType::Offer, bad}, own);
            ASSERT_FALSE(status.ok());
            // Each refusal is reported as an "invalid SDP offer" error.
            EXPECT_TRUE(status.error().message().starts_with("invalid SDP offer")) << status.error().chain();
        }
        // A well-formed offer is refused when the authenticated fingerprint does not match it.
        EXPECT_FALSE(host.pc->set_remote_description({SdpType::Offer, offer}, "sha-256 no:tx:et").ok());
        // A refused text leaves the connection usable for a good one.
        host.answer(offer, /*trickle=*/true);
        // The earlier refusals left no trace on the negotiation: exactly one codec was taken.
        EXPECT_EQ(host.sender->get_parameters()->codecs.size(), 1u);
        // Candidates are checked too: the stack itself would take anything silently.
        EXPECT_FALSE(host.pc->add_ice_candidate({"candidate:bogus", std::nullopt, 0, std::nullopt}).ok());
        // m-line index 9 names no section of the offer.
        EXPECT_FALSE(host.pc
                         ->add_ice_candidate(
                             {"candidate:1 1 UDP 1 127.0.0.1 5 typ host", std::nullopt, 9, std::nullopt})
                         .ok());
        // A mid that names no section is refused.
        EXPECT_FALSE(host.pc
                         ->add_ice_candidate(
                             {"candidate:1 1 UDP 1 127.0.0.1 5 typ host", "nope", std::nullopt, std::nullopt})
                         .ok());
        // Takes the first a=mid value, up to the CR or LF that ends its line; a candidate naming
        // that mid is accepted.
        const auto mid_at = offer.find("a=mid:") + 6;
        const std::string mid = offer.substr(mid_at, offer.find_first_of("\r\n", mid_at) - mid_at);
        EXPECT_TRUE(host.pc
                        ->add_ice_candidate(
                            {"candidate:1 1 UDP 1 127.0.0.1 5 typ host", mid, std::nullopt, std::nullopt})
                        .ok());
        // An empty candidate string, WebRTC's end-of-candidates marker, is accepted.
        EXPECT_TRUE(host.pc->add_ice_candidate({"", std::nullopt, std::nullopt, std::nullopt}).ok());
    }
    {
        // No H.264 offered: the stack still answers, but the sender has no negotiated codec.
        Host host;
        std::string no_h264 = offer;
        // Each search starts again from the top; the loop ends because each replacement removes
        // the match it found.
        for (auto at = no_h264.find("H264"); at != std::string::npos; at = no_h264.find("H264"))
            no_h264.replace(at, 4, "H263");
        host.answer(no_h264, /*trickle=*/true);
        auto params = host.sender->get_parameters();
        ASSERT_TRUE(params.ok());
        EXPECT_TRUE(params->codecs.empty());
        EXPECT_FALSE(write(host, {0, 0, 0, 1, 0x65}, host.track->ssrcs()[0], 102).ok());  // never bound
    }
}

// Connects `viewer` without trickling and writes a 30 fps picture to the track until destroyed, so the
// viewer sends its receiver reports as it would in a session.
class StreamingTo {
  public:
    // Signals without trickle, so the answer already carries the host candidates and only the
    // viewer's need adding.
    StreamingTo(Host& host, WebrtcOfferer& viewer) : host_(host) {
        const std::string answer = host.answer(viewer.create_offer(), /*trickle=*/false);
        // Gathered before the answer: UDP host candidates only (no ICE-TCP), on 127.0.0.1 in this
        // loopback-only namespace.
        EXPECT_NE(answer.find(" 127.0.0.1 "), std::string::npos) << answer;
        EXPECT_NE(answer.find("typ host"), std::string::npos);
        EXPECT_EQ(answer.find("tcptype"), std::string::npos);
        viewer.set_answer(answer);
        for (const auto& [mline, candidate] : viewer.take_local_candidates()) {
            EXPECT_TRUE(host.pc
                            ->add_ice_candidate(
                                {candidate, std::nullopt, static_cast<std::uint16_t>(mline), std::nullopt})
                            .ok());
        }
        // When the connection does not come up, no streaming thread is started and the destructor
        // has nothing to join.
        connected =
            host.events->wait_for([&] { return host.events->has_state(PeerConnectionState::Connected); });
        if (!connected) return;
        // Writes a frame every 33 ms without a completion callback, so it never waits on a write;
        // it reads host_, so the Host must outlive this object.
        streamer_ = std::thread([this] {
            testing::H264PatternEncoder encoder(160, 120, 30);
            const auto ssrc = host_.track->ssrcs()[0];
            const auto pt = host_.sender->get_parameters()->codecs.at(0).payload_type;
            while (!stop_) {
                host_.track->write_sample({encoder.next(), 33ms, std::chrono::steady_clock::now()}, ssrc, pt,
                                          nullptr);
                std::this_thread::sleep_for(33ms);
            }
        });
    }
    ~StreamingTo() {
        // The atomic flag is read by the streaming thread each round; the join ensures no write
        // runs after destruction.
        stop_ = true;
        if (streamer_.joinable()) streamer_.join();
    }

    bool connected = false;

  private:
    Host& host_;
    std::atomic<bool> stop_{false};
    std::thread streamer_;
};

TEST(Connection, ViewerThatVanishesBecomesDisconnected) {
    Host host;
    auto viewer = std::make_unique<WebrtcOfferer>();
    auto streaming = std::make_unique<StreamingTo>(host, *viewer);
    ASSERT_TRUE(streaming->connected);
    ASSERT_TRUE(viewer->wait_for([](const auto& s) { return s.decoded_frames > 10; }, kWait));
    // The time the viewer disappears, for the printed detection delay.
    const auto vanished = std::chrono::steady_clock::now();
    viewer.reset();  // gone without a word on the signalling path
    const bool disconnected =
        host.events->wait_for([&] { return host.events->has_state(PeerConnectionState::Disconnected); }, 60s);
    // Stops the streaming thread before the assertion, so no more frames go to the vanished
    // viewer.
    streaming.reset();
    ASSERT_TRUE(disconnected);
    std::printf("viewer reported gone after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - vanished)
                                           .count()));
}

// A viewer's RTCP source that falls silent while the viewer goes on reporting from another is no
// departure: the connection stays up and the video keeps flowing.
TEST(Connection, ViewerThatStopsUsingOneOfItsReportSourcesStaysConnected) {
    // Made before the Host, so every line the connection logs is after its starting offset.
    testing::LogCapture log;
    Host host;
    // The viewer starts sending its reports from another SSRC after 2 s, leaving the first source
    // silent.
    WebrtcOfferer viewer({.first_reports_from_other_ssrc = 2s});
    StreamingTo streaming(host, viewer);
    ASSERT_TRUE(streaming.connected);
    ASSERT_TRUE(viewer.wait_for([](const auto& s) { return s.decoded_frames > 10; }, kWait));
    // The stack times the silent source out some seconds after its last report.
    std::string logged;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Accumulates the log every 100 ms until the time-out line appears, a Disconnected state is
    // seen, or 60 s pass.
    while (logged.find("RTCP source timed out") == std::string::npos && !host.events->read([&] {
        return host.events->has_state(PeerConnectionState::Disconnected);
    }) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        logged += log.take();
    }
    EXPECT_NE(logged.find("RTCP source timed out"), std::string::npos) << "the silent source never timed out";
    // After the time-out, at least 30 more frames must be decoded within kWait, showing the video
    // still flows.
    const int decoded = viewer.snapshot().decoded_frames;
    EXPECT_TRUE(viewer.wait_for([&](const auto& s) { return s.decoded_frames > decoded + 30; }, kWait));
    EXPECT_FALSE(host.events->read([&] { return host.events->has_state(PeerConnectionState::Disconnected); }))
        << logged;
}

TEST(Connection, ConfigurationErrorsAreStartErrors) {
    auto events = std::make_shared<Recorder>();
    auto config = host_configuration();
    // A TURN server with a username but an empty credential is refused, with the exact message
    // checked below.
    config.ice_servers = {{{"turn:127.0.0.1:3478"}, "user", ""}};
    auto refused = PeerConnection::create(config, events);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().chain(), "TURN server turn:127.0.0.1:3478 has no username or credential");
    // STUN needs no credentials; TURN with both is accepted.
    config.ice_servers = {{{"stun:127.0.0.1:3478"}, "", ""},
                          {{"turn:127.0.0.1?transport=tcp"}, "user", "pass"}};
    EXPECT_TRUE(PeerConnection::create(config, events).ok());
    // A null event handler is refused.
    EXPECT_FALSE(PeerConnection::create(host_configuration(), nullptr).ok());
}

TEST(Connection, DroppedConnectionEndsItsChannelsButReportsNothing) {
    Host host;
    WebrtcOfferer viewer;
    viewer.set_answer(host.answer(viewer.create_offer(), /*trickle=*/false));
    for (const auto& [mline, candidate] : viewer.take_local_candidates()) {
        ASSERT_TRUE(host.pc
                        ->add_ice_candidate(
                            {candidate, std::nullopt, static_cast<std::uint16_t>(mline), std::nullopt})
                        .ok());
    }
    ASSERT_TRUE(viewer.wait_for([](const auto& s) { return s.channel_open; }, kWait));
    ASSERT_TRUE(host.events->wait_for([&] { return !host.events->channels.empty(); }));
    // Counted under the lock, so the check after the drop can show that no state change was
    // reported.
    const auto states_before = host.events->read([&] { return host.events->states.size(); });

    // Dropping the last reference without close ends the channels but reports no state change.
    host.pc.reset();  // no close()
    ASSERT_TRUE(host.events->wait_for([&] { return host.events->channels[0].ends == 1; }))
        << "a control-channel reader would wait for ever";
    std::this_thread::sleep_for(200ms);
    host.events->read([&] {
        EXPECT_EQ(host.events->states.size(), states_before);
        EXPECT_EQ(host.events->channels[0].ends, 1);
        return 0;
    });
    // Sending after the drop fails.
    EXPECT_FALSE(host.events->read([&] { return host.events->channels[0].channel; })->send_text("late").ok());
}

// Parses the VmRSS value in KiB; stol skips the padding and stops at " kB"; -1 when no such line
// exists.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

// Counts the entries of a directory, used on /proc/self/task for threads and /proc/self/fd for
// descriptors.
std::size_t count_entries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

TEST(Connection, ConnectionsOneAfterAnotherLeaveNoThreadsOrDescriptorsBehind) {
    // One full session: connect, wait for the channel, close, wait for Closed; a failed ASSERT
    // returns from this lambda only, and the test goes on.
    const auto session = [] {
        Host host;
        WebrtcOfferer viewer;
        viewer.set_answer(host.answer(viewer.create_offer(), /*trickle=*/false));
        for (const auto& [mline, candidate] : viewer.take_local_candidates()) {
            ASSERT_TRUE(host.pc
                            ->add_ice_candidate(
                                {candidate, std::nullopt, static_cast<std::uint16_t>(mline), std::nullopt})
                            .ok());
        }
        ASSERT_TRUE(viewer.wait_for([](const auto& s) { return s.channel_open; }, kWait));
        ASSERT_TRUE(host.events->wait_for([&] { return !host.events->channels.empty(); }));
        ASSERT_TRUE(host.pc->close().ok());
        ASSERT_TRUE(
            host.events->wait_for([&] { return host.events->has_state(PeerConnectionState::Closed); }));
    };
    session();  // GStreamer's one-time set-up (plugins, its own thread pools) happens here
    std::this_thread::sleep_for(500ms);
    // The baseline, taken after the first session and a pause.
    const auto threads = count_entries("/proc/self/task");
    const auto fds = count_entries("/proc/self/fd");
    const auto rss = resident_kib();
    for (int i = 0; i < 15; ++i) session();
    // Event threads are released asynchronously; give them a moment.
    for (int i = 0; i < 50 && count_entries("/proc/self/task") > threads + 2; ++i)
        std::this_thread::sleep_for(100ms);
    std::printf("threads %zu -> %zu, descriptors %zu -> %zu, resident %ld -> %ld KiB\n", threads,
                count_entries("/proc/self/task"), fds, count_entries("/proc/self/fd"), rss, resident_kib());
    // Pool threads of GStreamer may come and go; a leak of one per connection would show as 15 or more.
    EXPECT_LE(count_entries("/proc/self/task"), threads + 4);
    // Descriptors get the same allowance as threads: one leaked per session would exceed it.
    EXPECT_LE(count_entries("/proc/self/fd"), fds + 4);
}

TEST(Connection, DroppedWithoutCloseStopsQuietly) {
    auto events = std::make_shared<Recorder>();
    // Watches the handler without keeping it alive.
    std::weak_ptr<Recorder> weak = events;
    {
        auto pc = PeerConnection::create(host_configuration(), events);
        ASSERT_TRUE(pc.ok());
        // The connection now holds the handler's last reference, and the connection itself is
        // dropped at the closing brace.
        events.reset();
    }
    // Released on the event thread once it has ended the channels.
    for (int i = 0; i < 250 && !weak.expired(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(weak.expired()) << "the connection kept its handler alive";
}

}  // namespace
}  // namespace nimbrolan::rtc
