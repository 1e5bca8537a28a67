// GLib's and GStreamer's records reach the program's log under their own targets, GStreamer's never
// above INFO, and no credential or SDP shows up at INFO or above, even with everything turned on.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/rtc/log_bridge.h"
#include "agent/rtc/peer_connection.h"
#include "common/log.h"
#include "tests/support/webrtc_offerer.h"

namespace nimbrolan::rtc {
namespace {

using namespace std::chrono_literals;

struct Events : EventHandler {
    std::mutex mutex;
    std::vector<IceCandidateInit> candidates;
    std::atomic<bool> connected{false};
    void on_ice_candidate(const IceCandidate& c) override {
        std::lock_guard lock(mutex);
        candidates.push_back(*c.to_json());
    }
    void on_peer_connection_state_change(PeerConnectionState s) override {
        if (s == PeerConnectionState::Connected) connected = true;
    }
};

std::string read_all(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string out;
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, file)) out.append(buffer, n);
    return out;
}

TEST(LogBridge, LibraryRecordsUnderTheirTargetsAndNoSecrets) {
    // Everything on, in our filter and in GStreamer's own variable.
    setenv("GST_DEBUG", "*:9", 1);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    log::install(*log::Filter::parse("trace"), false, file);
    install_log_bridges();

    GstDebugCategory* category = nullptr;
    GST_DEBUG_CATEGORY_INIT(category, "nimbrolan-test", 0, "test category");
    GST_CAT_WARNING(category, "a gstreamer warning");
    GST_CAT_DEBUG(category, "a gstreamer debug record with hunter2");
    GST_CAT_LOG(category, "a gstreamer log record with hunter2");
    g_log("nimbrolan-test", G_LOG_LEVEL_WARNING, "a glib warning");

    {
        Configuration config;
        RtpCodecParameters codec;
        codec.capability = {"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", {}};
        codec.payload_type = 102;
        ASSERT_TRUE(config.media.register_codec(codec, MediaKind::Video).ok());
        config.ice_servers = {
            {{"stun:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=udp"}, "alice", "tops3cret"}};
        auto events = std::make_shared<Events>();
        auto pc = PeerConnection::create(config, events);
        ASSERT_TRUE(pc.ok()) << pc.error().chain();
        auto track = VideoTrack::create(codec.capability, "screen-0", "nimbrolan-screen");
        ASSERT_TRUE((*pc)->add_track(*track).ok());
        testing::WebrtcOfferer viewer;
        const std::string offer = viewer.create_offer();
        ASSERT_TRUE((*pc)->set_remote_description({SdpType::Offer, offer}, testing::offer_fingerprint(offer)).ok());
        auto answer = (*pc)->create_answer();
        ASSERT_TRUE(answer.ok());
        ASSERT_TRUE((*pc)->set_local_description(*answer).ok());
        viewer.set_answer(answer->sdp);
        std::size_t sent = 0;
        for (int i = 0; i < 500 && !events->connected; ++i) {
            for (const auto& [mline, c] : viewer.take_local_candidates()) {
                ASSERT_TRUE((*pc)
                                ->add_ice_candidate(
                                    {c, std::nullopt, static_cast<std::uint16_t>(mline), std::nullopt})
                                .ok());
            }
            std::lock_guard lock(events->mutex);
            for (; sent < events->candidates.size(); ++sent) {
                viewer.add_remote_candidate(0, events->candidates[sent].candidate);
            }
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(events->connected);
        ASSERT_TRUE((*pc)->close().ok());
    }

    const std::string log = read_all(file);
    EXPECT_NE(log.find(" WARN gstreamer::nimbrolan-test: a gstreamer warning\n"), std::string::npos)
        << log.substr(0, 2000);
    EXPECT_NE(log.find(" WARN glib::nimbrolan-test: a glib warning\n"), std::string::npos);
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << "GStreamer's DEBUG records were passed on";
    EXPECT_EQ(log.find("tops3cret"), std::string::npos) << "a TURN credential reached the log";

    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const bool loud = line.find(" INFO ") != std::string::npos ||
                          line.find(" WARN ") != std::string::npos ||
                          line.find("ERROR ") != std::string::npos;
        if (!loud) continue;
        for (const char* secret : {"a=fingerprint", "candidate:", "ice-pwd", "alice"}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace nimbrolan::rtc
