// Whole sessions on an Xvfb screen against the scripted webrtcbin viewer over loopback: the screen
// arrives decoded, control messages reach the X server, the input block follows the host's choice,
// a viewer whose certificate does not match its offer gets nothing through, and a session (started
// or failed) leaves no thread behind.
#include "agent/session/session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "agent/input/injector_x11.h"
#include "common/runtime/runtime.h"
#include "tests/agent/input/x11_local_input.h"
#include "tests/agent/input/x11_window.h"
#include "tests/agent/log_capture.h"
#include "tests/support/eventually.h"
#include "tests/support/proc_counts.h"
#include "tests/support/webrtc_offerer.h"
#include "tests/support/xvfb.h"

namespace nimbrolan::session {
namespace {

using namespace std::chrono_literals;
using nimbrolan::testing::eventually;
using nimbrolan::testing::kPatternColours;
using nimbrolan::testing::proc_open_fds;
using nimbrolan::testing::WebrtcOfferer;

// The Xvfb screen size; shows_pattern demands exactly this decoded size, and the mouse test's
// fractions map onto it (0.75 of 640 is 480, 0.25 of 480 is 120).
constexpr int kWidth = 640;
constexpr int kHeight = 480;
// Allowed per-channel difference between a decoded pixel and the painted colour, since the encoded
// video does not reproduce colours exactly.
constexpr int kTolerance = 48;

// Threads of this process whose kernel name is `name`.
int threads_named(const std::string& name) { return nimbrolan::testing::proc_threads(::getpid(), name); }

// Builds a one-line failure message from a snapshot: frame count, decoded size, connection state,
// then one "(r,g,b)" group per sampled quadrant when pixels were sampled.
std::string describe(const WebrtcOfferer::Snapshot& s) {
    std::string out = std::to_string(s.decoded_frames) + " frames " + std::to_string(s.width) + "x" +
                      std::to_string(s.height) + ", state " + s.connection_state;
    if (s.quadrant_pixels) {
        for (const auto& p : *s.quadrant_pixels)
            out += " (" + std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b) + ")";
    }
    return out;
}

// Each of r, g and b must be within kTolerance on its own; for example, a red of 200 against 240
// passes (40), but 180 against 240 fails (60).
bool near(const nimbrolan::testing::Rgb& got, const nimbrolan::testing::Rgb& want) {
    return std::abs(got.r - want.r) <= kTolerance && std::abs(got.g - want.g) <= kTolerance &&
           std::abs(got.b - want.b) <= kTolerance;
}

// True only with at least one decoded frame, sampled quadrant pixels and the full 640x480 size; a
// scaled-down or empty stream fails before any colour is compared.
bool shows_pattern(const WebrtcOfferer::Snapshot& s) {
    if (s.decoded_frames < 1 || !s.quadrant_pixels || s.width != kWidth || s.height != kHeight) return false;
    // Quadrant i is compared with entry i of kPatternColours, so a mirrored or shifted picture
    // fails even when all four colours are present.
    for (std::size_t i = 0; i < 4; ++i) {
        if (!near((*s.quadrant_pixels)[i], kPatternColours[i])) return false;
    }
    return true;
}

// Each test gets its own X server, a window painted with the pattern, a runtime and log capture;
// the session under test lives in started_ and its trickled candidates arrive on candidates_.
class SessionWebrtcTest : public ::testing::Test {
  protected:
    // Sets DISPLAY before the window is opened so that anything using the default display, here
    // and in the session's capture and input code, talks to this test's own Xvfb server.
    SessionWebrtcTest() : xvfb_(nimbrolan::testing::Xvfb::Options{.width = kWidth, .height = kHeight, .depth = 24, .extra_args = {}}) {
        ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
        // The window is emplaced in the body because it needs the display name of the
        // already-constructed xvfb_.
        window_.emplace(xvfb_.display());
        window_->paint_pattern();
    }
    // Drops any session while the runtime still runs, then shuts the runtime down; only after this
    // body do the members go, in reverse order, so the X server outlives both.
    ~SessionWebrtcTest() override {
        // started_ is reset before runtime_.shutdown() so the session is torn down while its
        // runtime can still run.
        started_.reset();
        runtime_.shutdown();
    }

    // Pointer position in screen pixels as the window reports it.
    std::pair<int, int> pointer() { return window_->pointer(); }

    // Starts a session through start_session with the fixture's platform, checking the viewer
    // against the fingerprint taken from its own offer. With trickle off, a default sender goes in
    // and no candidates arrive on candidates_.
    Result<host::StartedSession> start(const std::string& offer, bool allow_block_input = false, bool trickle = true) {
        rt::Sender<protocol::Signal> candidates;
        if (trickle) {
            // The queue is created only when trickling. Its receiver replaces any earlier one, so
            // exchange_until reads only the newest session's candidates.
            auto queue = rt::make_channel<protocol::Signal>(host::CANDIDATE_QUEUE_CAPACITY);
            candidates = std::move(queue.sender);
            candidates_ = std::move(queue.receiver);
        }
        SessionConfig config;
        config.allow_block_input = allow_block_input;
        // block_on keeps the test thread waiting until the start completes or fails.
        return runtime_.block_on(
            start_session(offer, testing::offer_fingerprint(offer), config, std::move(candidates), platform_));
    }

    // Trickles candidates both ways until `done` holds for the viewer, or the time runs out.
    bool exchange_until(WebrtcOfferer& viewer, const std::function<bool(const WebrtcOfferer::Snapshot&)>& done,
                        std::chrono::milliseconds timeout = 30s) {
        // The deadline is fixed once, and every round runs before it is checked, so even a zero
        // timeout exchanges candidates once.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Forwards the viewer's gathered candidates to the session by m-line index only, with
            // no mid; a rejected candidate fails the test but does not stop the loop.
            for (auto [mline, candidate] : viewer.take_local_candidates()) {
                auto added = runtime_.block_on(started_->session->add_remote_candidate(
                    candidate, std::nullopt, static_cast<std::uint16_t>(mline)));
                EXPECT_TRUE(added.ok()) << added.error().chain();
            }
            // Drains every host candidate queued so far without waiting; try_recv yields no item
            // once the queue is empty.
            for (;;) {
                auto signal = candidates_.try_recv();
                if (!signal.has_item()) break;
                // Only ICE candidates are expected on this queue; any other signal makes std::get
                // throw and the test fail.
                const auto& ice = std::get<protocol::IceCandidate>(*signal.item);
                // The host identifies candidates by m-line index only, never by mid; a missing
                // index is treated as 0.
                EXPECT_FALSE(ice.sdp_mid.has_value());
                viewer.add_remote_candidate(ice.sdp_mline_index.value_or(0), ice.candidate);
            }
            // The condition is checked after each exchange round, and rounds are 20 ms apart.
            if (done(viewer.snapshot())) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    // Offers, starts the session and hands the answer to the viewer; no candidates are exchanged
    // yet. A failed start is recorded and returns false so callers can ASSERT_TRUE.
    bool connect(WebrtcOfferer& viewer, bool allow_block_input = false) {
        auto started = start(viewer.create_offer(), allow_block_input);
        if (!started) {
            ADD_FAILURE() << started.error().chain();
            return false;
        }
        // started_ must hold the session before exchange_until or close_and_expect_released is
        // called.
        started_.emplace(std::move(*started));
        viewer.set_answer(started_->answer_sdp);
        return true;
    }

    // Closes the session on the runtime, drops it, then waits for its encoder and input threads to
    // exit. Requires a started session in started_.
    void close_and_expect_released() {
        auto closed = runtime_.block_on(started_->session->close());
        EXPECT_TRUE(closed.ok());
        started_.reset();
        // Polled, because the threads exit some time after close returns.
        EXPECT_TRUE(eventually([] { return threads_named("nimbrolan-enc") == 0; })) << "encoder thread";
        EXPECT_TRUE(eventually([] { return threads_named("nimbrolan-input") == 0; })) << "input thread";
    }

    // Declared first so it is destroyed last and still captures lines logged during teardown.
    nimbrolan::testing::LogCapture log_;
    nimbrolan::testing::Xvfb xvfb_;
    std::optional<input::testing::EventWindow> window_;
    rt::Runtime runtime_;
    // A test may replace this before calling start, as the failed-start test does.
    std::shared_ptr<const Platform> platform_ = std::make_shared<const Platform>(system_platform());
    rt::Receiver<protocol::Signal> candidates_;
    std::optional<host::StartedSession> started_;
};

TEST_F(SessionWebrtcTest, StreamsTheScreenAndReplaysControlMessagesThenReleasesEverythingOnClose) {
    WebrtcOfferer viewer;
    ASSERT_TRUE(connect(viewer));
    // Waits for both the data channel and a correct picture, since the control messages below need
    // the channel.
    ASSERT_TRUE(exchange_until(viewer, [](const auto& s) { return s.channel_open && shows_pattern(s); }))
        << describe(viewer.snapshot());
    // Exactly one encoder and one input thread per running session.
    EXPECT_EQ(threads_named("nimbrolan-enc"), 1);
    EXPECT_EQ(threads_named("nimbrolan-input"), 1);

    // Discards events queued so far, so the counts below see only what the session injects.
    window_->drain(100ms);
    // Coordinates are fractions of the screen: 0.75 by 0.25 on 640x480 lands on (480, 120).
    ASSERT_TRUE(viewer.send_text(R"({"type":"mouse_move","x":0.75,"y":0.25})"));
    EXPECT_TRUE(eventually([&] { return pointer() == std::pair<int, int>(480, 120); })) << pointer().first;
    ASSERT_TRUE(viewer.send_text(R"({"type":"mouse_button","button":"left","pressed":true})"));
    ASSERT_TRUE(viewer.send_text(R"({"type":"mouse_button","button":"left","pressed":false})"));
    // Each key is pressed and released, so the window should read exactly "hi".
    for (const char* code : {"KeyH", "KeyI"}) {
        ASSERT_TRUE(viewer.send_text(std::string(R"({"type":"key","code":")") + code + R"(","pressed":true})"));
        ASSERT_TRUE(viewer.send_text(std::string(R"({"type":"key","code":")") + code + R"(","pressed":false})"));
    }
    std::vector<XEvent> events;
    // The result of eventually is not checked here; the EXPECT_EQ below reports the text actually
    // typed.
    eventually([&] {
        for (auto& e : window_->drain(200ms)) events.push_back(e);
        return input::testing::EventWindow::typed(events) == "hi";
    }, 10s);
    EXPECT_EQ(input::testing::EventWindow::typed(events), "hi");
    int presses = 0;
    // Counts left-button presses only, so the release message must not show up as a second press.
    for (const auto& e : events) presses += e.type == ButtonPress && e.xbutton.button == Button1;
    EXPECT_EQ(presses, 1);

    close_and_expect_released();
    std::string lines;
    EXPECT_TRUE(eventually([&] {
        // take() results are appended on each poll so that the checks below see every line logged
        // since the start.
        lines += log_.take();
        return lines.find("peer connection state changed state=closed") != std::string::npos;
    }, 5s)) << lines;
    EXPECT_NE(lines.find("peer connection state changed state=connected"), std::string::npos) << lines;
    // This line must not appear on a normal close.
    EXPECT_EQ(lines.find("screen streaming stopped"), std::string::npos);
}

// A viewer that never connects (it offers, then never takes the answer): meanwhile the session has its
// stream ready (capture and the encoder thread run); closing it releases all of it, the X server's
// connections included, and nothing was streamed.
TEST_F(SessionWebrtcTest, ASessionThatNeverConnectsHasItsStreamReadyAndLeavesNothingBehind) {
    // The X server's open descriptors before the session, as a count of its client connections to
    // compare after close.
    const int x_connections = proc_open_fds(xvfb_.pid());
    WebrtcOfferer viewer;
    auto started = start(viewer.create_offer());
    ASSERT_TRUE(started.ok()) << started.error().chain();
    started_.emplace(std::move(*started));
    // Capture and encoder threads run as soon as the session starts, even though no viewer ever
    // connects.
    EXPECT_TRUE(eventually([] { return threads_named("nimbrolan-enc") == 1 && threads_named("nimbrolan-cap") == 1; }))
        << threads_named("nimbrolan-enc") << " encoder, " << threads_named("nimbrolan-cap") << " capture threads";
    // Gives any stray frame a second to arrive before checking that none did.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(viewer.snapshot().decoded_frames, 0);
    close_and_expect_released();
    EXPECT_TRUE(eventually([] { return threads_named("nimbrolan-cap") == 0; })) << "capture thread";
    // Back to the earlier count means every X connection the session opened was closed.
    EXPECT_TRUE(eventually([&] { return proc_open_fds(xvfb_.pid()) == x_connections; }))
        << proc_open_fds(xvfb_.pid()) << " descriptors in the X server, " << x_connections << " before";
    const std::string lines = log_.take();
    EXPECT_EQ(lines.find("state=connected"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("stream totals"), std::string::npos) << lines;
}

// A stream started when a viewer is authenticated: the session started next with the same settings
// takes it, so capture starts once; one that no session takes is released when the host says so or
// after the limit, and a session with other settings starts its own and releases the waiting one.
TEST_F(SessionWebrtcTest, AStreamStartedAheadGoesToTheNextSessionOrIsReleased) {
    // Counts calls to start_capture; held by shared_ptr because the wrapping lambda keeps its own
    // copy inside the platform.
    auto captures = std::make_shared<std::atomic<int>>(0);
    Platform counting = system_platform();
    // Wraps the system capture starter, captured by value as inner, and forwards to it after
    // counting.
    counting.start_capture = [captures, inner = counting.start_capture](
                                 rt::Sender<capture::VideoFrame> frames, std::uint32_t fps, std::uint32_t max_width,
                                 std::shared_ptr<capture::StreamCounters> counters) {
        ++*captures;
        return inner(std::move(frames), fps, max_width, std::move(counters));
    };
    // 1500 ms is the time an unclaimed prepared stream may wait; the test below sees it still
    // alive after 1 s and gone afterwards.
    auto sessions = webrtc_sessions(std::make_shared<const Platform>(std::move(counting)), 1500ms);
    const SessionConfig settings;
    const auto prepare = [&](const SessionConfig& config) {
        // prepare_stream is called from a coroutine run by block_on, so it runs on the runtime
        // rather than on the test thread.
        runtime_.block_on([&]() -> boost::asio::awaitable<void> {
            sessions->prepare_stream(config);
            co_return;
        }());
    };
    // Waits until exactly n encoder and n capture threads exist.
    const auto streams = [](int n) {
        return eventually([n] { return threads_named("nimbrolan-enc") == n && threads_named("nimbrolan-cap") == n; });
    };

    prepare(settings);
    ASSERT_TRUE(streams(1));
    sessions->release_prepared_stream();
    EXPECT_TRUE(streams(0)) << "released by the host";

    prepare(settings);
    ASSERT_TRUE(streams(1));
    // One second is inside the 1500 ms limit, so the stream must still be there.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(threads_named("nimbrolan-cap"), 1) << "released before the limit";
    EXPECT_TRUE(streams(0)) << "kept beyond the limit";
    // Two prepares so far, one capture each.
    EXPECT_EQ(captures->load(), 2);

    // Like start, but through the sessions object, which may hand over a prepared stream; each
    // call installs a fresh candidate queue.
    const auto start_with = [&](WebrtcOfferer& viewer, const SessionConfig& config,
                                const std::function<bool(const WebrtcOfferer::Snapshot&)>& shown) {
        auto queue = rt::make_channel<protocol::Signal>(host::CANDIDATE_QUEUE_CAPACITY);
        candidates_ = std::move(queue.receiver);
        const std::string offer = viewer.create_offer();
        auto started = runtime_.block_on(
            sessions->start_session(offer, testing::offer_fingerprint(offer), config, std::move(queue.sender)));
        ASSERT_TRUE(started.ok()) << started.error().chain();
        started_.emplace(std::move(*started));
        viewer.set_answer(started_->answer_sdp);
        EXPECT_TRUE(exchange_until(viewer, shown)) << describe(viewer.snapshot());
    };
    {
        SCOPED_TRACE("same settings");
        prepare(settings);
        ASSERT_TRUE(streams(1));
        WebrtcOfferer viewer;
        start_with(viewer, settings, shows_pattern);
        // Three means the third prepare's capture was taken over by the session rather than a new
        // one being started.
        EXPECT_EQ(captures->load(), 3) << "the session started a capture of its own";
        EXPECT_TRUE(streams(1));
        close_and_expect_released();
    }
    {
        SCOPED_TRACE("other settings");
        prepare(settings);
        ASSERT_TRUE(streams(1));
        SessionConfig slower = settings;
        // A different frame rate keeps the prepared stream from matching these settings.
        slower.fps = 10;
        WebrtcOfferer viewer;
        start_with(viewer, slower, shows_pattern);
        // Four prepares plus the session's own capture make five.
        EXPECT_EQ(captures->load(), 5);
        // One stream left means the session's own, with the prepared one released.
        EXPECT_TRUE(streams(1)) << "the stream prepared for other settings was not released";
        close_and_expect_released();
        EXPECT_TRUE(streams(0));
    }
}

TEST_F(SessionWebrtcTest, BlockLocalInputFollowsTheHostsChoiceAndEndsWithTheSession) {
    // Runs once with blocking allowed and once without; each pass builds a new local client and
    // viewer and closes its session at the end.
    for (bool allowed : {true, false}) {
        SCOPED_TRACE(allowed);
        input::testing::LocalInput local(xvfb_.display());
        WebrtcOfferer viewer;
        ASSERT_TRUE(connect(viewer, allowed));
        ASSERT_TRUE(exchange_until(viewer, [](const auto& s) { return s.channel_open; }));
        ASSERT_TRUE(viewer.send_text(R"({"type":"block_local_input","blocked":true})"));
        if (allowed) {
            // Probing the grab while the block starts would race it: the log says when it runs.
            std::string lines;
            EXPECT_TRUE(eventually([&] {
                lines += log_.take();
                return lines.find("local input blocked for the remote session") != std::string::npos;
            }));
            // While blocked, another client cannot grab either the keyboard or the mouse.
            EXPECT_EQ(local.try_grab(local.keyboard_id()), AlreadyGrabbed);
            EXPECT_EQ(local.try_grab(local.mouse_id()), AlreadyGrabbed);
        } else {
            std::string lines;
            EXPECT_TRUE(eventually([&] {
                lines += log_.take();
                return lines.find("controller requested input blocking, but the device did not allow it") !=
                       std::string::npos;
            })) << lines;
            // When blocking was refused, the local client can still grab the keyboard.
            EXPECT_EQ(local.try_grab(local.keyboard_id()), Success);
        }
        close_and_expect_released();
        // Polled, since the block ends some time after the session closes.
        EXPECT_TRUE(eventually([&] { return local.try_grab(local.keyboard_id()) == Success; }));
        EXPECT_EQ(local.try_grab(local.mouse_id()), Success);
    }
}

TEST_F(SessionWebrtcTest, AViewerWhoseCertificateDoesNotMatchItsOfferGetsNothingThrough) {
    // This viewer's certificate differs from the fingerprint in its offer, while the session is
    // started with the offer's fingerprint.
    WebrtcOfferer relay(WebrtcOfferer::Options{.tamper_fingerprint = true});
    ASSERT_TRUE(connect(relay));
    // Whatever the viewer manages on its side, nothing decodes and no input reaches the X server.
    exchange_until(relay, [](const auto& s) { return s.connection_state == "failed" || s.connection_state == "closed"; },
                   12s);
    // Send results are ignored because the channel may never open; whatever gets sent must not
    // reach the window.
    for (int i = 0; i < 5; ++i) {
        (void)relay.send_text(R"({"type":"key","code":"KeyZ","pressed":true})");
        (void)relay.send_text(R"({"type":"key","code":"KeyZ","pressed":false})");
        (void)relay.send_text(R"({"type":"mouse_button","button":"left","pressed":true})");
    }
    // A full second with no event at all reaching the window.
    EXPECT_TRUE(window_->drain(1s).empty());
    EXPECT_EQ(relay.snapshot().decoded_frames, 0);
    EXPECT_TRUE(eventually([&] {
        return log_.take().find("peer connection state changed state=failed") != std::string::npos;
    }));
    // The encoder thread is already gone after the failed connection, before the session is
    // closed.
    EXPECT_EQ(threads_named("nimbrolan-enc"), 0);
    close_and_expect_released();
    // The connection never reached the connected state.
    EXPECT_EQ(log_.take().find("state=connected"), std::string::npos);
}

TEST_F(SessionWebrtcTest, WithoutACandidateQueueTheAnswerCarriesTheCandidates) {
    WebrtcOfferer viewer;
    auto started = start(viewer.create_offer(), false, /*trickle=*/false);
    ASSERT_TRUE(started.ok()) << started.error().chain();
    // With no candidate queue, the host's candidates must be written into the answer SDP.
    EXPECT_NE(started->answer_sdp.find("a=candidate:"), std::string::npos);
    started_.emplace(std::move(*started));
    viewer.set_answer(started_->answer_sdp);
    // No trickling at all, in either direction the viewer's own candidates are not needed by ICE.
    EXPECT_TRUE(viewer.wait_for(shows_pattern, 30s)) << describe(viewer.snapshot());
    close_and_expect_released();
}

TEST_F(SessionWebrtcTest, AFailedStartLeavesNothingBehind) {
    WebrtcOfferer viewer;
    std::string offer = viewer.create_offer();
    std::string no_h264 = offer;
    // Rename every H264 format so the video section offers none the session can send.
    for (std::size_t at = 0; (at = no_h264.find("H264/90000", at)) != std::string::npos;) no_h264.replace(at, 4, "H265");
    // An offer that must fail, and the exact error chain expected; an empty error means only the
    // failure is checked.
    struct Case {
        const char* name;
        std::string offer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no H.264", no_h264, "sender has no negotiated codec"},
        {"not SDP", "hello", ""},
        {"empty", "", ""},
    };
    // Baseline of runtime threads already present, which each failed start must return to.
    const int rtc_threads = threads_named("nimbrolan-rtc");
    for (const auto& c : cases) {
        auto started = start(c.offer);
        ASSERT_FALSE(started.ok()) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(started.error().chain(), c.error) << c.name;
        }
        EXPECT_TRUE(eventually([] { return threads_named("nimbrolan-input") == 0; })) << c.name;
        EXPECT_TRUE(eventually([&] { return threads_named("nimbrolan-rtc") == rtc_threads; })) << c.name;
        // The stream started for the session goes with it.
        EXPECT_TRUE(eventually([] { return threads_named("nimbrolan-enc") == 0 && threads_named("nimbrolan-cap") == 0; }))
            << c.name;
    }

    // A capture check that fails ends the start before anything exists.
    Platform refusing = system_platform();
    // Counts input thread spawns; the failed capture check must end the start before any spawn.
    int input_threads_started = 0;
    refusing.capture_access = []() -> Result<void> { return Error("capture refused"); };
    refusing.spawn_input_thread = [&input_threads_started](std::optional<capture::DisplaySize> size) {
        ++input_threads_started;
        return input::spawn_input_thread(size);
    };
    // start reads platform_, so this takes effect for the next start.
    platform_ = std::make_shared<const Platform>(std::move(refusing));
    // The unaltered offer, so only the refused capture check can fail the start.
    auto started = start(offer);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().chain(), "capture refused");
    EXPECT_EQ(input_threads_started, 0);
}

}  // namespace
}  // namespace nimbrolan::session
