// The hosting commands against the signalling test server, and a whole viewer handshake through the
// viewer commands against a hosting host, logged at trace level without a secret in the log.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include <nlohmann/json.hpp>

#include "agent/protocol/json_writer.h"
#include "auth/base64.h"
#include "desktop/core/hosting.h"
#include "tests/agent/log_capture.h"
#include "tests/desktop/command_harness.h"
#include "tests/support/raw_ws_server.h"
#include "tests/support/scripted_viewer.h"
#include "tests/support/signaling_test_server.h"

namespace nimbrolan::desktop {
namespace {

using namespace std::chrono_literals;
using testing::CommandHarness;
using testing::Event;

// SHA-256 fingerprint that every started session puts into its SDP answer through
// `sdp_with_fingerprint`.
constexpr char kAnswerFingerprint[] = "sha-256 AA:BB:CC:DD";

// Sessions that answer at once and remember the settings each start got.
class RecordingSessions final : public host::SessionStarter {
  public:
    // Ignores every argument but the settings and the signal sender goes unused. It records the
    // settings, then answers at once with an idle session and an SDP answer that carries
    // `kAnswerFingerprint`.
    boost::asio::awaitable<Result<host::StartedSession>> start_session(std::string, std::string, host::SessionConfig config,
                                                                       rt::Sender<protocol::Signal>) override {
        {
            // The test thread reads `configs` under this same mutex while a start may be running
            // on the host's thread.
            std::lock_guard lock(mutex);
            configs.push_back(config);
        }
        // The returned `Idle` holds a reference to `closed`, so this object must outlive every
        // session it hands out; the fixture's `shared_ptr` keeps it alive.
        co_return host::StartedSession{std::make_unique<Idle>(closed),
                                       nimbrolan::testing::sdp_with_fingerprint(kAnswerFingerprint)};
    }
    std::mutex mutex;
    std::vector<host::SessionConfig> configs;
    // Counts `close()` calls summed over every session started here. The page-gone test expects
    // exactly 1.
    std::atomic<int> closed{0};

  private:
    // Accepts every remote candidate without acting on it; its only effect is bumping the shared
    // close count.
    struct Idle final : host::Session {
        explicit Idle(std::atomic<int>& closed_count) : closed_count_(closed_count) {}
        boost::asio::awaitable<Status> add_remote_candidate(std::string, std::optional<std::string>,
                                                            std::optional<std::uint16_t>) override {
            co_return Status{};
        }
        boost::asio::awaitable<Status> close() override {
            ++closed_count_;
            co_return Status{};
        }
        std::atomic<int>& closed_count_;
    };
};

struct HostingTest : ::testing::Test {
    // `options()` reads `sessions`, which is declared before `harness` and so is already built
    // here. Moving `harness` above `sessions` would hand the table a null starter.
    HostingTest() : harness(options()) {}
    CommandTableOptions options() {
        CommandTableOptions o;
        o.sessions = sessions;
        return o;
    }
    std::string start_args(const std::string& address, bool allow_block_input = false) {
        std::string args = R"({"server":)";
        protocol::json::append_string(args, address);
        return args + R"(,"allowBlockInput":)" + (allow_block_input ? "true" : "false") + "}";
    }
    // Lists the `state` of every event in order. It assumes each payload is JSON with a string
    // `state`; the conversion throws on any other payload.
    std::vector<std::string> states() {
        std::vector<std::string> out;
        for (const auto& e : harness.events()) out.push_back(nlohmann::json::parse(e.payload)["state"]);
        return out;
    }

    nimbrolan::testing::SignalingTestServer server;
    std::shared_ptr<RecordingSessions> sessions = std::make_shared<RecordingSessions>();
    CommandHarness harness;
};

// Shows that `state` comes before `detail`, that a missing detail becomes JSON null, and that
// quotes and newlines are escaped. The invalid byte 0xff becomes U+FFFD, encoded as EF BF BD.
TEST(HostStatusPayload, CompactInOrder) {
    EXPECT_EQ(host_status_payload("online", "123456789"), R"({"state":"online","detail":"123456789"})");
    EXPECT_EQ(host_status_payload("waiting", std::nullopt), R"({"state":"waiting","detail":null})");
    EXPECT_EQ(host_status_payload("error", "a \"b\"\n\xff"), "{\"state\":\"error\",\"detail\":\"a \\\"b\\\"\\n\xEF\xBF\xBD\"}");
}

TEST_F(HostingTest, StartReportsTheHostsStatusesAndStopEndsItWithStopped) {
    // With no host, the steering commands answer null and do nothing.
    for (const char* command : {"host_stop", "host_new_password", "host_disconnect_viewer"}) {
        EXPECT_EQ(harness.ok(command), "null") << command;
    }
    // The trailing slashes on the address still let the host reach the server.
    EXPECT_EQ(harness.ok("host_start", start_args(server.url() + "//")), "null");
    // The first two events are `online`, carrying the device ID, then `password`, carrying a
    // six-character password.
    ASSERT_TRUE(harness.wait_for_event(R"("state":"password")")) << ::testing::PrintToString(harness.events());
    const auto device_id = server.wait_for_device();
    ASSERT_TRUE(device_id);
    auto events = harness.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], (Event{"host-status", R"({"state":"online","detail":")" + *device_id + "\"}"}));
    const auto password = nlohmann::json::parse(events[1].payload)["detail"].get<std::string>();
    EXPECT_EQ(password.size(), 6u);
    EXPECT_NE(server.last_hello().find("\"name\":\"test-host\""), std::string::npos) << server.last_hello();

    EXPECT_EQ(harness.ok("host_new_password"), "null");
    // The second argument is the event index to search from. Starting at 2 skips the first
    // password, which sits at index 1.
    const auto second = harness.wait_for_event(R"("state":"password")", 2);
    ASSERT_TRUE(second);
    EXPECT_NE(nlohmann::json::parse(harness.events()[*second].payload)["detail"], password);

    EXPECT_EQ(harness.ok("host_stop"), "null");
    ASSERT_TRUE(harness.wait_for_event(R"("state":"stopped")"));
    EXPECT_TRUE(server.wait_device_gone(*device_id));
    // Gives any late event time to arrive, so the check below proves that `stopped` really is the
    // last one.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(harness.events().back(), (Event{"host-status", R"({"state":"stopped","detail":null})"}));
    // The key store was read once, for the one start.
    EXPECT_EQ(harness.store->loads, 1);

    // The queue is gone: more commands answer null and nothing more is reported.
    const auto count = harness.events().size();
    EXPECT_EQ(harness.ok("host_new_password"), "null");
    EXPECT_EQ(harness.ok("host_stop"), "null");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(harness.events().size(), count);
}

// Two starts in a row, the second with block input allowed.
TEST_F(HostingTest, ASecondStartStopsTheFirstHostAndReadsTheStoreOnce) {
    ASSERT_EQ(harness.ok("host_start", start_args(server.url())), "null");
    ASSERT_TRUE(harness.wait_for_event(R"("state":"password")"));
    const auto first = server.wait_for_device();
    ASSERT_TRUE(first);
    const auto before = harness.events().size();

    ASSERT_EQ(harness.ok("host_start", start_args(server.url(), true)), "null");
    // Searching from `before` finds only the second host's events.
    ASSERT_TRUE(harness.wait_for_event(R"("state":"online")", before));
    ASSERT_TRUE(harness.wait_for_event(R"("state":"password")", before));
    EXPECT_EQ(harness.store->loads, 1);
    // The same key: the same device registered twice, and the server gives it the same ID again.
    EXPECT_EQ(server.registered_devices(), (std::vector<std::string>{*first, *first}));
    std::this_thread::sleep_for(200ms);
    // The first host ended, but the page sees the second one only: no "stopped" or "error" of the first.
    const auto shown = states();
    // Slices off the events before the second start. Exactly `online` then `password` must follow,
    // with nothing from the replaced host.
    EXPECT_EQ(std::vector<std::string>(shown.begin() + static_cast<std::ptrdiff_t>(before), shown.end()),
              (std::vector<std::string>{"online", "password"}));
    EXPECT_TRUE(server.device_connected(*first)) << "the second host runs on";
}

TEST_F(HostingTest, AFailingStoreFailsTheStartWithItsChainAndIsTriedAgain) {
    {
        std::lock_guard lock(harness.store->mutex);
        // The fake store's load now fails with this text, which should come back as the cause in
        // the command error.
        harness.store->load_error = "org.freedesktop.secrets was not provided by any .service files";
    }
    // A store failure fails the command itself, unlike a server failure, and prefixes the store's
    // own message.
    EXPECT_EQ(harness.error("host_start", start_args(server.url())),
              "reading the device key from the OS credential store: org.freedesktop.secrets was not provided by "
              "any .service files");
    EXPECT_EQ(harness.store->loads, 1);
    std::this_thread::sleep_for(200ms);
    // A start that failed in the store reports no event and registers nothing.
    EXPECT_TRUE(harness.events().empty());
    EXPECT_TRUE(server.registered_devices().empty());
    EXPECT_EQ(harness.ok("host_stop"), "null");

    {
        std::lock_guard lock(harness.store->mutex);
        harness.store->load_error.reset();
    }
    EXPECT_EQ(harness.ok("host_start", start_args(server.url())), "null");
    ASSERT_TRUE(harness.wait_for_event(R"("state":"password")"));
    // A failed load is not kept: the next start reads the store again.
    EXPECT_EQ(harness.store->loads, 2);

    // Once loaded the key is kept: a failing store no longer matters, and the running host keeps running.
    {
        std::lock_guard lock(harness.store->mutex);
        // From here loads would fail, but the key is already held.
        harness.store->load_error = "gone";
    }
    const auto id = server.wait_for_device();
    ASSERT_TRUE(id);
    const auto before = harness.events().size();
    EXPECT_EQ(harness.ok("host_start", start_args(server.url())), "null");
    ASSERT_TRUE(harness.wait_for_event(R"("state":"password")", before));
    // Still two loads: the third start reused the key, and its host came up.
    EXPECT_EQ(harness.store->loads, 2);
}

TEST_F(HostingTest, AnUnreachableServerIsAnErrorEventNotAFailedCommand) {
    // Port 1 on loopback has nothing listening, so the connection fails after the command has
    // already answered.
    EXPECT_EQ(harness.ok("host_start", start_args("ws://127.0.0.1:1")), "null");
    const auto at = harness.wait_for_event(R"("state":"error")");
    ASSERT_TRUE(at);
    const auto detail = nlohmann::json::parse(harness.events()[*at].payload)["detail"].get<std::string>();
    // The error detail names the address that could not be reached.
    EXPECT_NE(detail.find("ws://127.0.0.1:1"), std::string::npos) << detail;
    // An unreachable server produces a single `error` event and nothing before it.
    EXPECT_EQ(harness.events().size(), 1u);
    // The ended host's queue is still in place; commands to it are dropped.
    EXPECT_EQ(harness.ok("host_new_password"), "null");
    EXPECT_EQ(harness.ok("host_disconnect_viewer"), "null");
    std::this_thread::sleep_for(200ms);
    // The dropped commands added no events.
    EXPECT_EQ(harness.events().size(), 1u);
}

// Every text that must never reach the log, in the forms it could take there.
void expect_absent(const std::string& log, const std::string& what, const std::string& secret) {
    // An empty secret would be found at position 0 of any log, so it is rejected first, naming
    // what it stood for.
    ASSERT_FALSE(secret.empty()) << what;
    EXPECT_EQ(log.find(secret), std::string::npos) << what << " found in the log";
}

// Lowercase hex, high nibble first, two digits per byte. For example, {0x0f, 0xa0} gives `0fa0`.
std::string hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST_F(HostingTest, AWholeViewerHandshakeThroughTheCommandsLeavesNoSecretInTheTraceLog) {
    // Captures every log line written until `take()` below.
    nimbrolan::testing::LogCapture log;  // every target at trace level
    ASSERT_EQ(harness.ok("host_start", start_args(server.url(), true)), "null");
    ASSERT_TRUE(harness.wait_for_event(R"("state":"password")"));
    const auto device_id = server.wait_for_device().value_or("");
    // Index 1 is the first password event, after `online` at index 0.
    const std::string password = nlohmann::json::parse(harness.events()[1].payload)["detail"];
    const std::string turn_credential = "turn-secret-Xq7vZ";
    // Gives the host a TURN server whose credential must reach the session settings but never the
    // log.
    ASSERT_TRUE(server.send_ice_servers_to_device(
        device_id, R"([{"urls":["turn:127.0.0.1:3478"],"username":"u1","credential":")" + turn_credential + "\"}]"));

    // A frame the host cannot read: it says so in the log and goes on.
    ASSERT_TRUE(server.to_device(device_id, nimbrolan::testing::ServerAction::frame("{\"type\":\"welcome\"")));

    // The viewer joins the host's device through the same signalling server, and the host's side
    // learns of it first.
    nimbrolan::testing::ScriptedViewer viewer(server.port(), device_id);
    ASSERT_EQ(viewer.next()["type"], "peer_joined");

    // The page's part, with every cryptographic step behind a command.
    const auto started = nlohmann::json::parse(
        harness.ok("viewer_auth_start", R"({"deviceId":")" + device_id + R"(","password":")" + password + "\"}"));
    const std::uint64_t handle = started["handle"];
    viewer.send_signal({{"type", "pake_start"}, {"message", started["message"]}});
    const auto reply = viewer.next_of("signal/pake_reply");
    ASSERT_EQ(reply["type"], "signal") << reply.dump();
    const std::string device_proof = reply["signal"]["proof"];
    // Finishing with the device's message and proof yields the viewer's proof, sent back as
    // `pake_confirm`.
    const auto viewer_proof = nlohmann::json::parse(harness.ok(
        "viewer_auth_finish", nlohmann::json{{"handle", handle}, {"message", reply["signal"]["message"]}, {"proof", device_proof}}
                                  .dump()));
    viewer.send_signal({{"type", "pake_confirm"}, {"proof", viewer_proof}});
    // The host reports `viewer_authenticated` only after the viewer's confirmation has arrived.
    ASSERT_TRUE(harness.wait_for_event(R"("state":"viewer_authenticated")"));

    const std::string offer = nimbrolan::testing::sdp_with_fingerprint("sha-256 01:02:03:04");
    // The returned tag authenticates this offer's SDP under the handle's exchange.
    const auto tag = nlohmann::json::parse(
        harness.ok("viewer_sign_offer", nlohmann::json{{"handle", handle}, {"sdp", offer}}.dump()));
    viewer.send_signal({{"type", "offer"}, {"sdp", offer}, {"auth", tag}});
    const auto answer = viewer.next_of("signal/answer");
    ASSERT_EQ(answer["type"], "signal") << answer.dump();
    // The answer's own `auth` matches the answer's SDP, so verification answers null.
    EXPECT_EQ(harness.ok("viewer_verify_answer", nlohmann::json{{"handle", handle},
                                                                 {"sdp", answer["signal"]["sdp"]},
                                                                 {"auth", answer["signal"]["auth"]}}
                                                     .dump()),
              "null");
    // The tag made for the offer does not authenticate the answer's SDP, so verification fails
    // with this message.
    EXPECT_EQ(harness.error("viewer_verify_answer",
                            nlohmann::json{{"handle", handle}, {"sdp", answer["signal"]["sdp"]}, {"auth", tag}}.dump()),
              "DTLS fingerprint is not authenticated");
    ASSERT_TRUE(harness.wait_for_event(R"("state":"answered")"));
    // Ends the exchange; the handle is not used after this.
    EXPECT_EQ(harness.ok("viewer_auth_end", nlohmann::json{{"handle", handle}}.dump()), "null");

    // The host's choice reached the session, and the TURN server with it.
    {
        std::lock_guard lock(sessions->mutex);
        ASSERT_EQ(sessions->configs.size(), 1u);
        // The `allowBlockInput` flag given to `host_start` reached the session settings.
        EXPECT_TRUE(sessions->configs[0].allow_block_input);
        // The TURN server sent by the server is the one ICE server in the settings.
        ASSERT_EQ(sessions->configs[0].ice_servers.size(), 1u);
    }
    // Searching from index 2 finds a password event after the first. Its value, too, must stay out
    // of the log.
    const auto rotated = harness.wait_for_event(R"("state":"password")", 2);
    ASSERT_TRUE(rotated);
    const std::string next_password = nlohmann::json::parse(harness.events()[*rotated].payload)["detail"];

    EXPECT_EQ(harness.ok("host_stop"), "null");
    ASSERT_TRUE(harness.wait_for_event(R"("state":"stopped")"));
    viewer.close();

    const std::string lines = log.take();
    // The malformed frame sent earlier was logged as a warning, proof that the capture saw the
    // host's lines.
    EXPECT_NE(lines.find("WARN nimbrolan_agent::host: ignoring malformed server message"), std::string::npos) << lines;
    expect_absent(lines, "password", password);
    expect_absent(lines, "next password", next_password);
    expect_absent(lines, "device proof", device_proof);
    expect_absent(lines, "viewer proof", viewer_proof.get<std::string>());
    expect_absent(lines, "TURN credential", turn_credential);
    // The lock is held to the end of the test, because `key` is read under it twice.
    std::lock_guard lock(harness.store->mutex);
    ASSERT_TRUE(harness.store->key);
    expect_absent(lines, "device key (hex)", hex(*harness.store->key));
    // Checks a 40-character prefix of the base64 form of the key.
    expect_absent(lines, "device key (base64)", auth::base64_encode(*harness.store->key).substr(0, 40));
}


// ---- which host the page sees, and the page going away ----

// Registers every device that connects and then reads nothing more: a host's close is never answered,
// so a stopped host ends only when it gives up on the close (five seconds).
struct StallingServer {
    // Runs once per connection. Each device registers under a fixed ID, and `ended` counts
    // connections that hang up within 60 seconds.
    nimbrolan::testing::RawWsServer server{[this](nimbrolan::testing::RawWsPeer& peer) {
        if (!peer.accept_upgrade() || !peer.register_device("123456789")) return;
        ++registered;
        if (peer.wait_for_hangup(60s)) ++ended;
    }};
    std::atomic<int> registered{0};
    std::atomic<int> ended{0};
};

// Two hosts against a server that never answers a close.
TEST_F(HostingTest, AReplacedHostsLateEventsNeverFollowItsSuccessorsButAStoppedHostStillReportsStopped) {
    StallingServer stalling;
    ASSERT_EQ(harness.ok("host_start", start_args(stalling.server.url())), "null");
    ASSERT_TRUE(harness.wait_for_event(R"("state":"password")"));
    const auto before = harness.events().size();
    ASSERT_EQ(harness.ok("host_start", start_args(stalling.server.url())), "null");
    const auto online = harness.wait_for_event(R"("state":"online")", before);
    ASSERT_TRUE(online);
    // The first host gives up on its close after five seconds and ends; nothing of it reaches the page.
    for (int i = 0; i < 100 && stalling.ended < 1; ++i) std::this_thread::sleep_for(100ms);
    // The replaced host ended within the ten seconds of polling.
    ASSERT_EQ(stalling.ended, 1);
    // Leaves time for any event of the ended host to arrive before the check.
    std::this_thread::sleep_for(300ms);
    auto shown = states();
    // From the second `online` on, the page sees only the second host, and no `stopped` at all.
    EXPECT_EQ(std::vector<std::string>(shown.begin() + static_cast<std::ptrdiff_t>(*online), shown.end()),
              (std::vector<std::string>{"online", "password"}));
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "stopped"), 0);

    // host_stop ends the host the page sees: its "stopped" comes, late as it is, and is the last event.
    EXPECT_EQ(harness.ok("host_stop"), "null");
    // The wait is longer than the five seconds the stopping host spends on its unanswered close.
    ASSERT_TRUE(harness.wait_for_event(R"("state":"stopped")", before, 15s));
    // The server's reader sees the connection end a moment after the host has reported it.
    for (int i = 0; i < 50 && stalling.ended < 2; ++i) std::this_thread::sleep_for(100ms);
    // Both connections have now hung up.
    EXPECT_EQ(stalling.ended, 2);
    // The `stopped` event came last, after everything of the first host.
    EXPECT_EQ(states().back(), "stopped");
}

TEST_F(HostingTest, APageThatGoesTakesItsHostSelfViewAndKeyExchangesWithIt) {
    ASSERT_EQ(harness.ok("host_start", start_args(server.url())), "null");
    ASSERT_TRUE(harness.wait_for_event(R"("state":"password")"));
    const auto device_id = server.wait_for_device();
    ASSERT_TRUE(device_id);
    // `selfview_start` answers with a JSON string, so the body opens with a quote.
    ASSERT_EQ(harness.ok("selfview_start", R"({"offerSdp":"v=0"})").front(), '"');
    // Starts a key exchange that the page's going should end.
    const auto started = nlohmann::json::parse(harness.ok("viewer_auth_start", R"({"deviceId":"123456789","password":"abc123"})"));
    const std::string handle = std::to_string(started["handle"].get<std::uint64_t>());

    const auto before = harness.events().size();
    // Called directly on the table, as when the page itself goes.
    harness.table->page_gone();
    EXPECT_TRUE(server.wait_device_gone(*device_id));
    std::this_thread::sleep_for(300ms);
    // Ending the host reports nothing, so the next page gets no stale `stopped`.
    EXPECT_EQ(harness.events().size(), before) << "the host's \"stopped\" is not for the next page";
    // Exactly one session was closed by the page's going.
    EXPECT_EQ(sessions->closed, 1);
    // The exchange begun before the page went no longer exists.
    EXPECT_EQ(harness.error("viewer_auth_finish", R"({"handle":)" + handle + R"(,"message":"AAAA","proof":"AAAA"})"),
              "no handshake in progress");
    // Handles go on from where they were.
    const auto next = nlohmann::json::parse(harness.ok("viewer_auth_start", R"({"deviceId":"123456789","password":"abc123"})"));
    // Handle numbers are not reset when the page goes: the next is the old one plus 1.
    EXPECT_EQ(next["handle"].get<std::uint64_t>(), started["handle"].get<std::uint64_t>() + 1);

    // The next page hosts as before and sees its host's events.
    ASSERT_EQ(harness.ok("host_start", start_args(server.url())), "null");
    ASSERT_TRUE(harness.wait_for_event(R"("state":"online")", before));
    ASSERT_TRUE(harness.wait_for_event(R"("state":"password")", before));
    // The new host registered the same device ID again.
    EXPECT_TRUE(server.device_connected(*device_id));
    // A page going with nothing running is no fault.
    harness.table->page_gone();
    // The second `page_gone` has nothing left to end and must not fail.
    harness.table->page_gone();
    EXPECT_TRUE(server.wait_device_gone(*device_id));
}

TEST_F(HostingTest, AStartAskedForByAPageThatHasGoneStartsNothing) {
    auto gate = std::make_shared<std::promise<void>>();
    {
        std::lock_guard lock(harness.store->mutex);
        // The store's load blocks on this future until `gate` is set, holding the start inside the
        // store.
        harness.store->hold = gate->get_future().share();
    }
    std::promise<CommandReply> answered;
    auto answer = answered.get_future();
    ASSERT_TRUE(harness.table->handle_invoke("host_start", start_args(server.url()),
                                             [&answered](CommandReply reply) { answered.set_value(std::move(reply)); }));
    // The start waits in the key store while its page goes.
    const auto loads = [&] {
        std::lock_guard lock(harness.store->mutex);
        return harness.store->loads;
    };
    // Waits up to two seconds for the load to begin, so the page goes while the start is inside
    // the store.
    for (int i = 0; i < 100 && loads() == 0; ++i) std::this_thread::sleep_for(20ms);
    harness.table->page_gone();
    // Releasing the load after the page has gone must fail the start rather than let it go on.
    gate->set_value();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    const CommandReply reply = answer.get();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body, "the page that asked for this host has gone");
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(server.registered_devices().empty());
    // The start reached no server and reported no event.
    EXPECT_TRUE(harness.events().empty());
}

TEST_F(HostingTest, AStormOfHostingCallsEndsWithThePageShowingWhatTheServerHas) {
    // A fixed seed makes the sequence of commands the same on every run.
    std::mt19937 random(20261215);
    const std::array<std::string, 4> names = {"host_start", "host_stop", "host_new_password", "host_disconnect_viewer"};
    std::atomic<int> answers{0};
    for (int i = 0; i < 300; ++i) {
        const std::string& name = names[random() % names.size()];
        ASSERT_TRUE(harness.table->handle_invoke(name, name == "host_start" ? start_args(server.url()) : "{}",
                                                 [&answers](CommandReply) { ++answers; }));
        // Every tenth call pauses 0 to 19 ms, so some commands overlap and others land between
        // host steps.
        if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
    }
    // Waits up to 30 seconds for all 300 replies.
    for (int i = 0; i < 300 && answers < 300; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(answers, 300);
    // Quiet for a second: every replaced host has ended.
    for (std::size_t count = 0; count != harness.events().size();) {
        count = harness.events().size();
        std::this_thread::sleep_for(1s);
    }
    std::string last;
    for (const auto& state : states()) {
        // Password events do not change whether the host is online, so the last state other than
        // `password` is what the page shows.
        if (state != "password") last = state;
    }
    // Every start uses the same key and so the same ID, which makes the first registered ID the
    // current host's.
    const auto ids = server.registered_devices();
    ASSERT_FALSE(ids.empty());
    // The page shows a running host unless its last state was `stopped`, `error` or nothing. That
    // must match whether the server still has the device connected.
    const bool shown_online = last != "stopped" && last != "error" && !last.empty();
    EXPECT_EQ(shown_online, server.device_connected(ids.front())) << "the page's last status: " << last;
}

}  // namespace
}  // namespace nimbrolan::desktop
