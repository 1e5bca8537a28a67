// nimbrolan-host-runner on an Xvfb screen with real sessions, against viewers that authenticate
// through the signalling test server and connect with the scripted webrtcbin offerer.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <span>

#include "tests/agent/session/viewer.h"
#include "tests/agent/session/viewer_process.h"
#include "tests/support/eventually.h"

namespace nimbrolan::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kTolerance = 48;

bool shows_pattern(const WebrtcOfferer::Snapshot& s) {
    if (s.decoded_frames < 1 || !s.quadrant_pixels) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& got = (*s.quadrant_pixels)[i];
        const auto& want = kPatternColours[i];
        if (std::abs(got.r - want.r) > kTolerance || std::abs(got.g - want.g) > kTolerance ||
            std::abs(got.b - want.b) > kTolerance)
            return false;
    }
    return true;
}

HostUnderTest::Options runner_options(bool allow_block_input) {
    return {.runner = NIMBROLAN_HOST_RUNNER, .allow_block_input = allow_block_input, .width = 640, .height = 480};
}

std::string hex(std::span<const std::uint8_t> bytes, bool upper, const char* separator = "") {
    std::string out;
    for (const auto b : bytes) {
        if (!out.empty()) out += separator;
        char two[3];
        std::snprintf(two, sizeof two, upper ? "%02X" : "%02x", b);
        out += two;
    }
    return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) |
                                (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (i + 2 < bytes.size() ? std::uint32_t{bytes[i + 2]} : 0);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

// Connects, sees the test picture, locks the host's local input; `end` ends the session; then the
// session's threads are gone and local input is free again.
TEST(HostE2eTest, EverySessionEndReleasesItsThreadsAndTheInputBlock) {
    HostUnderTest host(runner_options(true));
    struct Ending {
        const char* name;
        std::function<void(E2eViewer&)> end;
    };
    std::optional<E2eViewer> viewer;
    const std::vector<Ending> endings = {
        {"peer_left", [](E2eViewer& v) { v.signalling.close(); }},
        {"disconnect", [&host](E2eViewer&) { host.command("disconnect"); }},
        {"a second handshake", [&host](E2eViewer& v) { (void)v.signalling.start(host.password()); }},
        {"stop", [&host](E2eViewer&) { host.command("stop"); }},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        viewer.reset();
        viewer.emplace(host);
        ASSERT_TRUE(viewer->connect(host)) << host.log();
        ASSERT_TRUE(host.next_status("answered"));
        ASSERT_TRUE(viewer->pump_until([](const auto& s) { return s.channel_open && shows_pattern(s); }))
            << host.log();
        EXPECT_GT(viewer->host_candidates, 0);
        EXPECT_EQ(host.threads(kEncoderThread), 1);
        EXPECT_EQ(host.threads(kInputThread), 1);

        ASSERT_TRUE(viewer->rtc.send_text(R"({"type":"mouse_move","x":0.1,"y":0.9})"));
        EXPECT_TRUE(eventually([&] { return host.pointer() == std::pair<int, int>(64, 432); }));
        const std::size_t block_mark = host.log_size();
        ASSERT_TRUE(viewer->rtc.send_text(R"({"type":"block_local_input","blocked":true})"));
        // Probing the grab while the block starts would race it: the log says when it runs.
        EXPECT_TRUE(host.log_contains("local input blocked for the remote session", 20s, block_mark));
        EXPECT_TRUE(host.local_input_blocked());

        const std::size_t log_mark = host.log_size();
        ending.end(*viewer);
        EXPECT_TRUE(eventually([&] { return host.session_released(); })) << host.log().substr(log_mark);
        EXPECT_TRUE(eventually([&] { return host.local_input_free(); }));
        // After stop the runner may exit before its release task logs; its X connections go with it.
        if (std::string(ending.name) != "stop") {
            EXPECT_TRUE(host.log_contains("local input restored", 10s, log_mark));
        }
        EXPECT_FALSE(host.log_contains("screen streaming stopped", 0s, log_mark));
    }
    EXPECT_EQ(host.wait_exit(), 0);
}

// A viewer that dies or freezes while it holds the input block and a key, its signalling left open so
// that the server reports nothing: the host notices the silence, ends the streaming, lets go of the
// key and frees the local input well within 30 s. 15 s of silence and a check each second make it 20 s at most; RTCP's own time-out
// needs at least 25 s (five of its 5 s intervals), often far more.
TEST(HostE2eTest, AViewerThatVanishesHoldingTheInputBlockIsNoticedAndTheBlockReleased) {
    HostUnderTest host(runner_options(true));
    for (const int how : {SIGKILL, SIGSTOP}) {
        SCOPED_TRACE(strsignal(how));
        OutOfProcessViewer viewer(host, NIMBROLAN_TEST_VIEWER);
        ASSERT_TRUE(viewer.connect(host)) << host.log();
        const std::size_t block_mark = host.log_size();
        viewer.send(R"({"type":"block_local_input","blocked":true})");
        ASSERT_TRUE(host.log_contains("local input blocked for the remote session", 20s, block_mark));
        ASSERT_TRUE(host.local_input_blocked());
        // The viewer holds Shift down as it goes.
        viewer.send(R"({"type":"key","code":"ShiftLeft","pressed":true})");
        ASSERT_TRUE(eventually([&] { return host.keys_down() == 1; }));

        const std::size_t mark = host.log_size();
        const auto vanished = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(viewer.rtc.pid(), how), 0);
        EXPECT_TRUE(host.log_contains("peer connection state changed state=disconnected", 40s, mark))
            << host.log().substr(mark);
        const auto noticed = std::chrono::duration<double>(std::chrono::steady_clock::now() - vanished);
        std::printf("%s viewer noticed after %.1f s\n", strsignal(how), noticed.count());
        EXPECT_LT(noticed, 20s);
        EXPECT_TRUE(host.log_contains("local input restored", 10s, mark)) << host.log().substr(mark);
        EXPECT_TRUE(host.local_input_free());
        EXPECT_TRUE(eventually([&] { return host.threads(kEncoderThread) == 0; }));
        // Shift is let go with the connection, not only once the server reports the viewer gone.
        EXPECT_TRUE(eventually([&] { return host.keys_down() == 0 && host.threads(kInputThread) == 0; }));

        // Only now does the server say the viewer left; the host drops what is left of the session.
        viewer.signalling.close();
        EXPECT_TRUE(eventually([&] { return host.session_released(); }));
    }
}

// Every log switch on, GStreamer's and GLib's own included, for a whole session with video and
// input: not one of the session's SRTP keys reaches the host's output, in any form bytes are printed.
TEST(HostE2eTest, NoSrtpKeyOfTheSessionReachesTheLogAtTrace) {
    HostUnderTest host(runner_options(true),
                       {{"NIMBROLAN_LOG", "trace"}, {"GST_DEBUG", "*:9"}, {"G_MESSAGES_DEBUG", "all"}});
    E2eViewer viewer(host);
    ASSERT_TRUE(viewer.connect(host)) << host.log().substr(0, 4000);
    ASSERT_TRUE(viewer.pump_until([](const auto& s) { return s.channel_open && shows_pattern(s); }));
    ASSERT_TRUE(viewer.rtc.send_text(R"({"type":"mouse_move","x":0.5,"y":0.5})"));
    EXPECT_TRUE(eventually([&] { return host.pointer() == std::pair<int, int>(320, 240); }));
    const auto keys = viewer.rtc.srtp_keys();
    ASSERT_GE(keys.size(), 2u);
    host.command("disconnect");
    EXPECT_TRUE(eventually([&] { return host.session_released(); }));
    host.command("stop");
    EXPECT_EQ(host.wait_exit(), 0);

    const std::string log = host.log();
    EXPECT_NE(log.find(" DEBUG gstreamer::"), std::string::npos) << "GStreamer's records were not bridged";
    for (const auto& key : keys) {
        ASSERT_EQ(key.size(), 30u);  // a 16-byte master key and a 14-byte salt
        const std::span<const std::uint8_t> bytes(key);
        const std::vector<std::pair<std::string, std::string>> forms = {
            {"hex", hex(bytes, false)},
            {"HEX", hex(bytes, true)},
            {"base64", base64(bytes)},
            {"master key hex", hex(bytes.first(16), false)},
            {"master key HEX", hex(bytes.first(16), true)},
            {"master key base64", base64(bytes.first(16)).substr(0, 20)},
            {"salt hex", hex(bytes.last(14), false)},
            {"memory dump", hex(bytes.first(8), false, " ")},
        };
        for (const auto& [name, text] : forms) {
            EXPECT_EQ(log.find(text), std::string::npos) << "the key's " << name << " form is in the log: " << text;
        }
    }
}

TEST(HostE2eTest, WithoutTheHostsPermissionTheBlockIsRefusedWithAWarning) {
    HostUnderTest host(runner_options(false));
    E2eViewer viewer(host);
    ASSERT_TRUE(viewer.connect(host)) << host.log();
    ASSERT_TRUE(viewer.pump_until([](const auto& s) { return s.channel_open; }));
    ASSERT_TRUE(viewer.rtc.send_text(R"({"type":"block_local_input","blocked":true})"));
    EXPECT_TRUE(host.log_contains("controller requested input blocking, but the device did not allow it"));
    EXPECT_TRUE(host.local_input_free());
    EXPECT_EQ(host.threads(kBlockThread), 0);
}

TEST(HostE2eTest, AnOfferWhoseFingerprintWasAlteredAfterTaggingIsRefused) {
    HostUnderTest host(runner_options(false));
    E2eViewer viewer(host);
    ASSERT_EQ(viewer.signalling.authenticate(host.password()).result, "confirmed");
    const std::string offer = viewer.rtc.create_offer();
    auto tag = auth::sign_offer(*viewer.signalling.keys(), offer);
    ASSERT_TRUE(tag.ok());
    viewer.signalling.send_offer(tamper_fingerprint(offer), *tag);
    EXPECT_FALSE(viewer.wait_for_answer(5s));
    EXPECT_EQ(viewer.rejected, std::optional<std::string>("protocol"));
    EXPECT_FALSE(viewer.answered);
    // The stream started when the viewer was authenticated goes with the refusal.
    EXPECT_TRUE(eventually([&] { return host.session_released(); }, 5s));
    EXPECT_EQ(host.log().find("peer connection state changed"), std::string::npos);
}

// On the signalling path, an attacker keeps a genuine viewer's tagged fingerprint line but hides it
// behind a character the tag's reader trims and others do not, and adds its own line after it; then
// it answers DTLS with its own certificate. The host must refuse the offer before any connection.
TEST(HostE2eTest, AnOfferThatHidesTheAuthenticatedFingerprintFromOtherReadersIsRefused) {
    HostUnderTest host(runner_options(true));
    for (const char* disguise : {"\u00A0", "\r", "\u2028"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(disguise)));
        const std::size_t mark = host.log_size();
        E2eViewer attacker(host);
        ASSERT_EQ(attacker.signalling.authenticate(host.password()).result, "confirmed");
        // The genuine viewer's offer and its tag, as they passed through the server.
        WebrtcOfferer genuine;
        const std::string genuine_offer = genuine.create_offer();
        const auto tag = auth::sign_offer(*attacker.signalling.keys(), genuine_offer);
        ASSERT_TRUE(tag.ok());
        const std::string genuine_line = "a=fingerprint:" + offer_fingerprint(genuine_offer);

        std::string offer = attacker.rtc.create_offer();
        const std::string own_line = "a=fingerprint:" + offer_fingerprint(offer);
        for (auto at = offer.find(own_line); at != std::string::npos; at = offer.find(own_line, at)) {
            const std::string both = disguise + genuine_line + "\r\n" + own_line;
            offer.replace(at, own_line.size(), both);
            at += both.size();
        }
        ASSERT_EQ(auth::sdp_fingerprint(offer), auth::sdp_fingerprint(genuine_offer));
        attacker.signalling.send_offer(offer, *tag);

        EXPECT_FALSE(attacker.wait_for_answer(10s)) << host.log().substr(mark);
        if (attacker.answered) attacker.pump_until([](const auto& s) { return s.decoded_frames > 0; }, 10s);
        EXPECT_EQ(attacker.rtc.snapshot().decoded_frames, 0);
        EXPECT_TRUE(attacker.hangup && attacker.hangup->starts_with("invalid SDP offer: ")) << attacker.hangup.value_or("");
        // The failed start's input thread ends once the start has let go of everything.
        EXPECT_TRUE(eventually([&] { return host.session_released(); }));
        EXPECT_EQ(host.threads(kEncoderThread), 0);
        EXPECT_EQ(host.log().find("state=connected", mark), std::string::npos);
    }
}

TEST(HostE2eTest, AViewerWhoseCertificateDoesNotMatchItsAuthenticatedOfferGetsNothing) {
    HostUnderTest host(runner_options(true));
    // The offer is tagged as sent, but its fingerprint is not the certificate the viewer presents, as
    // when a relay re-terminates DTLS with its own.
    E2eViewer relay(host, WebrtcOfferer::Options{.tamper_fingerprint = true});
    ASSERT_TRUE(relay.connect(host)) << host.log();
    relay.pump_until([](const auto&) { return false; }, 8s);
    for (int i = 0; i < 3; ++i) {
        (void)relay.rtc.send_text(R"({"type":"key","code":"KeyZ","pressed":true})");
        (void)relay.rtc.send_text(R"({"type":"key","code":"KeyZ","pressed":false})");
        (void)relay.rtc.send_text(R"({"type":"block_local_input","blocked":true})");
    }
    EXPECT_TRUE(host.window().drain(1s).empty());
    EXPECT_EQ(relay.rtc.snapshot().decoded_frames, 0);
    EXPECT_TRUE(host.local_input_free());
    const std::string log = host.log();
    EXPECT_NE(log.find("peer connection state changed state=failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("state=connected"), std::string::npos) << log;
    EXPECT_EQ(host.threads(kEncoderThread), 0);
}

}  // namespace
}  // namespace nimbrolan::testing
