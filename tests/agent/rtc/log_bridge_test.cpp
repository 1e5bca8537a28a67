// GLib's and GStreamer's records reach the program's log under their own targets, GStreamer's never
// above INFO, and no credential or SDP shows up at INFO or above, even with everything turned on.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "agent/rtc/log_bridge.h"
#include "agent/rtc/peer_connection.h"
#include "common/log.h"
#include "tests/support/h264_pattern.h"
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
        auto sender = (*pc)->add_track(*track);
        ASSERT_TRUE(sender.ok());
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
        // Video through the RTP session: it knows each packet's running time (once it warned on every
        // packet that it could not tell it).
        testing::H264PatternEncoder encoder(160, 120, 30);
        const auto ssrc = (*track)->ssrcs()[0];
        const auto pt = (*sender)->get_parameters()->codecs.at(0).payload_type;
        for (int i = 0; i < 30; ++i) {
            (*track)->write_sample({encoder.next(), 33ms, std::chrono::steady_clock::now()}, ssrc, pt, nullptr);
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(300ms);
        EXPECT_GT((*track)->stats().packets_sent, 0u);
        ASSERT_TRUE((*pc)->close().ok());
    }

    const std::string log = read_all(file);
    EXPECT_NE(log.find(" WARN gstreamer::nimbrolan-test: a gstreamer warning\n"), std::string::npos)
        << log.substr(0, 2000);
    EXPECT_NE(log.find(" WARN glib::nimbrolan-test: a glib warning\n"), std::string::npos);
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << "GStreamer's DEBUG records were passed on";
    EXPECT_EQ(log.find("tops3cret"), std::string::npos) << "a TURN credential reached the log";
    EXPECT_EQ(log.find("Can't determine running time"), std::string::npos) << "the RTP session has no latency";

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

TEST(LogBridge, KeyMaterialIsRedactedInWhatIsPassedOn) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"received key: c2VjcmV0a2V5bWF0ZXJpYWwrLz0=", "received key: <redacted>"},
        {"caps application/x-srtp, srtp-key=(buffer)00112233445566778899aabbccddeeff, "
         "srtp-cipher=(string)aes-128-icm",
         "caps application/x-srtp, srtp-key=(buffer)<redacted>, srtp-cipher=(string)aes-128-icm"},
        {"srtcp-key = \"0011\" and more", "srtcp-key = <redacted> and more"},
        {"video/x-h264, codec_data=(buffer)01640028ffe1", "video/x-h264, codec_data=(buffer)<redacted>"},
        {"a=ice-pwd:abcdefghijkl\r\n", "a=ice-pwd:<redacted>\r\n"},
        {"relay password=hunter2; user=alice", "relay password=<redacted>; user=alice"},
        {"-----BEGIN PRIVATE KEY-----\nMIIEvQ\n-----END PRIVATE KEY-----\n",
         "-----BEGIN PRIVATE KEY-----<redacted>-----END PRIVATE KEY-----\n"},
        {"-----BEGIN PRIVATE KEY-----\nMIIEvQ", "-----BEGIN PRIVATE KEY-----<redacted>"},
        // Nothing secret: left as it is.
        {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----", ""},
        {"key frame requested", ""},
        {"caps video/x-h264, stream-format=(string)byte-stream, width=(int)640", ""},
        {"no value after key:", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_key_material(c.in), c.out.empty() ? c.in : c.out) << c.in;
    }
}

// The DTLS and SRTP elements' own records below WARNING are dropped whatever they say; what passes,
// from any category and from GLib, is redacted; GStreamer's own writer prints nothing to standard
// error, even when GST_DEBUG asks for everything.
TEST(LogBridge, KeyMaterialNeverReachesAnyOutput) {
    setenv("GST_DEBUG", "*:9", 1);
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    const int saved_stderr = dup(2);
    dup2(fileno(err), 2);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    log::install(*log::Filter::parse("trace"), false, file);
    install_log_bridges();

    GstDebugCategory* dtls = nullptr;
    GstDebugCategory* srtp = nullptr;
    GstDebugCategory* other = nullptr;
    GST_DEBUG_CATEGORY_INIT(dtls, "dtlsenc", 0, "as the DTLS encoder names itself");
    GST_DEBUG_CATEGORY_INIT(srtp, "srtpdec", 0, "as the SRTP decoder names itself");
    GST_DEBUG_CATEGORY_INIT(other, "nimbrolan-test", 0, "test category");
    GST_CAT_INFO(dtls, "received key: QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB");
    GST_CAT_FIXME(srtp, "unusual key 0xBBBBBBBBBBBBBBBB");
    GST_CAT_WARNING(dtls, "handshake failed, key: CCCCCCCCCCCC");
    GST_CAT_INFO(other, "got caps application/x-srtp, srtp-key=(buffer)dddddddddddddddddddd");
    g_log("libnice", G_LOG_LEVEL_DEBUG, "set credentials ufrag=x pwd=EEEEEEEEEEEE");
    fflush(stderr);
    dup2(saved_stderr, 2);
    close(saved_stderr);

    const std::string log = read_all(file);
    const std::string stderr_text = read_all(err);
    for (const char* secret : {"QUFBQUFB", "BBBBBBBB", "CCCCCCCC", "dddddddd", "EEEEEEEE"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log.substr(0, 4000);
        EXPECT_EQ(stderr_text.find(secret), std::string::npos) << secret << " on standard error";
    }
    EXPECT_EQ(log.find("gstreamer::dtlsenc: received key"), std::string::npos);
    EXPECT_EQ(log.find("gstreamer::srtpdec"), std::string::npos);
    EXPECT_NE(log.find(" WARN gstreamer::dtlsenc: handshake failed, key: <redacted>\n"), std::string::npos)
        << log;
    EXPECT_NE(
        log.find(
            " DEBUG gstreamer::nimbrolan-test: got caps application/x-srtp, srtp-key=(buffer)<redacted>\n"),
        std::string::npos);
    EXPECT_NE(log.find(" DEBUG glib::libnice: set credentials ufrag=x pwd=<redacted>\n"), std::string::npos);
    EXPECT_TRUE(stderr_text.empty()) << stderr_text.substr(0, 2000);
}

// A record repeated in a burst: the first written, the rest counted per window, the count written when
// the window ends, and the watch dropped once a window passes without a repeat.
TEST(BurstFolder, FoldsRepeatsIntoCounts) {
    using Clock = BurstFolder::Clock;
    const Clock::time_point t0{};
    const auto w = BurstFolder::kWindow;
    BurstFolder folder;
    const auto warn = [&](std::string_view message, Clock::time_point at) {
        return folder.admit(log::Level::Warn, "gstreamer::rtpsession", message, at);
    };
    EXPECT_TRUE(warn("late", t0));
    for (int i = 1; i <= 1976; ++i) EXPECT_FALSE(warn("late", t0 + i * 10ms));
    // Another text, level or target is another record.
    EXPECT_TRUE(warn("other", t0 + 1s));
    EXPECT_TRUE(folder.admit(log::Level::Error, "gstreamer::rtpsession", "late", t0 + 1s));
    EXPECT_TRUE(folder.admit(log::Level::Warn, "gstreamer::rtpbin", "late", t0 + 1s));
    EXPECT_EQ(folder.next_due(), t0 + w);
    EXPECT_TRUE(folder.due(t0 + w - 1ms).empty());

    const auto first = folder.due(t0 + w);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].message, "late");
    EXPECT_EQ(first[0].target, "gstreamer::rtpsession");
    EXPECT_EQ(first[0].level, log::Level::Warn);
    EXPECT_EQ(first[0].repeated, 1976u);
    // The burst goes on into the next window: still counted, written at its end.
    EXPECT_FALSE(warn("late", t0 + w + 1s));
    EXPECT_EQ(folder.due(t0 + 2 * w).at(0).repeated, 1u);
    // A window without a repeat ends the watch; the next occurrence is written as new.
    EXPECT_TRUE(folder.due(t0 + 3 * w).empty());
    EXPECT_EQ(folder.next_due(), std::nullopt);
    EXPECT_TRUE(warn("late", t0 + 3 * w + 1s));
}

TEST(BurstFolder, WatchesABoundedNumberOfRecords) {
    BurstFolder folder;
    const BurstFolder::Clock::time_point t0{};
    for (std::size_t i = 0; i < BurstFolder::kMaxRecords + 5; ++i) {
        EXPECT_TRUE(folder.admit(log::Level::Warn, "glib::x", "record " + std::to_string(i), t0));
    }
    // Beyond the limit nothing is folded: every occurrence is written.
    EXPECT_TRUE(folder.admit(log::Level::Warn, "glib::x", "record " + std::to_string(BurstFolder::kMaxRecords), t0));
    EXPECT_FALSE(folder.admit(log::Level::Warn, "glib::x", "record 0", t0));
}

}  // namespace

}  // namespace nimbrolan::rtc
