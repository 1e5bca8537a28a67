// The host against the signalling test server, with fake sessions and a fake monotonic clock. Every
// frame the server sends or receives, every status the host reports and every session operation land in
// one timeline, so the tests compare orders directly.
#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "agent/host/host.h"
#include "agent/protocol/signalling.h"
#include "auth/base64.h"
#include "tests/agent/log_capture.h"
#include "tests/support/eventually.h"
#include "tests/support/raw_ws_server.h"
#include "tests/support/scripted_viewer.h"
#include "tests/support/signaling_test_server.h"

namespace nimbrolan::host {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::DeviceScript;
using testing::ScriptedViewer;
using testing::ServerAction;
using testing::SignalingTestServer;
using testing::Timeline;
using Summaries = std::vector<std::string>;

// Everything the host logs, from the first test on, goes to one file, read back by the tests that
// check the log.
testing::LogCapture log_capture;

// Time under the test's control. It starts at 1,000,000 ms after the steady clock's epoch and
// moves only through advance, so attempt-window tests can step through exact milliseconds. The
// atomic counter lets host threads read the time while the test thread advances it.
class FakeClock {
  public:
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms_.load()));
    }
    void advance(std::chrono::milliseconds by) { ms_ += by.count(); }

  private:
    std::atomic<std::int64_t> ms_{1'000'000};
};

// The answer and the offer have different fingerprints, so a test can tell which one reached the
// session.
constexpr char kAnswerFingerprint[] = "sha-256 AA:BB:CC";
constexpr char kOfferFingerprint[] = "sha-256 01:02:03";

// Sessions that record what the host asks of them in the timeline ("session" entries).
class FakeSessions final : public SessionStarter {
  public:
    explicit FakeSessions(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}

    // Read under the mutex at each start_session, so a set between offers changes only later
    // sessions. Each FakeSession keeps its own copy.
    struct Behaviour {
        std::optional<std::string> start_error{};
        std::string answer_sdp = testing::sdp_with_fingerprint(kAnswerFingerprint);
        int candidates_before_answer = 0;
        bool close_fails = false;
        bool add_fails = false;
        std::chrono::milliseconds start_time{0};  // how long the stack takes
    };
    void set(Behaviour behaviour) {
        std::lock_guard lock(mutex_);
        behaviour_ = std::move(behaviour);
    }
    std::vector<SessionConfig> configs() const {
        std::lock_guard lock(mutex_);
        return configs_;
    }
    // Puts a local candidate into the latest session's queue, as its callbacks would.
    bool gather(const std::string& candidate) {
        std::lock_guard lock(mutex_);
        // Uses the sender saved by the most recent start_session, so a session must have started
        // first. Returns whether try_send reported sent.
        return sender_.try_send(protocol::Signal(protocol::IceCandidate{candidate, "0", 0})) ==
               rt::SendStatus::sent;
    }

    // The fingerprint text each start was given.
    std::vector<std::string> fingerprints() const {
        std::lock_guard lock(mutex_);
        return fingerprints_;
    }

    // The stream started for an authenticated viewer: how many were asked for, whether one is held
    // now, and for each session start whether it found one held.
    void prepare_stream(const SessionConfig&) override {
        std::lock_guard lock(mutex_);
        // Counts every prepare, so a test can show that one authentication never prepares a second
        // stream.
        ++prepared_;
        stream_held_ = true;
    }
    void release_prepared_stream() override {
        std::lock_guard lock(mutex_);
        stream_held_ = false;
    }
    int streams_prepared() const {
        std::lock_guard lock(mutex_);
        return prepared_;
    }
    bool stream_held() const {
        std::lock_guard lock(mutex_);
        return stream_held_;
    }
    std::vector<bool> starts_with_a_stream() const {
        std::lock_guard lock(mutex_);
        return starts_with_a_stream_;
    }

    boost::asio::awaitable<Result<StartedSession>> start_session(std::string offer_sdp, std::string offer_fingerprint,
                                                                 SessionConfig config,
                                                                 rt::Sender<protocol::Signal> candidates) override {
        Behaviour behaviour;
        {
            std::lock_guard lock(mutex_);
            // std::exchange records whether a prepared stream was held and clears it, which models
            // the session taking the stream. A start with none held records false.
            starts_with_a_stream_.push_back(std::exchange(stream_held_, false));
            behaviour = behaviour_;
            configs_.push_back(config);
            fingerprints_.push_back(offer_fingerprint);
            sender_ = candidates;
        }
        // The start is logged before the optional delay. The timeline therefore shows "session
        // start" while the stack is still working, and tests can send commands in the middle of a
        // start.
        timeline_->add("session", offer_sdp, "start");
        if (behaviour.start_time.count() > 0) {
            // The timer runs on the coroutine's own executor and is awaited, so the delay suspends
            // the coroutine instead of blocking a thread of the host's io_context.
            asio::steady_timer stack(co_await asio::this_coro::executor, behaviour.start_time);
            co_await stack.async_wait(asio::use_awaitable);
        }
        // The error comes after the delay and carries the "starting the session" context. Tests
        // expect exactly that text in session_failed and in the hangup reason.
        if (behaviour.start_error) co_return Error(*behaviour.start_error).context("starting the session");
        // These candidates are queued before the answer is returned. The viewer order test expects
        // them relayed only after the answer frame.
        for (int i = 0; i < behaviour.candidates_before_answer; ++i) {
            candidates.try_send(
                protocol::Signal(protocol::IceCandidate{"candidate:" + std::to_string(i), "0", 0}));
        }
        co_return StartedSession{std::make_unique<FakeSession>(timeline_, behaviour), behaviour.answer_sdp};
    }

  private:
    class FakeSession final : public Session {
      public:
        FakeSession(std::shared_ptr<Timeline> timeline, Behaviour behaviour)
            : timeline_(std::move(timeline)), behaviour_(std::move(behaviour)) {}
        boost::asio::awaitable<Status> add_remote_candidate(std::string candidate,
                                                            std::optional<std::string> mid,
                                                            std::optional<std::uint16_t> index) override {
            // Records candidate|mid|index, with "none" for an absent mid or index. For example, a
            // null mid and index 3 give "remote|none|3".
            timeline_->add("session",
                           candidate + "|" + mid.value_or("none") + "|" +
                               (index ? std::to_string(*index) : std::string("none")),
                           "add_candidate");
            // With add_fails set, the host gets an error from every candidate. The host is
            // expected to log it, not to end the session.
            if (behaviour_.add_fails) co_return Error("stack refused the candidate");
            co_return Status{};
        }
        boost::asio::awaitable<Status> close() override {
            timeline_->add("session", "", "close");
            // With close_fails set, every close still appears in the timeline before the error
            // goes back. The host is expected only to log the error.
            if (behaviour_.close_fails) co_return Error("peer connection already gone");
            co_return Status{};
        }

      private:
        std::shared_ptr<Timeline> timeline_;
        Behaviour behaviour_;
    };

    std::shared_ptr<Timeline> timeline_;
    // mutable so that the const readers can lock it. The test thread and the host's io threads
    // both use this object.
    mutable std::mutex mutex_;
    Behaviour behaviour_;
    std::vector<SessionConfig> configs_;
    std::vector<std::string> fingerprints_;
    rt::Sender<protocol::Signal> sender_;
    int prepared_ = 0;
    bool stream_held_ = false;
    std::vector<bool> starts_with_a_stream_;
};

std::shared_ptr<const auth::DeviceSigningKey> test_signing_key() {
    auth::DeviceKey seed{};
    // A fixed seed gives the same key on every run, so a test can compare the hello's public key
    // with test_signing_key's.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return std::make_shared<const auth::DeviceSigningKey>(seed);
}

// One host run against its own test server.
class HostHarness {
  public:
    // The fake sessions share the server's timeline, so session operations fall in one order with
    // frames and statuses. Two threads run the io_context.
    HostHarness() : sessions(std::make_shared<FakeSessions>(server.shared_timeline())) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // Order matters. Dropping the command sender closes the host's queue, which ends the host as
    // the "command queue closed" ending shows, and the result is then awaited for up to 15 s. Only
    // after that is the work guard released, so run returns once the remaining handlers finish.
    // The join happens on a helper thread, so a handler that hangs costs at most 5 s before
    // io_.stop forces the threads out.
    ~HostHarness() {
        commands_.reset();
        if (result_.valid()) result_.wait_for(std::chrono::seconds(15));
        // Let what is still winding down (the connection's reader) finish, so nothing is left behind.
        work_.reset();
        std::promise<void> finished;
        auto done = finished.get_future();
        std::thread waiter([this, &finished] {
            for (auto& thread : threads_) thread.join();
            finished.set_value();
        });
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) io_.stop();
        waiter.join();
    }

    void start(std::string address = "", std::string name = "test-host") {
        // Commands are single bytes sent over a bounded channel. The host owns the receiving end,
        // and the harness keeps the sender in commands_.
        auto [tx, rx] = rt::make_channel<std::uint8_t>(HOST_CONTROL_CAPACITY);
        commands_.emplace(std::move(tx));
        HostConfig config{
            .status_sink =
                [timeline = server.shared_timeline()](HostStatus status) {
                    // Every status goes into the timeline as "status <state>". Its detail becomes
                    // the entry's text, or "" when there is none.
                    timeline->add("status", status.detail.value_or(""), std::string(state_name(status.kind)));
                },
            .device_name = std::move(name),
            .signing_key = test_signing_key(),
            .server_address = address.empty() ? server.url() : std::move(address),
            .command_receiver = std::move(rx),
            .session_template = SessionConfig{.allow_block_input = true},
            .sessions = sessions,
            .clock = [this] { return clock.now(); },
        };
        auto promise = std::make_shared<std::promise<Status>>();
        result_ = promise->get_future();
        // Runs on its own strand. The completion handler turns a thrown exception into an error
        // status, so the promise always gets a value and result() never hangs on an exception.
        asio::co_spawn(asio::make_strand(io_), run_host(std::move(config)),
                       [promise](std::exception_ptr error, Status status) {
                           if (error) {
                               promise->set_value(Error("run_host threw"));
                           } else {
                               promise->set_value(std::move(status));
                           }
                       });
    }

    // Starts the host and waits until it is online and has its first password.
    std::string start_online() {
        start();
        // The first password status marks the end of registration. Only then is the server asked
        // for the ID the device registered under.
        EXPECT_GE(timeline().wait_for("status password"), 0) << dump();
        device_id = server.wait_for_device().value_or("");
        return device_id;
    }

    // A viewer connected to this host, once the host has reported it.
    std::unique_ptr<ScriptedViewer> join_viewer() {
        // The mark is taken before connecting, so the wait finds only the viewer_joined that this
        // join caused.
        const std::size_t from = mark();
        auto viewer = std::make_unique<ScriptedViewer>(server.port(), device_id);
        EXPECT_EQ(viewer->next()["type"], "peer_joined");
        EXPECT_GE(timeline().wait_for("status viewer_joined", from), 0);
        return viewer;
    }

    std::optional<Status> result(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        // nullopt means the host is still running. get leaves the future invalid, and the
        // destructor checks valid() so it does not wait again.
        if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
        return result_.get();
    }

    // ASSERT works here because the function returns void, so a full command queue fails the test
    // at once.
    void command(std::uint8_t value) { ASSERT_EQ(commands_->try_send(value), rt::SendStatus::sent); }
    void close_commands() { commands_.reset(); }

    Timeline& timeline() { return server.timeline(); }
    std::string password() const {
        std::string last;
        // The last password status wins, so the value follows every rotation.
        for (const auto& entry : server_timeline().entries()) {
            if (entry.summary() == "status password") last = entry.text;
        }
        return last;
    }
    std::string dump() const {
        std::string out;
        for (const auto& entry : server_timeline().entries()) out += "  " + entry.summary() + "\n";
        return out;
    }
    // Summaries of what the host did (statuses, frames it sent, session operations) from `from` on.
    Summaries host_side(std::size_t from) const { return host_side_of(server_timeline().entries(), from); }
    static Summaries host_side_of(const std::vector<testing::TimelineEntry>& entries, std::size_t from) {
        Summaries out;
        for (std::size_t i = from; i < entries.size(); ++i) {
            const auto& channel = entries[i].channel;
            // to_device entries are frames the server sent to the host and are left out. Only what
            // the host itself did counts.
            if (channel == "status" || channel == "from_device" || channel == "session")
                out.push_back(entries[i].summary());
        }
        return out;
    }
    std::size_t mark() const { return server_timeline().entries().size(); }
    // Waits until the host side from `from` on has `count` entries, then a moment more for strays.
    Summaries settle(std::size_t from, std::size_t count) {
        // Waiting for the count alone would miss extra entries that arrive just after. The 150 ms
        // pause lets such strays land, so a comparison catches unexpected host output.
        timeline().wait_until(
            [&](const auto& entries) { return host_side_of(entries, from).size() >= count; });
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return host_side(from);
    }

    SignalingTestServer server;
    FakeClock clock;
    std::shared_ptr<FakeSessions> sessions;
    std::string device_id;

  private:
    // timeline() is non-const on the server, hence the cast for the const helpers.
    const Timeline& server_timeline() const { return const_cast<SignalingTestServer&>(server).timeline(); }

    asio::io_context io_;
    // Keeps io_.run from returning while the context has no work yet, before start posts the host.
    // The destructor resets it to let the threads finish.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    std::optional<rt::Sender<std::uint8_t>> commands_;
    std::future<Status> result_;
};

// Turns a result into one string, so each ending can be compared with a single EXPECT_EQ: still
// running, ok, or the error chain.
std::string error_of(const std::optional<Status>& result) {
    if (!result) return "(still running)";
    if (result->ok()) return "(ok)";
    return result->error().chain();
}

TEST(DeviceEndpoint, TrailingSlashesAreRemovedBeforeThePath) {
    const struct {
        const char* address;
        const char* endpoint;
    } cases[] = {
        {"ws://127.0.0.1:8080", "ws://127.0.0.1:8080/device"},
        {"ws://127.0.0.1:8080//", "ws://127.0.0.1:8080/device"},
        {"wss://example.test/base/", "wss://example.test/base/device"},
        {"", "/device"},
    };
    // Trailing slashes are removed before "/device" is appended. Any path before them is kept, and
    // an empty address gives only "/device".
    for (const auto& c : cases) EXPECT_EQ(device_endpoint(c.address), c.endpoint) << c.address;
}

TEST(AttemptWindowTest, ExpiresStartsAtExactlyTheWindow) {
    using namespace std::chrono_literals;
    // Five starts are recorded at t0, t0 + 10 s, and so on up to t0 + 40 s. Before each record the
    // window is not yet full.
    const AttemptWindow::Instant t0(1000s);
    AttemptWindow window;
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(window.full_after_expiry(t0 + i * 10s));
        window.record(t0 + i * 10s);
    }
    const struct {
        std::chrono::milliseconds at;
        bool full;
        std::size_t left;
    } cases[] = {
        {0ms, true, 5},         // clock at the first start
        {599'999ms, true, 5},   // oldest is one millisecond short of the window
        {600'000ms, false, 4},  // exactly the window: expired
        {640'000ms, false, 0},  // all expired
    };
    for (const auto& c : cases) {
        // Each case works on a copy because full_after_expiry also drops expired starts, as size
        // shows. Without copies, later cases would see earlier expiries.
        AttemptWindow copy = window;
        EXPECT_EQ(copy.full_after_expiry(t0 + c.at), c.full) << c.at.count();
        EXPECT_EQ(copy.size(), c.left) << c.at.count();
    }
    // A clock that reads earlier than a recorded start ages it as zero.
    AttemptWindow copy = window;
    // The clock reads 5 s before the first start, so no start has aged and all five remain: the
    // window is full.
    EXPECT_TRUE(copy.full_after_expiry(t0 - 5s));
}

// Each registration fault ends run_host with its own text, and nothing is reported.
TEST(Registration, ErrorTexts) {
    // The expected texts come from the parser itself, so the test follows its wording. The host
    // must pass such errors on unchanged.
    const std::string parse_error_brace = protocol::parse_server_message("{").error().chain();
    const std::string parse_error_code =
        protocol::parse_server_message(R"({"type":"error","code":"teapot","message":"x"})").error().chain();
    // The nonce case embeds the decoder's own message for the same input after the host's prefix.
    const auto base64_error = auth::base64_decode("QQ").error().chain();
    const struct {
        const char* name;
        DeviceScript script;
        std::string expected;
    } cases[] = {
        {"error instead of the challenge",
         {.challenge_text = R"({"type":"error","code":"bad_hello","message":"go away"})"},
         "signaling server did not send a challenge"},
        {"welcome instead of the challenge",
         {.challenge_text = R"({"type":"welcome","device_id":"123456789"})"},
         "signaling server did not send a challenge"},
        {"malformed first frame", {.challenge_text = "{"}, parse_error_brace},
        {"error with an unknown code first",
         {.challenge_text = R"({"type":"error","code":"teapot","message":"x"})"},
         parse_error_code},
        {"nonce without its padding", {.nonce = "QQ"}, "challenge nonce is not base64: " + base64_error},
        {"hello refused",
         {.reply = DeviceScript::Reply::Refuse, .refuse_message = "unknown key"},
         "registration refused: unknown key"},
        {"challenge as the reply",
         {.reply = DeviceScript::Reply::Raw, .raw_reply = R"({"type":"challenge","nonce":"abc"})"},
         R"(unexpected reply to hello: Challenge { nonce: "abc" })"},
        {"peer_left as the reply",
         {.reply = DeviceScript::Reply::Raw, .raw_reply = R"({"type":"peer_left"})"},
         "unexpected reply to hello: PeerLeft"},
        {"malformed reply", {.reply = DeviceScript::Reply::Raw, .raw_reply = "{"}, parse_error_brace},
        {"close before the challenge",
         {.before_challenge = {ServerAction::close()}},
         "signaling server closed the connection"},
        {"close, TCP reset, before the challenge",
         {.before_challenge = {ServerAction::close_then_reset()}},
         "signaling server closed the connection"},
        {"close, TCP kept open, before the challenge",
         {.before_challenge = {ServerAction::close_keep_open()}},
         "signaling server closed the connection"},
        {"close as the reply",
         {.reply = DeviceScript::Reply::End, .end = ServerAction::close()},
         "signaling server closed the connection"},
        {"connection cut as the reply",
         {.reply = DeviceScript::Reply::End, .end = ServerAction::drop()},
         "signaling server closed the connection"},
        // A close frame is the server's close at once, whatever becomes of TCP after it.
        {"close, TCP cut, as the reply",
         {.reply = DeviceScript::Reply::End, .end = ServerAction::close_then_drop()},
         "signaling server closed the connection"},
        {"close, TCP reset, as the reply",
         {.reply = DeviceScript::Reply::End, .end = ServerAction::close_then_reset()},
         "signaling server closed the connection"},
        {"close, TCP kept open, as the reply",
         {.reply = DeviceScript::Reply::End, .end = ServerAction::close_keep_open()},
         "signaling server closed the connection"},
    };
    // A fresh harness for each case. Each fault must end run_host with its exact text before any
    // status is reported.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostHarness host;
        host.server.set_device_script(c.script);
        host.start();
        EXPECT_EQ(error_of(host.result()), c.expected);
        EXPECT_EQ(host.timeline().summaries({"status"}), Summaries{});
    }

    // A welcome whose device ID is not nine ASCII digits, the first not 0, is as malformed as one without.
    for (const std::string id : {"", "12345678", "1234567890", "012345678", "12345678a", "123 45678",
                                 " 123456789", "123456789\n", "<b>1</b>2345678", "+12345678", "-12345678",
                                 "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96"
                                 "\xef\xbc\x97\xef\xbc\x98\xef\xbc\x99",  // full-width digits
                                 "\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7\xd9\xa8\xd9\xa9"}) {
        SCOPED_TRACE(id);
        HostHarness host;
        host.server.set_device_script({.device_id = id});
        host.start();
        // Every one of these IDs ends the host with the same text, and no status is reported.
        EXPECT_EQ(error_of(host.result()), "malformed welcome: the device ID is not nine digits with the first not 0");
        EXPECT_EQ(host.timeline().summaries({"status"}), Summaries{});
    }
}

TEST(Registration, UnreachableServerQuotesTheAddressAsGiven) {
    // A port nobody listens on: take one from the kernel and close it again.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    acceptor.close();
    // The doubled trailing slash stays in the address, which shows that the error quotes the
    // address as given, not as normalised.
    const std::string address = "ws://127.0.0.1:" + std::to_string(port) + "//";
    HostHarness host;
    host.start(address);
    const std::string error = error_of(host.result());
    EXPECT_THAT(error, ::testing::StartsWith("cannot reach signaling server at " + address + ": "));
    // The text after the address is the connect error, which must not be empty.
    EXPECT_GT(error.size(), ("cannot reach signaling server at " + address + ": ").size());
}

// Pings every 500 ms do not count as progress, so the ten-second registration deadline still
// fires. It is checked against the real clock as at least 9.5 s, because the fake clock is never
// advanced in this test.
TEST(Registration, SilentServerTimesOutAfterTenSecondsEvenWithPings) {
    HostHarness host;
    host.server.set_device_script(
        {.reply = DeviceScript::Reply::Silent, .ping_interval = std::chrono::milliseconds(500)});
    const auto started = std::chrono::steady_clock::now();
    host.start();
    EXPECT_EQ(error_of(host.result(std::chrono::seconds(20))),
              "signaling server did not complete registration");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(9500));
    // In that time at least the challenge and four pings reach the host.
    EXPECT_GE(host.timeline().summaries({"to_device"}).size(), 5u);  // challenge and pings
}

TEST(Registration, SkipsOtherFramesAndSignsAnEmptyNonce) {
    HostHarness host;
    // A ping and a binary frame before the challenge must be skipped. The empty nonce must still
    // be signed.
    host.server.set_device_script(
        {.before_challenge = {ServerAction::ping(), ServerAction::binary("x")}, .nonce = ""});
    // An empty device name is sent as it is in the hello, not replaced.
    host.start("", "");
    ASSERT_GE(host.timeline().wait_for("status password"), 0) << host.dump();
    const json hello = json::parse(host.server.last_hello());
    EXPECT_EQ(hello["name"], "");
    EXPECT_EQ(hello["platform"], "macos");
    EXPECT_EQ(hello["public_key"], auth::base64_encode(test_signing_key()->public_key()));
    const std::string id = host.server.wait_for_device().value();
    // Before online and the first password, the host's only frame is hello.
    EXPECT_EQ(host.timeline().summaries({"status", "from_device"}),
              (Summaries{"from_device hello", "status online", "status password"}));
    EXPECT_EQ(host.timeline().entries()[host.timeline().wait_for("status online")].text, id);
}

// The full path of one viewer: the order of frames on both sides of the server and of the statuses.
TEST(HostLoop, SuccessfulViewerOrder) {
    HostHarness host;
    // Two candidates are queued before the answer, and one more arrives late through gather, so
    // three reach the viewer.
    host.sessions->set({.candidates_before_answer = 2});
    const std::string id = host.start_online();
    const std::size_t from = host.mark();
    auto joined = host.join_viewer();
    ScriptedViewer& viewer = *joined;
    ASSERT_GE(host.timeline().wait_for("status viewer_joined", from), 0);
    ASSERT_EQ(viewer.authenticate(host.password()).result, "confirmed");
    ASSERT_GE(host.timeline().wait_for("status viewer_authenticated", from), 0);
    viewer.send_offer(testing::sdp_with_fingerprint(kOfferFingerprint));
    const json answer = viewer.next_of("signal/answer");
    ASSERT_EQ(answer["signal"]["type"], "answer") << host.dump();
    EXPECT_EQ(answer["signal"]["sdp"], testing::sdp_with_fingerprint(kAnswerFingerprint));
    // The session is handed the fingerprint the tag authenticated, to check the certificate against.
    EXPECT_EQ(host.sessions->fingerprints(), std::vector<std::string>{kOfferFingerprint});
    EXPECT_EQ(viewer.next_of("signal/ice_candidate")["signal"]["candidate"], "candidate:0");
    EXPECT_EQ(viewer.next_of("signal/ice_candidate")["signal"]["candidate"], "candidate:1");
    ASSERT_TRUE(host.sessions->gather("candidate:late"));
    EXPECT_EQ(viewer.next_of("signal/ice_candidate")["signal"]["candidate"], "candidate:late");

    viewer.send_signal(
        {{"type", "ice_candidate"}, {"candidate", "remote"}, {"sdp_mid", nullptr}, {"sdp_mline_index", 3}});
    ASSERT_GE(host.timeline().wait_for("session add_candidate", from), 0);

    // answered and the password rotation are reported before the answer frame goes out. The two
    // early candidates follow the answer, then the late one, and only after that does the viewer's
    // candidate reach the session.
    const Summaries expected = {
        "to_device peer_joined",
        "status viewer_joined",
        "to_device signal/pake_start",
        "from_device signal/pake_reply",
        "to_device signal/pake_confirm",
        "status viewer_authenticated",
        "to_device signal/offer",
        "session start",
        "status answered",
        "status password",
        "from_device signal/answer",
        "from_device signal/ice_candidate",
        "from_device signal/ice_candidate",
        "from_device signal/ice_candidate",
        "to_device signal/ice_candidate",
        "session add_candidate",
    };
    Summaries got;
    for (const auto& entry : host.timeline().entries()) {
        if (entry.channel == "status" || entry.channel == "session" || entry.channel == "from_device" ||
            entry.channel == "to_device") {
            got.push_back(entry.summary());
        }
    }
    got.erase(got.begin(), got.begin() + 5);  // challenge, hello, welcome, online, first password
    EXPECT_EQ(got, expected) << host.dump();
    const auto entries = host.timeline().entries();
    // A null sdp_mid reaches the session as "none", and index 3 is kept.
    EXPECT_EQ(entries[host.timeline().wait_for("session add_candidate", from)].text, "remote|none|3");
    // allow_block_input comes from the harness's session_template, which shows the template is
    // passed into the session config.
    EXPECT_EQ(host.sessions->configs().at(0).allow_block_input, true);
}

// What the host does with each viewer message in each key-exchange state.
TEST(HostLoop, AuthenticationStateMachine) {
    const std::string offer = testing::sdp_with_fingerprint(kOfferFingerprint);
    enum class State { None, Pending, Authenticated };
    const struct {
        const char* name;
        State state;
        std::function<void(ScriptedViewer&, HostHarness&)> act;
        Summaries expected;
    } cases[] = {
        {"start from none",
         State::None,
         [](auto& v, auto& h) { v.start(h.password()); },
         {"from_device signal/pake_reply"}},
        {"confirm from none",
         State::None,
         [](auto& v, auto&) { v.confirm(); },
         {"from_device signal/rejected"}},
        {"offer from none",
         State::None,
         [&](auto& v, auto&) { v.send_offer(offer); },
         {"from_device signal/rejected"}},
        {"start from pending",
         State::Pending,
         [](auto& v, auto& h) { v.start(h.password()); },
         {"from_device signal/pake_reply"}},
        {"good confirm from pending",
         State::Pending,
         [](auto& v, auto&) { v.confirm(); },
         {"status viewer_authenticated"}},
        {"offer from pending",
         State::Pending,
         [&](auto& v, auto&) { v.send_offer(offer, std::string(43, 'A') + "="); },
         {"from_device signal/rejected"}},
        {"confirm from authenticated",
         State::Authenticated,
         [](auto& v, auto&) { v.confirm(); },
         {"from_device signal/rejected"}},
        {"offer from authenticated",
         State::Authenticated,
         [&](auto& v, auto&) { v.send_offer(offer); },
         {"session start", "status answered", "status password", "from_device signal/answer"}},
        {"offer with a wrong tag from authenticated",
         State::Authenticated,
         [&](auto& v, auto&) { v.send_offer(offer, std::string(43, 'A') + "="); },
         {"from_device signal/rejected"}},
        {"offer without a fingerprint from authenticated",
         State::Authenticated,
         [&](auto& v, auto&) { v.send_offer("v=0\r\n", std::string(43, 'A') + "="); },
         {"from_device signal/rejected"}},
        {"start from authenticated",
         State::Authenticated,
         [](auto& v, auto& h) { v.start(h.password()); },
         {"from_device signal/pake_reply"}},
        {"hangup from authenticated",
         State::Authenticated,
         [](auto& v, auto&) {
             // A hangup with a null reason ends the viewer's turn: the host reports waiting and
             // sends no rejection.
             v.send_signal({{"type", "hangup"}, {"reason", nullptr}});
         },
         {"status waiting"}},
        {"device-only kinds are ignored",
         State::Authenticated,
         [&](auto& v, auto&) {
             // answer and rejected are kinds only the device sends. Coming from a viewer they are
             // ignored, and the viewer stays authenticated.
             v.send_signal({{"type", "answer"}, {"sdp", offer}, {"auth", "x"}});
             v.send_signal({{"type", "rejected"}, {"reason", "protocol"}});
             v.send_offer(offer);  // still authenticated, so this one is answered
         },
         {"session start", "status answered", "status password", "from_device signal/answer"}},
    };
    // Each case gets a fresh host and viewer. The viewer is driven to the case's state, then only
    // what the host does after the mark is compared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostHarness host;
        const std::string id = host.start_online();
        auto joined = host.join_viewer();
        ScriptedViewer& viewer = *joined;
        if (c.state != State::None) {
            // Pending means the host has answered pake_start with pake_reply but has seen no
            // confirm yet.
            ASSERT_EQ(viewer.start(host.password())["signal"]["type"], "pake_reply");
        }
        if (c.state == State::Authenticated) {
            ASSERT_TRUE(viewer.confirm());
            ASSERT_GE(host.timeline().wait_for("status viewer_authenticated"), 0);
        }
        const std::size_t from = host.mark();
        c.act(viewer, host);
        // settle waits for the expected number of host entries plus a short pause. A stray extra
        // entry makes the comparison fail.
        EXPECT_EQ(host.settle(from, c.expected.size()), c.expected) << host.dump();
    }
}

// The screen's stream starts as soon as the viewer has proved the password, and only then; the session
// its offer starts takes it, and whatever else ends that viewer's turn releases it.
TEST(HostLoop, TheStreamStartsOnAuthenticationAndGoesToTheSessionOrIsReleased) {
    using namespace std::chrono_literals;
    const std::string offer = testing::sdp_with_fingerprint(kOfferFingerprint);
    const struct {
        const char* name;
        std::function<void(std::unique_ptr<ScriptedViewer>&, HostHarness&)> act;
        bool session_takes_it;
    } cases[] = {
        {"offer", [&](auto& v, auto&) { v->send_offer(offer); }, true},
        {"offer with a wrong tag", [&](auto& v, auto&) { v->send_offer(offer, std::string(43, 'A') + "="); }, false},
        {"second confirm", [](auto& v, auto&) { v->confirm(); }, false},
        {"new handshake", [](auto& v, auto& h) { v->start(h.password()); }, false},
        {"hang-up", [](auto& v, auto&) { v->send_signal({{"type", "hangup"}, {"reason", nullptr}}); }, false},
        {"viewer gone", [](auto& v, auto&) { v.reset(); }, false},
        {"disconnect", [](auto&, auto& h) { h.command(static_cast<std::uint8_t>(HostControl::DisconnectViewer)); },
         false},
        {"stop", [](auto&, auto& h) { h.close_commands(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostHarness host;
        host.start_online();
        auto viewer = host.join_viewer();
        // A wrong password starts nothing.
        ASSERT_EQ(viewer->authenticate("000000").result, "wrong_password");
        ASSERT_GE(host.timeline().wait_for("status auth_failed"), 0);
        // A failed proof prepares no stream. Only the verified proof on the next line starts one.
        EXPECT_EQ(host.sessions->streams_prepared(), 0);
        ASSERT_EQ(viewer->authenticate(host.password()).result, "confirmed");
        ASSERT_GE(host.timeline().wait_for("status viewer_authenticated"), 0);
        EXPECT_EQ(host.sessions->streams_prepared(), 1);
        EXPECT_TRUE(host.sessions->stream_held());
        c.act(viewer, host);
        // Only a valid offer hands the stream to a session. In every other case the fake must see
        // release_prepared_stream, and no session start is recorded at all.
        if (c.session_takes_it) {
            ASSERT_GE(host.timeline().wait_for("session start"), 0) << host.dump();
            EXPECT_EQ(host.sessions->starts_with_a_stream(), std::vector<bool>{true});
        } else {
            EXPECT_TRUE(testing::eventually([&] { return !host.sessions->stream_held(); }, 5s)) << host.dump();
            EXPECT_TRUE(host.sessions->starts_with_a_stream().empty());
        }
        // Whatever happened, one authentication prepared exactly one stream.
        EXPECT_EQ(host.sessions->streams_prepared(), 1);
    }
}

TEST(HostLoop, RejectionReasonsAndFailedProof) {
    HostHarness host;
    const std::string id = host.start_online();
    auto joined = host.join_viewer();
    ScriptedViewer& viewer = *joined;
    const std::string password = host.password();

    std::size_t from = host.mark();
    EXPECT_EQ(viewer.authenticate("wrong1").result, "wrong_password");
    // A wrong password still gets a pake_reply, because the failure shows only at the proof. The
    // host reports auth_failed and then rejects.
    EXPECT_EQ(host.settle(from, 3), (Summaries{"from_device signal/pake_reply", "status auth_failed",
                                               "from_device signal/rejected"}));
    EXPECT_EQ(host.password(), password);  // a failed proof keeps the password

    from = host.mark();
    // A pake_start whose message is not base64 is a protocol error. It is rejected without a
    // pake_reply and without an auth_failed status.
    viewer.send_signal({{"type", "pake_start"}, {"message", "not base64!"}});
    EXPECT_EQ(viewer.next_of("signal/rejected")["signal"]["reason"], "protocol");
    EXPECT_EQ(host.settle(from, 1), Summaries{"from_device signal/rejected"});

    // A proof that is not base64 is a failed proof.
    ASSERT_EQ(viewer.start(password)["signal"]["type"], "pake_reply");
    from = host.mark();
    viewer.send_signal({{"type", "pake_confirm"}, {"proof", "%%%"}});
    EXPECT_EQ(viewer.next_of("signal/rejected")["signal"]["reason"], "wrong_password");
    EXPECT_EQ(host.settle(from, 2), (Summaries{"status auth_failed", "from_device signal/rejected"}));

    // A second confirm after a verified one is refused, and the authentication is lost with it.
    ASSERT_EQ(viewer.authenticate(password).result, "confirmed");
    ASSERT_GE(host.timeline().wait_for("status viewer_authenticated", from), 0);
    viewer.confirm();
    EXPECT_EQ(viewer.next_of("signal/rejected")["signal"]["reason"], "protocol");
    viewer.send_offer(testing::sdp_with_fingerprint(kOfferFingerprint));
    // The offer after the second confirm is refused as protocol too, which shows the
    // authentication was lost.
    EXPECT_EQ(viewer.next_of("signal/rejected")["signal"]["reason"], "protocol");
}

// Five starts within ten minutes are admitted; the sixth rotates the password and reports the lockout
// once; starts are admitted again once the oldest is exactly 600 seconds old.
TEST(HostLoop, LockoutAndItsWindow) {
    using namespace std::chrono_literals;
    HostHarness host;
    const std::string id = host.start_online();
    auto joined = host.join_viewer();
    ScriptedViewer& viewer = *joined;

    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(viewer.authenticate("wrong" + std::to_string(i)).result, "wrong_password") << i;
        // Each failed start is recorded at the fake clock's time, which then moves 10 s. The real
        // time between attempts does not matter.
        host.clock.advance(10s);
    }
    // Starts recorded at 0, 10, 20, 30 and 40 seconds; the clock reads 50 s.
    const struct {
        std::chrono::milliseconds advance;
        bool correct_password;
        const char* reply;
        Summaries host_side;
    } steps[] = {
        {0ms,
         true,
         "too_many_attempts",
         {"status password", "status locked_out", "from_device signal/rejected"}},
        {0ms, true, "too_many_attempts", {"from_device signal/rejected"}},
        {549'999ms, true, "too_many_attempts", {"from_device signal/rejected"}},  // 599.999 s after the first
        {1ms,
         false,
         "wrong_password",  // exactly 600 s: the oldest expired
         {"from_device signal/pake_reply", "status auth_failed", "from_device signal/rejected"}},
        {0ms,
         true,
         "too_many_attempts",  // a new lockout is reported again
         {"status password", "status locked_out", "from_device signal/rejected"}},
    };
    // The steps build on each other: every advance adds to the fake clock, and the window keeps
    // the starts from the steps before.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.advance.count());
        host.clock.advance(step.advance);
        const std::size_t from = host.mark();
        // Sending the right password shows that a lockout refuses even it. "nope" in the admitted
        // step shows a start that is let through and then fails its proof.
        const std::string password = step.correct_password ? host.password() : "nope";
        EXPECT_EQ(viewer.authenticate(password).result, step.reply);
        EXPECT_EQ(host.settle(from, step.host_side.size()), step.host_side) << host.dump();
    }
}

// Four failures and one verified proof are five starts. Because the proof empties the window, the
// five failures after it are admitted and only the next start is locked out. Had the window kept
// its starts, the second of those failures would already have been refused.
TEST(HostLoop, VerifiedProofEmptiesTheWindow) {
    HostHarness host;
    const std::string id = host.start_online();
    auto joined = host.join_viewer();
    ScriptedViewer& viewer = *joined;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(viewer.authenticate("wrong").result, "wrong_password");
    EXPECT_EQ(viewer.authenticate(host.password()).result, "confirmed");
    ASSERT_GE(host.timeline().wait_for("status viewer_authenticated"), 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(viewer.authenticate("wrong").result, "wrong_password") << i;
    EXPECT_EQ(viewer.authenticate(host.password()).result, "too_many_attempts");
}

TEST(HostLoop, SessionFailuresAndTheSessionsLife) {
    HostHarness host;
    const std::string id = host.start_online();
    auto joined = host.join_viewer();
    ScriptedViewer& viewer = *joined;
    const std::string offer = testing::sdp_with_fingerprint(kOfferFingerprint);

    // A start that fails: the same text in the status and the hangup, and the password stays.
    host.sessions->set({.start_error = "no capture"});
    const std::string password = host.password();
    std::size_t from = host.mark();
    ASSERT_EQ(viewer.authenticate(password).result, "confirmed");
    // The viewer does not hear of a verified proof, so wait for the host's report before marking.
    ASSERT_GE(host.timeline().wait_for("status viewer_authenticated", from), 0) << host.dump();
    from = host.mark();
    viewer.send_offer(offer);
    EXPECT_EQ(viewer.next_of("signal/hangup")["signal"]["reason"], "starting the session: no capture");
    EXPECT_EQ(host.settle(from, 3),
              (Summaries{"session start", "status session_failed", "from_device signal/hangup"}));
    EXPECT_EQ(host.timeline().entries()[host.timeline().wait_for("status session_failed", from)].text,
              "starting the session: no capture");
    // A failed session start keeps the password. An answered offer, as the order test shows,
    // rotates it.
    EXPECT_EQ(host.password(), password);

    // An answer without a fingerprint fails the same way.
    host.sessions->set({.answer_sdp = "v=0\r\n"});
    ASSERT_EQ(viewer.authenticate(password).result, "confirmed");
    viewer.send_offer(offer);
    // The answer from the stack must carry a DTLS fingerprint. This one has none, so the check
    // fails and the viewer gets that text as the hangup reason.
    EXPECT_EQ(viewer.next_of("signal/hangup")["signal"]["reason"], "SDP has no DTLS fingerprint");

    // A running session: ice_servers after the answer do not reach it; a second offer ends it.
    host.sessions->set({.close_fails = true, .add_fails = true});
    // Two ice_servers messages arrive before the offer. The session's config gets only the latest
    // list, a single TURN entry.
    ASSERT_TRUE(host.server.send_ice_servers_to_device(id, R"([{"urls":["stun:127.0.0.1:1"]}])"));
    ASSERT_TRUE(host.server.send_ice_servers_to_device(
        id, R"([{"urls":["turn:127.0.0.1:2"],"username":"u","credential":"hunter2-secret"}])"));
    ASSERT_EQ(viewer.authenticate(password).result, "confirmed");
    viewer.send_offer(offer);
    ASSERT_EQ(viewer.next_of("signal/answer")["signal"]["type"], "answer");
    ASSERT_EQ(host.sessions->configs().back().ice_servers.size(), 1u);
    EXPECT_EQ(host.sessions->configs().back().ice_servers[0].urls[0], "turn:127.0.0.1:2");
    ASSERT_TRUE(host.server.send_ice_servers_to_device(id, "[]"));

    // peer_joined leaves the session running.
    from = host.mark();
    ASSERT_TRUE(host.server.to_device(id, ServerAction::frame(R"({"type":"peer_joined"})")));
    // A server-sent peer_joined only reports viewer_joined. It does not close the running session.
    EXPECT_EQ(host.settle(from, 1), Summaries{"status viewer_joined"});

    // An empty candidate with mid "0" and no index still goes to the session. Because add_fails is
    // set, the error is logged and the session keeps running.
    viewer.send_signal(
        {{"type", "ice_candidate"}, {"candidate", ""}, {"sdp_mid", "0"}, {"sdp_mline_index", nullptr}});
    ASSERT_GE(host.timeline().wait_for("session add_candidate", from), 0);

    from = host.mark();
    viewer.send_offer(offer);
    EXPECT_EQ(viewer.next_of("signal/rejected")["signal"]["reason"], "protocol");
    // A second offer while a session runs closes that session first, even though the close fails,
    // and is then rejected as protocol.
    EXPECT_EQ(host.settle(from, 2), (Summaries{"session close", "from_device signal/rejected"}));

    // With no session, a remote candidate is dropped without a word.
    from = host.mark();
    viewer.send_signal(
        {{"type", "ice_candidate"}, {"candidate", "c"}, {"sdp_mid", nullptr}, {"sdp_mline_index", nullptr}});
    // A count of 0 makes settle wait only for its pause, which gives any stray entry time to
    // appear.
    EXPECT_EQ(host.settle(from, 0), Summaries{});

    // log_capture is shared by the whole file, so take returns everything logged so far. The
    // checks require both failures to be logged and neither the TURN credential nor the password
    // to appear.
    const std::string log = log_capture.take();
    EXPECT_THAT(log, ::testing::HasSubstr("closing session failed: peer connection already gone"));
    EXPECT_THAT(log, ::testing::HasSubstr("rejected remote ICE candidate: stack refused the candidate"));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("hunter2-secret")));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(password)));
}

// The host reads each relayed signal as the viewer wrote it, so a candidate its reader refuses never
// reaches the session, whatever a lenient reader would have made of it.
TEST(HostLoop, RelayedCandidatesAreReadAsTheViewerWroteThem) {
    HostHarness host;
    const std::string id = host.start_online();
    auto joined = host.join_viewer();
    ScriptedViewer& viewer = *joined;
    ASSERT_EQ(viewer.authenticate(host.password()).result, "confirmed");
    viewer.send_offer(testing::sdp_with_fingerprint(kOfferFingerprint));
    ASSERT_EQ(viewer.next_of("signal/answer")["signal"]["type"], "answer");
    const std::size_t from = host.mark();
    // Each index is zero in value but not written as a plain integer. Each one must be refused
    // before it reaches the session.
    for (const std::string index : {"-0", "1e0", "0.0"}) {
        viewer.send_signal_text(
            R"({"type":"ice_candidate","candidate":"bad","sdp_mid":null,"sdp_mline_index":)" + index + "}");
    }
    // A repeated "candidate" key is refused outright instead of one of its values being picked.
    viewer.send_signal_text(
        R"({"type":"ice_candidate","candidate":"a","candidate":"b","sdp_mid":null,"sdp_mline_index":0})");
    viewer.send_signal_text(
        R"({"type":"ice_candidate","candidate":"good","sdp_mid":null,"sdp_mline_index":0})");
    // Of the five candidates, only the last one reaches add_candidate.
    EXPECT_EQ(host.settle(from, 1), Summaries{"session add_candidate"}) << host.dump();
    EXPECT_EQ(host.timeline().entries()[host.timeline().wait_for("session add_candidate", from)].text,
              "good|none|0");
}

TEST(HostLoop, NewHandshakeEndsTheRunningSessionFirst) {
    HostHarness host;
    const std::string id = host.start_online();
    auto joined = host.join_viewer();
    ScriptedViewer& viewer = *joined;
    ASSERT_EQ(viewer.authenticate(host.password()).result, "confirmed");
    viewer.send_offer(testing::sdp_with_fingerprint(kOfferFingerprint));
    ASSERT_EQ(viewer.next_of("signal/answer")["signal"]["type"], "answer");
    // The answer rotated the password: the old one no longer works.
    const std::size_t from = host.mark();
    viewer.start(host.password());
    // The session is closed before the new handshake's pake_reply goes out.
    EXPECT_EQ(host.settle(from, 2), (Summaries{"session close", "from_device signal/pake_reply"}));
}

TEST(HostLoop, CommandsAndPeerLeft) {
    HostHarness host;
    const std::string id = host.start_online();

    // DisconnectViewer with no viewer still rotates, reports and hangs up.
    std::size_t from = host.mark();
    // Byte 1 disconnects the viewer. With no viewer the host still rotates the password, reports
    // waiting and sends a hangup.
    host.command(1);
    EXPECT_EQ(host.settle(from, 3),
              (Summaries{"status password", "status waiting", "from_device signal/hangup"}));
    EXPECT_EQ(host.timeline().entries()[host.timeline().wait_for("from_device signal/hangup", from)].text,
              R"({"type":"signal","signal":{"type":"hangup","reason":"disconnected by the device"}})");

    from = host.mark();
    host.command(0);
    // Byte 0 only rotates the password: one status and nothing sent to the server.
    EXPECT_EQ(host.settle(from, 1), Summaries{"status password"});

    // With a session: disconnect ends it before anything is reported.
    auto joined = host.join_viewer();
    ScriptedViewer& viewer = *joined;
    ASSERT_EQ(viewer.authenticate(host.password()).result, "confirmed");
    viewer.send_offer(testing::sdp_with_fingerprint(kOfferFingerprint));
    ASSERT_EQ(viewer.next_of("signal/answer")["signal"]["type"], "answer");
    from = host.mark();
    host.command(1);
    EXPECT_EQ(host.settle(from, 4),
              (Summaries{"session close", "status password", "status waiting", "from_device signal/hangup"}));

    // peer_left ends the session and reports waiting; the password stays.
    ASSERT_EQ(viewer.authenticate(host.password()).result, "confirmed");
    viewer.send_offer(testing::sdp_with_fingerprint(kOfferFingerprint));
    ASSERT_EQ(viewer.next_of("signal/answer")["signal"]["type"], "answer");
    from = host.mark();
    // Closing the viewer's connection ends its turn. The host closes the session and reports
    // waiting, and the password does not rotate.
    viewer.close();
    EXPECT_EQ(host.settle(from, 2), (Summaries{"session close", "status waiting"}));

    // Malformed frames and unknown kinds are logged and ignored.
    from = host.mark();
    ASSERT_TRUE(host.server.to_device(id, ServerAction::frame(R"({"type":"surprise"})")));
    ASSERT_TRUE(
        host.server.to_device(id, ServerAction::frame(R"({"type":"signal","signal":{"type":"new_kind"}})")));
    ASSERT_TRUE(host.server.to_device(id, ServerAction::frame(R"({"type":"welcome","device_id":"1"})")));
    ASSERT_TRUE(host.server.to_device(id, ServerAction::binary("\x01")));
    ASSERT_TRUE(host.server.to_device(id, ServerAction::ping()));
    // The command after the odd frames shows the loop still runs: its password status is the
    // host's only output.
    host.command(0);
    EXPECT_EQ(host.settle(from, 1), Summaries{"status password"});
    EXPECT_THAT(log_capture.take(), ::testing::HasSubstr("ignoring malformed server message"));
    // A zero timeout returns nullopt while the host is still running, so none of those frames
    // ended it.
    EXPECT_FALSE(host.result(std::chrono::milliseconds(0)));
}

// The loop answers commands while the stack works on an offer; a disconnect or a stop gives the start
// up, and the session it makes is never answered.
TEST(HostLoop, CommandsAreAnsweredWhileASessionStarts) {
    using namespace std::chrono_literals;
    HostHarness host;
    // Each session start takes 3 s on the stack, which is long enough to send commands while it is
    // pending.
    host.sessions->set({.start_time = 3s});
    host.start_online();
    auto joined = host.join_viewer();
    ScriptedViewer& viewer = *joined;
    std::size_t from = host.mark();
    ASSERT_EQ(viewer.authenticate(host.password()).result, "confirmed");
    ASSERT_GE(host.timeline().wait_for("status viewer_authenticated", from), 0);
    from = host.mark();
    viewer.send_offer(testing::sdp_with_fingerprint(kOfferFingerprint));
    ASSERT_GE(host.timeline().wait_for("session start", from), 0);
    auto asked = std::chrono::steady_clock::now();
    host.command(static_cast<std::uint8_t>(HostControl::NewPassword));
    host.command(static_cast<std::uint8_t>(HostControl::DisconnectViewer));
    // Both commands are handled while the start is still pending. One password status comes from
    // the first command. The disconnect adds another, then waiting and the hangup.
    EXPECT_EQ(host.settle(from, 5), (Summaries{"session start", "status password", "status password",
                                               "status waiting", "from_device signal/hangup"}));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    // Waiting past the 3 s start shows the abandoned start never produces an answer or a status
    // once it finishes.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(host.host_side(from).size(), 5u) << host.dump();  // no answer for the abandoned start

    from = host.mark();
    ASSERT_EQ(viewer.authenticate(host.password()).result, "confirmed");
    ASSERT_GE(host.timeline().wait_for("status viewer_authenticated", from), 0);
    from = host.mark();
    viewer.send_offer(testing::sdp_with_fingerprint(kOfferFingerprint));
    ASSERT_GE(host.timeline().wait_for("session start", from), 0);
    asked = std::chrono::steady_clock::now();
    host.command(static_cast<std::uint8_t>(HostControl::Stop));
    // A stop during a start must end run_host successfully within 2 s, without waiting for the
    // stack.
    const auto result = host.result(2s);
    ASSERT_TRUE(result) << "the stop waited for the stack";
    EXPECT_TRUE(result->ok()) << error_of(result);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
}

// How the loop ends: with its text, after ending the session and closing the connection.
TEST(HostLoop, Endings) {
    const struct {
        const char* name;
        std::function<void(HostHarness&)> end;
        std::string expected;
        // nullptr marks the endings the server starts, where no close frame from the device is
        // expected.
        const char* device_close;  // how the device's side of the connection ended, as the server saw it
    } cases[] = {
        {"stop", [](HostHarness& h) { h.command(2); }, "(ok)", "close"},
        {"unknown command", [](HostHarness& h) { h.command(9); }, "(ok)", "close"},
        {"command queue closed", [](HostHarness& h) { h.close_commands(); }, "(ok)", "close"},
        {"server error",
         [](HostHarness& h) {
             h.server.to_device(
                 h.device_id,
                 ServerAction::frame(R"({"type":"error","code":"device_busy","message":"kicked"})"));
         },
         "server error: kicked", "close"},
        {"server close", [](HostHarness& h) { h.server.to_device(h.device_id, ServerAction::close()); },
         "signaling server closed the connection", nullptr},
        {"server drop", [](HostHarness& h) { h.server.to_device(h.device_id, ServerAction::drop()); },
         "signaling server closed the connection", nullptr},
        {"server close, TCP cut",
         [](HostHarness& h) { h.server.to_device(h.device_id, ServerAction::close_then_drop()); },
         "signaling server closed the connection", nullptr},
        {"server close, TCP reset",
         [](HostHarness& h) { h.server.to_device(h.device_id, ServerAction::close_then_reset()); },
         "signaling server closed the connection", nullptr},
        {"server close, TCP kept open",
         [](HostHarness& h) { h.server.to_device(h.device_id, ServerAction::close_keep_open()); },
         "signaling server closed the connection", nullptr},
    };
    // Each case starts from a fresh host with an answered session, so every ending has a session
    // to close.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostHarness host;
        const std::string id = host.start_online();
        auto joined = host.join_viewer();
        ScriptedViewer& viewer = *joined;
        ASSERT_EQ(viewer.authenticate(host.password()).result, "confirmed");
        viewer.send_offer(testing::sdp_with_fingerprint(kOfferFingerprint));
        ASSERT_EQ(viewer.next_of("signal/answer")["signal"]["type"], "answer");
        const std::size_t from = host.mark();
        c.end(host);
        EXPECT_EQ(error_of(host.result()), c.expected);
        const Summaries side = host.host_side(from);
        // Every ending closes the running session exactly once.
        EXPECT_EQ(std::count(side.begin(), side.end(), "session close"), 1);
        EXPECT_EQ(host.timeline().summaries({"status"}).back(),
                  "status password");  // nothing reported at the end
        if (c.device_close) {
            // For endings the host starts, the server must see the host's close frame, and that
            // frame carries no status code.
            ASSERT_GE(host.timeline().wait_for("from_device close", from), 0) << host.dump();
            const auto entries = host.timeline().entries();
            EXPECT_EQ(entries[host.timeline().wait_for("from_device close", from)].text,
                      "none");  // no status code
        }
        // Whatever the ending, the server must see the device's connection gone.
        EXPECT_TRUE(host.server.wait_device_gone(id));
    }
}

// Stop ends the host within a few seconds whatever the server does: every send and the close are bounded.
TEST(HostLoop, StopEndsTheHostWhateverTheServerDoes) {
    using namespace std::chrono_literals;
    using testing::RawWsPeer;
    const struct {
        const char* name;
        void (RawWsPeer::*after_registration)(std::promise<void>&);
        std::string expected;
    } cases[] = {
        {"the server stops reading while the host sends",
         &RawWsPeer::stop_reading_while_flooding,
         "signaling send failed: timed out after 5000 ms"},
        {"a frame announced as 1 GiB, 11 bytes of it sent, the close answered",
         &RawWsPeer::half_send_a_huge_frame,
         "(ok)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> ready;
        testing::RawWsServer server(testing::register_then(c.after_registration, ready), 4096);
        // The harness has no server of its own in use here. start is pointed at the raw server's
        // address instead.
        HostHarness host;
        host.start(server.url());
        ASSERT_GE(host.timeline().wait_for("status password"), 0) << host.dump();
        ASSERT_EQ(ready.get_future().wait_for(30s), std::future_status::ready);
        std::this_thread::sleep_for(200ms);  // the host has read what came
        host.command(static_cast<std::uint8_t>(HostControl::Stop));
        // A send the server never reads fails at its 5000 ms timeout and becomes the host's error.
        // The half-sent frame case still stops cleanly with ok.
        EXPECT_EQ(error_of(host.result(std::chrono::seconds(10))), c.expected);
    }
}

}  // namespace
}  // namespace nimbrolan::host
