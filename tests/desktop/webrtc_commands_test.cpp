// The commands with real WebRTC sessions on an Xvfb screen, over loopback: the self-view slot, and a
// whole viewer connection through the viewer commands against a hosting host, at trace level, without a
// secret in the log. Runs in the loopback-only network namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "agent/session/session.h"
#include "auth/base64.h"
#include "tests/agent/log_capture.h"
#include "tests/desktop/command_harness.h"
#include "tests/support/scripted_viewer.h"
#include "tests/support/signaling_test_server.h"
#include "tests/support/timeline.h"
#include "tests/support/webrtc_offerer.h"
#include "tests/support/xvfb.h"

namespace nimbrolan::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CommandHarness;
using nimbrolan::testing::WebrtcOfferer;

// Real sessions, with every start and close written down in order.
class RecordedSessions final : public host::SessionStarter {
  public:
    boost::asio::awaitable<Result<host::StartedSession>> start_session(std::string offer, std::string fingerprint,
                                                                       host::SessionConfig config,
                                                                       rt::Sender<protocol::Signal> candidates) override {
        // Taking the number before the await keeps numbers unique even if starts overlap, and a
        // failed start still uses one up. So after start 3 fails, the next selfview_start is
        // "start 4" and its stop logs "close 4".
        const int n = ++starts_;
        record("start " + std::to_string(n));
        auto started = co_await inner_->start_session(std::move(offer), std::move(fingerprint), config,
                                                     std::move(candidates));
        // A failed start is logged as "failed n" and its error goes back to the command unchanged,
        // with nothing wrapped. The slot then holds no session that could be closed later.
        if (!started.ok()) {
            record("failed " + std::to_string(n));
            co_return started;
        }
        // The real session is swapped for a wrapper that owns it, so a close issued by the
        // commands is logged under the same number as its start.
        started->session = std::make_unique<Recorded>(this, n, std::move(started->session));
        co_return started;
    }

    // Returns a copy taken under the lock, so the test can compare whole logs while sessions may
    // record from other threads.
    std::vector<std::string> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }

  private:
    // Candidates pass straight through, and only close leaves an entry. That entry is written
    // before the inner close runs, so it appears even if that close fails. The raw owner pointer
    // requires the recorder to outlive every session it wrapped.
    struct Recorded final : host::Session {
        Recorded(RecordedSessions* recorder, int number, std::unique_ptr<host::Session> session)
            : owner(recorder), n(number), inner(std::move(session)) {}
        boost::asio::awaitable<Status> add_remote_candidate(std::string c, std::optional<std::string> mid,
                                                            std::optional<std::uint16_t> index) override {
            co_return co_await inner->add_remote_candidate(std::move(c), std::move(mid), index);
        }
        boost::asio::awaitable<Status> close() override {
            owner->record("close " + std::to_string(n));
            co_return co_await inner->close();
        }
        RecordedSessions* owner;
        int n;
        std::unique_ptr<host::Session> inner;
    };

    void record(std::string entry) {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(entry));
    }

    // Every start is passed on to the real WebRTC session starter.
    std::shared_ptr<host::SessionStarter> inner_ = session::webrtc_sessions();
    std::atomic<int> starts_{0};
    std::mutex mutex_;
    std::vector<std::string> log_;
};

struct WebrtcCommandsTest : ::testing::Test {
    // All members are built before this body runs, and the harness is still empty then. Setting
    // DISPLAY first and emplacing the harness afterwards means the commands only ever see this
    // Xvfb screen.
    WebrtcCommandsTest() : xvfb(nimbrolan::testing::Xvfb::Options{.width = 640, .height = 480, .depth = 24, .extra_args = {}}) {
        ::setenv("DISPLAY", xvfb.display().c_str(), 1);
        CommandTableOptions options;
        // The command table gets a copy of the shared pointer, so the test and the commands share
        // one recorder.
        options.sessions = sessions;
        harness.emplace(std::move(options));
    }
    // Empties the harness before any member destructor runs, while the screen, the recorder and
    // the log capture still exist.
    ~WebrtcCommandsTest() override { harness.reset(); }

    // Builds the selfview_start arguments, for example {"offerSdp":"v=0..."}.
    std::string offer_args(const std::string& sdp) { return json{{"offerSdp", sdp}}.dump(); }

    // Declared first, so it is built before and torn down after every other member.
    nimbrolan::testing::LogCapture log;
    nimbrolan::testing::Xvfb xvfb;
    std::shared_ptr<RecordedSessions> sessions = std::make_shared<RecordedSessions>();
    std::optional<CommandHarness> harness;
};

using Log = std::vector<std::string>;

TEST_F(WebrtcCommandsTest, SelfViewKeepsOneSessionReplacesItAndStopsIt) {
    // Stopping an empty slot is not an error and records nothing.
    EXPECT_EQ(harness->ok("selfview_stop"), "null");

    WebrtcOfferer first;
    const auto answer = json::parse(harness->ok("selfview_start", offer_args(first.create_offer())));
    ASSERT_TRUE(answer.is_string());
    const std::string sdp = answer;
    // No candidates trickle for the self-view, so the answer must carry them inline, on the
    // loopback address.
    EXPECT_NE(sdp.find("a=candidate:"), std::string::npos) << "the answer carries the candidates itself";
    EXPECT_NE(sdp.find("127.0.0.1"), std::string::npos) << sdp;
    first.set_answer(sdp);
    // Nothing trickles: the page's connection comes up on the answer's candidates alone.
    EXPECT_TRUE(first.wait_for([](const auto& s) { return s.decoded_frames > 0; }, 30s))
        << first.snapshot().connection_state;

    WebrtcOfferer second;
    EXPECT_TRUE(json::parse(harness->ok("selfview_start", offer_args(second.create_offer()))).is_string());
    // Starting while a session runs replaces it, and the log order shows the old one closed before
    // the new one started.
    EXPECT_EQ(sessions->log(), (Log{"start 1", "close 1", "start 2"})) << "the first closed before the second started";

    // An argument error touches nothing; a failed start leaves the slot empty.
    EXPECT_EQ(harness->error("selfview_start", R"({"offer":"v=0"})"),
              "invalid args `offerSdp` for command `selfview_start`: command selfview_start missing required key offerSdp");
    // A missing offerSdp is refused while decoding, before start_session, so the log stays at
    // three entries.
    EXPECT_EQ(sessions->log().size(), 3u);
    const std::string failed = harness->error("selfview_start", offer_args("not an offer"));
    EXPECT_FALSE(failed.empty());
    // A start with a bad offer still closes session 2 first. Start 3 then fails, which leaves the
    // slot empty.
    EXPECT_EQ(sessions->log(), (Log{"start 1", "close 1", "start 2", "close 2", "start 3", "failed 3"}));
    EXPECT_EQ(harness->ok("selfview_stop"), "null");
    // With the slot empty after the failure, this stop has nothing to close and adds no entry.
    EXPECT_EQ(sessions->log().size(), 6u) << "nothing left to close";

    WebrtcOfferer third;
    EXPECT_TRUE(json::parse(harness->ok("selfview_start", offer_args(third.create_offer()))).is_string());
    EXPECT_EQ(harness->ok("selfview_stop"), "null");
    EXPECT_EQ(sessions->log().back(), "close 4");
    EXPECT_EQ(harness->ok("selfview_stop"), "null");
    // A second stop finds nothing left, so the last entry is unchanged.
    EXPECT_EQ(sessions->log().back(), "close 4");
}

TEST_F(WebrtcCommandsTest, AViewerConnectsThroughTheCommandsAndTheTraceLogHoldsNoSecret) {
    nimbrolan::testing::SignalingTestServer server;
    log.take();
    ASSERT_EQ(harness->ok("host_start", json{{"server", server.url()}, {"allowBlockInput", false}}.dump()), "null");
    ASSERT_TRUE(harness->wait_for_event(R"("state":"password")"));
    const auto device_id = server.wait_for_device().value_or("");
    // Takes the password from the second recorded event, the announcement awaited above.
    const std::string password = json::parse(harness->events()[1].payload)["detail"];
    // A recognisable TURN credential is handed to the device so the final log can be searched for
    // it.
    const std::string turn_credential = "turn-secret-Kp3wQ";
    ASSERT_TRUE(server.send_ice_servers_to_device(
        device_id, R"([{"urls":["turn:127.0.0.1:9"],"username":"u1","credential":")" + turn_credential + "\"}]"));

    // A wrong password first: the host refuses it.
    nimbrolan::testing::ScriptedViewer signalling(server.port(), device_id);
    // The scripted viewer joins the device's room first, and the host sees it as a peer.
    ASSERT_EQ(signalling.next()["type"], "peer_joined");
    // One handshake round: viewer_auth_start runs the viewer's side locally, and its message is
    // relayed to the host as pake_start. The host's pake_reply then supplies the message and proof
    // for viewer_auth_finish. The command handle is returned with them.
    auto handshake = [&](const std::string& pw) {
        const auto started =
            json::parse(harness->ok("viewer_auth_start", json{{"deviceId", device_id}, {"password", pw}}.dump()));
        signalling.send_signal({{"type", "pake_start"}, {"message", started["message"]}});
        const auto reply = signalling.next_of("signal/pake_reply");
        EXPECT_EQ(reply["type"], "signal") << reply.dump();
        return std::tuple{started["handle"].get<std::uint64_t>(), reply["signal"]["message"].get<std::string>(),
                          reply["signal"]["proof"].get<std::string>()};
    };
    const auto [bad_handle, bad_message, bad_proof] = handshake("zzzzzz");
    EXPECT_EQ(harness->error("viewer_auth_finish",
                             json{{"handle", bad_handle}, {"message", bad_message}, {"proof", bad_proof}}.dump()),
              "wrong_password");
    // A made-up confirm is sent, 43 'A' characters plus one padding character (44 base64
    // characters). The host still refuses it with wrong_password.
    signalling.send_signal({{"type", "pake_confirm"}, {"proof", std::string(43, 'A') + "="}});
    EXPECT_EQ(signalling.next_of("signal/rejected")["signal"]["reason"], "wrong_password");

    // The same signalling connection is reused, so a refused attempt does not end the viewer's
    // session with the host.
    const auto [handle, message, device_proof] = handshake(password);
    const std::string viewer_proof = json::parse(
        harness->ok("viewer_auth_finish", json{{"handle", handle}, {"message", message}, {"proof", device_proof}}.dump()));
    signalling.send_signal({{"type", "pake_confirm"}, {"proof", viewer_proof}});
    ASSERT_TRUE(harness->wait_for_event(R"("state":"viewer_authenticated")"));

    WebrtcOfferer rtc;
    const std::string offer = rtc.create_offer();
    // The offer is tagged with the handshake's keys and sent alongside it. The host's answer
    // carries its own tag, which viewer_verify_answer must accept ("null") before the answer is
    // applied.
    const std::string tag = json::parse(harness->ok("viewer_sign_offer", json{{"handle", handle}, {"sdp", offer}}.dump()));
    signalling.send_signal({{"type", "offer"}, {"sdp", offer}, {"auth", tag}});
    const auto answer = signalling.next_of("signal/answer", 30s);
    ASSERT_EQ(answer["type"], "signal") << answer.dump();
    EXPECT_EQ(harness->ok("viewer_verify_answer",
                          json{{"handle", handle}, {"sdp", answer["signal"]["sdp"]}, {"auth", answer["signal"]["auth"]}}.dump()),
              "null");
    rtc.set_answer(answer["signal"]["sdp"]);

    // Candidates both ways until the screen arrives.
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    bool streaming = false;
    while (!streaming && std::chrono::steady_clock::now() < deadline) {
        for (const auto& [mline, candidate] : rtc.take_local_candidates()) {
            signalling.send_signal({{"type", "ice_candidate"}, {"candidate", candidate}, {"sdp_mline_index", mline}});
        }
        for (auto m = signalling.next(10ms); m["type"] != "(nothing)"; m = signalling.next(10ms)) {
            if (m["type"] == "signal" && m["signal"]["type"] == "ice_candidate") {
                const auto& s = m["signal"];
                rtc.add_remote_candidate(s["sdp_mline_index"].is_number() ? s["sdp_mline_index"].get<unsigned>() : 0,
                                         s["candidate"]);
            }
        }
        streaming = rtc.snapshot().decoded_frames > 0;
    }
    EXPECT_TRUE(streaming) << rtc.snapshot().connection_state;
    // After the viewer connects, the host announces a fresh password. The returned index locates
    // that event so its value can be searched for in the log too.
    const auto rotated = harness->wait_for_event(R"("state":"password")", 2);
    ASSERT_TRUE(rotated);
    const std::string next_password = json::parse(harness->events()[*rotated].payload)["detail"];

    EXPECT_EQ(harness->ok("viewer_auth_end", json{{"handle", handle}}.dump()), "null");
    EXPECT_EQ(harness->ok("host_stop"), "null");
    // host_stop returns at once, and the stopped state arrives later as an event, hence the
    // 30-second wait.
    ASSERT_TRUE(harness->wait_for_event(R"("state":"stopped")", 0, 30s));

    const std::string lines = log.take();
    // The filter lets everything through: the session's debug lines and the libraries' own records.
    EXPECT_NE(lines.find("INFO nimbrolan_agent::session: peer connection state changed state=connected"),
              std::string::npos);
    EXPECT_NE(lines.find("DEBUG gstreamer::webrtcbin"), std::string::npos);
    EXPECT_NE(lines.find("nimbrolan_agent::session"), std::string::npos);
    // Every secret seen in the run, including the proof of the refused attempt, must appear
    // nowhere in the captured text.
    for (const auto& [what, secret] : std::initializer_list<std::pair<const char*, std::string>>{
             {"password", password},
             {"next password", next_password},
             {"device proof", device_proof},
             {"viewer proof", viewer_proof},
             {"refused proof", bad_proof},
             {"TURN credential", turn_credential}}) {
        EXPECT_EQ(lines.find(secret), std::string::npos) << what << " in the log";
    }
    // The store's key is read under its mutex, and only a 40-character prefix of its base64 form
    // is searched for.
    std::lock_guard lock(harness->store->mutex);
    ASSERT_TRUE(harness->store->key);
    const std::string key64 = auth::base64_encode(*harness->store->key);
    EXPECT_EQ(lines.find(key64.substr(0, 40)), std::string::npos) << "device key in the log";
}

}  // namespace
}  // namespace nimbrolan::desktop
