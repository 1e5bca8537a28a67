// Transport latency of the WebRTC adapter over loopback: one access unit is written to the track and
// the time until the scripted webrtcbin viewer has decoded it is taken, one frame at a time, at 30
// frames per second. Prints p10/p50/p90 per picture size. Run it in the loopback-only namespace:
//   bash scripts/in-netns.sh build/benchmarks/rtc_latency_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "agent/rtc/peer_connection.h"
#include "tests/support/h264_pattern.h"
#include "tests/support/webrtc_offerer.h"

using namespace nimbrolan;
using namespace std::chrono_literals;

namespace {

// The callbacks may run on the connection's threads, so the flags are atomics that the main thread
// polls; once set, they stay set.
struct Events : rtc::EventHandler {
    std::atomic<bool> gathered{false};
    std::atomic<bool> connected{false};
    void on_ice_gathering_state_change(rtc::IceGatheringState s) override {
        if (s == rtc::IceGatheringState::Complete) gathered = true;
    }
    void on_peer_connection_state_change(rtc::PeerConnectionState s) override {
        if (s == rtc::PeerConnectionState::Connected) connected = true;
    }
};

template <class F>
bool wait_until(F&& ready, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Connects the adapter to the webrtcbin viewer directly, without signalling: the viewer's offer,
// the adapter's answer once gathering completes, then the viewer's candidates. It then times each
// frame and returns 0, or 1 if any step fails.
int run(int width, int height, int frames) {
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

    auto events = std::make_shared<Events>();
    auto pc = rtc::PeerConnection::create(config, events);
    if (!pc) return std::fprintf(stderr, "%s\n", pc.error().chain().c_str()), 1;
    auto track = *rtc::VideoTrack::create(codec.capability, "screen-0", "nimbrolan-screen");
    auto sender = *(*pc)->add_track(track);
    testing::WebrtcOfferer viewer;
    const std::string offer = viewer.create_offer();
    if (!(*pc)->set_remote_description({rtc::SdpType::Offer, offer}, nimbrolan::testing::offer_fingerprint(offer))) return 1;
    auto answer = (*pc)->create_answer();
    if (!answer || !(*pc)->set_local_description(*answer)) return 1;
    // Gathering must finish first so that the SDP passed to the viewer already carries the
    // adapter's candidates.
    if (!wait_until([&] { return events->gathered.load(); }, 5s)) return 1;
    viewer.set_answer((*pc)->current_local_description()->sdp);
    for (const auto& [mline, c] : viewer.take_local_candidates()) {
        (void)(*pc)->add_ice_candidate({c, std::nullopt, static_cast<std::uint16_t>(mline), std::nullopt});
    }
    if (!wait_until([&] { return events->connected.load(); }, 10s))
        return std::fprintf(stderr, "no connection\n"), 1;

    // The sender's SSRC and payload type label every sample written below.
    const auto params = *sender->get_parameters();
    testing::H264PatternEncoder encoder(width, height, 30, /*animate=*/true);
    std::vector<double> ms;
    std::size_t bytes = 0;
    auto tick = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        auto unit = encoder.next();
        bytes += unit.size();
        // A frame counts as delivered only when the decoded count rises above this value within 2
        // s; frames that time out are left out of the figures.
        const int before = viewer.snapshot().decoded_frames;
        const auto start = std::chrono::steady_clock::now();
        // 33,333,333 ns is one frame at 30 fps.
        track->write_sample({std::move(unit), 33'333'333ns, start}, params.ssrcs[0],
                            params.codecs[0].payload_type, nullptr);
        if (viewer.wait_for([&](const auto& s) { return s.decoded_frames > before; }, 2000ms)) {
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        // The schedule advances on absolute times, so a slow frame does not shift the later ones;
        // if a frame overruns 33 ms, sleep_until returns at once.
        tick += 33ms;
        std::this_thread::sleep_until(tick);
    }
    (void)(*pc)->close();
    // At least 10 timings are needed because the first 5 are dropped next.
    if (ms.size() < 10) return std::fprintf(stderr, "only %zu frames decoded\n", ms.size()), 1;
    // The first frames include the decoder's start; the figures are of the steady state.
    ms.erase(ms.begin(), ms.begin() + 5);
    std::sort(ms.begin(), ms.end());
    // The nearest rank below: with 145 timings, p90 reads index floor(0.9 × 144) = 129.
    const auto pct = [&](double p) {
        return ms[static_cast<std::size_t>(p * static_cast<double>(ms.size() - 1))];
    };
    std::printf(
        "%dx%d: write -> decoded over loopback: p10 %.2f ms, p50 %.2f ms, p90 %.2f ms (%zu frames, %.1f "
        "kB/frame)\n",
        width, height, pct(0.1), pct(0.5), pct(0.9), ms.size(),
        static_cast<double>(bytes) / 1024.0 / static_cast<double>(frames));
    return 0;
}

}  // namespace

int main() {
    int status = 0;
    // Both sizes run even if the first fails; the status is 1 if either one does.
    status |= run(1280, 720, 150);
    status |= run(1920, 1080, 150);
    return status;
}
