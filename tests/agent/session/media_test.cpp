// The media task over a scripted platform: when streaming starts, what it writes, and what it
// releases in which order whichever way it ends.
#include "agent/session/media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/oneshot.h"
#include "common/runtime/runtime.h"
#include "tests/agent/log_capture.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_capture.h"

namespace nimbrolan::session {
namespace {

using namespace std::chrono_literals;

// Everything the platform and the track were asked to do, in order.
class Journal {
  public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
        changed_.notify_all();
    }
    std::vector<std::string> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    bool wait_for(const std::string& entry, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
        });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

class FakeAssertion final : public power::PowerAssertion {
  public:
    FakeAssertion(std::shared_ptr<Journal> journal, std::string name) : journal_(std::move(journal)), name_(std::move(name)) {}
    ~FakeAssertion() override { journal_->add("release " + name_); }

  private:
    std::shared_ptr<Journal> journal_;
    std::string name_;
};

struct Script {
    std::optional<Error> capture_error{};
    std::optional<Error> encoder_error{};
    std::optional<Error> write_error{};
    std::function<void()> during_hold{};  // runs while the assertions are being taken
};

// A platform whose encoder thread is the test: it hands out the encoded-frame queue's sending side.
struct Fixture {
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::mutex encoder_mutex;
    std::condition_variable encoder_started;
    std::optional<rt::Sender<encoder::EncodedFrame>> encoder_tx;
    std::optional<rt::Receiver<capture::VideoFrame>> encoder_frames;
    std::shared_ptr<const encoder::StartGate> gate;
    std::optional<capture::CaptureSize> expected;  // the size the encoder was told to expect
    int encoders = 0;
    std::vector<rtc::Sample> samples;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> targets;

    std::shared_ptr<const Platform> platform(Script script) {
        Platform p;
        p.start_capture =
            [this, script](rt::Sender<capture::VideoFrame> frames, std::uint32_t fps, std::uint32_t max_width,
                           std::shared_ptr<capture::StreamCounters>) -> Result<capture::CaptureHandle> {
            journal->add("start capture " + std::to_string(fps) + " " + std::to_string(max_width));
            if (script.capture_error) return *script.capture_error;
            auto record = std::make_shared<nimbrolan::testing::FakeStreamRecord>();
            auto stream = std::make_unique<nimbrolan::testing::FakeStream>(record, nimbrolan::testing::FakeStream::Script{});
            // The stream's output registration holds the frame queue's sending side.
            EXPECT_TRUE(stream->add_output(capture::StreamOutputType{}, [frames](const capture::ScreenSample&) mutable {
                                  (void)frames;
                              }).ok());
            (void)stream->start();
            return capture::CaptureHandle(std::move(stream));
        };
        p.stop_capture = [this](capture::CaptureHandle& handle) {
            journal->add("stop capture");
            (void)handle.stream().stop();
        };
        p.hold_display_awake = [this, script] {
            journal->add("hold display awake");
            if (script.during_hold) script.during_hold();
            power::DisplayAwake out;
            out.push_back(std::make_unique<FakeAssertion>(journal, "activity"));
            out.push_back(std::make_unique<FakeAssertion>(journal, "idle sleep"));
            return out;
        };
        p.spawn_encoder = [this, script](rt::Receiver<capture::VideoFrame> frames,
                                         rt::Sender<encoder::EncodedFrame> encoded, std::uint32_t bitrate,
                                         std::uint32_t fps, std::shared_ptr<capture::StreamCounters>,
                                         std::shared_ptr<const encoder::StartGate> start_gate,
                                         std::optional<capture::CaptureSize> size) -> Status {
            journal->add("spawn encoder " + std::to_string(bitrate) + " " + std::to_string(fps));
            if (script.encoder_error) return *script.encoder_error;
            std::lock_guard lock(encoder_mutex);
            expected = size;
            encoder_tx = std::move(encoded);
            encoder_frames = std::move(frames);
            gate = std::move(start_gate);
            ++encoders;
            encoder_started.notify_all();
            return {};
        };
        return std::make_shared<const Platform>(std::move(p));
    }

    SampleWriter writer(Script script) {
        return [this, script](rtc::Sample sample, std::uint32_t ssrc, std::uint8_t pt, rtc::VideoTrack::WriteDone done) {
            journal->add("write " + std::to_string(sample.data.size()));
            samples.push_back(std::move(sample));
            targets.emplace_back(ssrc, pt);
            if (script.write_error) {
                done(*script.write_error);
            } else {
                done({});
            }
        };
    }

    // The sending side given to the `count`th encoder thread spawned.
    rt::Sender<encoder::EncodedFrame> wait_for_encoder(int count = 1) {
        std::unique_lock lock(encoder_mutex);
        EXPECT_TRUE(encoder_started.wait_for(lock, 5s, [&] { return encoders >= count && encoder_tx.has_value(); }));
        return encoder_tx ? *encoder_tx : rt::Sender<encoder::EncodedFrame>{};
    }
    bool gate_open() {
        std::lock_guard lock(encoder_mutex);
        return gate && gate->is_open();
    }
    // Drops the test's own copy, so that the encoder's queue closes when the test's sender goes.
    void forget_encoder() {
        std::lock_guard lock(encoder_mutex);
        encoder_tx.reset();
    }
};

struct Signals {
    rt::Sender<rt::Unit> connected_tx, closed_tx;
    rt::OneshotSender<rt::Unit> stop_tx;
};

std::pair<MediaInputs, Signals> inputs(Fixture& fixture, Script script, std::uint32_t fps = 30) {
    auto [connected_tx, connected_rx] = rt::make_channel<rt::Unit>(1);
    auto [closed_tx, closed_rx] = rt::make_channel<rt::Unit>(1);
    auto [stop_tx, stop_rx] = rt::make_oneshot<rt::Unit>();
    MediaInputs in{
        .fps = fps,
        .max_width = 1920,
        .bitrate_bps = 4'000'000,
        .write_sample = fixture.writer(script),
        .ssrc = 0x1234,
        .payload_type = 108,
        .connected_rx = std::move(connected_rx),
        .closed_rx = std::move(closed_rx),
        .stop_rx = std::move(stop_rx),
        .platform = fixture.platform(script),
        .display_size = capture::DisplaySize{2560, 1440},
    };
    return {std::move(in), Signals{std::move(connected_tx), std::move(closed_tx), std::move(stop_tx)}};
}

// The display-awake hold is taken on the side, beside the first writes: where it stands among the
// other entries is up to the threads. The rest must come in order, the hold as often as expected, and
// before its assertions are released.
void expect_journal(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
    const std::string hold = "hold display awake";
    const auto apart = [&](std::vector<std::string> entries) {
        std::erase(entries, hold);
        return entries;
    };
    EXPECT_EQ(apart(actual), apart(expected));
    EXPECT_EQ(std::count(actual.begin(), actual.end(), hold),
              std::count(expected.begin(), expected.end(), hold));
    const auto taken = std::find(actual.begin(), actual.end(), hold);
    const auto released = std::find(actual.begin(), actual.end(), "release activity");
    if (taken != actual.end() && released != actual.end()) EXPECT_LT(taken, released);
}

TEST(NominalFrameIntervalTest, IsOneSecondOverTheRateTruncated) {
    EXPECT_EQ(nominal_frame_interval(30), 33'333'333ns);
    EXPECT_EQ(nominal_frame_interval(1), 1s);
    EXPECT_EQ(nominal_frame_interval(0), 1s);
    EXPECT_EQ(nominal_frame_interval(7), 142'857'142ns);
}

TEST(MediaTaskTest, EndsWithoutStreamingWhenStoppedOrClosedBeforeConnected) {
    for (bool stop : {true, false}) {
        nimbrolan::testing::LogCapture log;
        rt::Runtime runtime;
        Fixture fixture;
        auto [in, signals] = inputs(fixture, {});
        if (stop) {
            signals.stop_tx.send(rt::Unit{});
        } else {
            (void)signals.closed_tx.try_send(rt::Unit{});
        }
        runtime.block_on(media_task(std::move(in)));
        EXPECT_TRUE(fixture.journal->entries().empty()) << stop;
        EXPECT_EQ(log.take().find("screen streaming stopped"), std::string::npos);
    }
}

TEST(MediaTaskTest, AConnectionGoneWithoutConnectingEndsWithEverythingReleased) {
    // Both receives complete because their senders are gone; whichever is taken, nothing stays held.
    for (int round = 0; round < 8; ++round) {
        rt::Runtime runtime;
        Fixture fixture;
        auto [in, signals] = inputs(fixture, {});
        signals = {};
        runtime.block_on(media_task(std::move(in)));
        const auto entries = fixture.journal->entries();
        if (!entries.empty()) {
            EXPECT_EQ(entries.back(), "release idle sleep");
            EXPECT_TRUE(fixture.wait_for_encoder().is_closed());
        }
    }
}

TEST(MediaTaskTest, StreamsEveryUnitThenCleansUpInOrderWhenClosed) {
    nimbrolan::testing::LogCapture log;
    rt::Runtime runtime;
    Fixture fixture;
    auto [in, signals] = inputs(fixture, {});
    (void)signals.connected_tx.try_send(rt::Unit{});
    std::thread feeder([&] {
        auto encoded = fixture.wait_for_encoder();
        for (std::size_t size : {10u, 20u, 30u}) {
            (void)encoded.blocking_send(encoder::EncodedFrame{std::vector<std::uint8_t>(size, 1)});
            fixture.journal->wait_for("write " + std::to_string(size));
        }
        (void)signals.closed_tx.try_send(rt::Unit{});
    });
    runtime.block_on(media_task(std::move(in)));
    feeder.join();

    expect_journal(fixture.journal->entries(),
              {"hold display awake", "spawn encoder 4000000 30", "start capture 30 1920",
                                        "write 10", "write 20", "write 30", "stop capture", "release activity",
                                        "release idle sleep"});
    ASSERT_EQ(fixture.samples.size(), 3u);
    for (const auto& target : fixture.targets) EXPECT_EQ(target, (std::pair<std::uint32_t, std::uint8_t>(0x1234, 108)));
    // Durations are the gaps between writes, stamped with the write time.
    for (std::size_t i = 1; i < fixture.samples.size(); ++i) {
        EXPECT_EQ(fixture.samples[i].duration, fixture.samples[i].timestamp - fixture.samples[i - 1].timestamp);
    }
    EXPECT_GT(fixture.samples[0].duration, 0ns);
    // The encoder's queue is released: its sends fail from now on.
    EXPECT_TRUE(fixture.wait_for_encoder().is_closed());
    const std::string lines = log.take();
    EXPECT_EQ(lines.find("screen streaming stopped"), std::string::npos);
    // The stream's totals count what was written (the fake capture and encoder count nothing).
    EXPECT_NE(
        lines.find("stream totals grabs=0 queued=0 discarded=0 encoded=0 keyframes=0 skipped=0 written=3 "),
        std::string::npos)
        << lines;
}

TEST(MediaTaskTest, TakingTheAssertionsLeavesTheRuntimeWorkersFree) {
    // As many sessions start streaming as the runtime has workers, while the display server is slow
    // to answer: taken on the workers, the assertions would hold up every other task of the program.
    constexpr std::size_t kSessions = 2;
    rt::Runtime runtime(kSessions);
    // The display server answers when the test says so. (No ASSERT until the media threads are
    // joined: every way through reaches the answer, the close and the joins.)
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    Script script;
    script.during_hold = [answered] { answered.wait(); };
    std::array<Fixture, kSessions> fixtures;
    std::vector<Signals> signals;
    std::vector<std::thread> media;
    for (auto& fixture : fixtures) {
        auto [in, session_signals] = inputs(fixture, script);
        (void)session_signals.connected_tx.try_send(rt::Unit{});
        signals.push_back(std::move(session_signals));
        media.emplace_back(
            [&runtime, in = std::move(in)]() mutable { runtime.block_on(media_task(std::move(in))); });
    }
    for (auto& fixture : fixtures) EXPECT_TRUE(fixture.journal->wait_for("hold display awake"));

    std::promise<void> ran;
    auto other_ran = ran.get_future();
    runtime.spawn([&ran]() -> boost::asio::awaitable<void> {
        ran.set_value();
        co_return;
    });
    EXPECT_EQ(other_ran.wait_for(5s), std::future_status::ready)
        << "no other task ran while the assertions were being taken";

    answer.set_value();
    for (std::size_t i = 0; i < kSessions; ++i) {
        EXPECT_TRUE(fixtures[i].journal->wait_for("spawn encoder 4000000 30"));
        (void)signals[i].closed_tx.try_send(rt::Unit{});
        media[i].join();
        EXPECT_EQ(fixtures[i].journal->entries().back(), "release idle sleep");
    }
}

TEST(MediaTaskTest, EndsQuietlyWhenTheEncoderStopsOrTheSessionStops) {
    for (bool encoder_ends : {true, false}) {
        nimbrolan::testing::LogCapture log;
        rt::Runtime runtime;
        Fixture fixture;
        auto [in, signals] = inputs(fixture, {});
        (void)signals.connected_tx.try_send(rt::Unit{});
        std::thread ender([&] {
            auto encoded = fixture.wait_for_encoder();
            if (encoder_ends) {
                fixture.forget_encoder();
                encoded.reset();  // the encoder thread ended
            } else {
                signals.stop_tx.send(rt::Unit{});
            }
        });
        runtime.block_on(media_task(std::move(in)));
        ender.join();
        const auto entries = fixture.journal->entries();
        ASSERT_GE(entries.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(entries.end() - 3, entries.end()),
                  (std::vector<std::string>{"stop capture", "release activity", "release idle sleep"}));
        EXPECT_EQ(log.take().find("screen streaming stopped"), std::string::npos);
    }
}

TEST(MediaTaskTest, FailuresReleaseWhatWasTakenAndAreLogged) {
    struct Case {
        const char* name;
        Script script;
        std::vector<std::string> journal;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"capture refused",
         {.capture_error = Error("display 0 not found; the screen may be asleep or locked")},
         {"hold display awake", "spawn encoder 4000000 30", "start capture 30 1920", "release activity",
          "release idle sleep"},
         "screen streaming stopped: display 0 not found; the screen may be asleep or locked"},
        {"encoder thread refused",
         {.encoder_error = Error("Resource temporarily unavailable")},
         {"hold display awake", "spawn encoder 4000000 30", "release activity", "release idle sleep"},
         "screen streaming stopped: Resource temporarily unavailable"},
        {"write refused",
         {.write_error = Error("unknown SSRC")},
         {"hold display awake", "spawn encoder 4000000 30", "start capture 30 1920", "write 5", "stop capture",
          "release activity", "release idle sleep"},
         "screen streaming stopped: unknown SSRC"},
    };
    for (const auto& c : cases) {
        nimbrolan::testing::LogCapture log;
        rt::Runtime runtime;
        Fixture fixture;
        auto [in, signals] = inputs(fixture, c.script);
        (void)signals.connected_tx.try_send(rt::Unit{});
        std::thread feeder;
        if (!c.script.capture_error && !c.script.encoder_error) {
            feeder = std::thread([&] {
                (void)fixture.wait_for_encoder().blocking_send(encoder::EncodedFrame{std::vector<std::uint8_t>(5, 1)});
            });
        }
        runtime.block_on(media_task(std::move(in)));
        if (feeder.joinable()) feeder.join();
        {
            SCOPED_TRACE(c.name);
            expect_journal(fixture.journal->entries(), c.journal);
        }
        const std::string lines = log.take();
        EXPECT_NE(lines.find(c.line), std::string::npos) << c.name << "\n" << lines;
    }
}

// media_task on a thread of its own. A test that stops early drops the session's signals, so the task
// ends and the thread is joined.
class MediaThread {
  public:
    MediaThread(rt::Runtime& runtime, MediaInputs in, Signals& signals)
        : signals_(signals),
          thread_([&runtime, in = std::move(in)]() mutable { runtime.block_on(media_task(std::move(in))); }) {}
    ~MediaThread() {
        if (thread_.joinable()) {
            signals_ = {};
            thread_.join();
        }
    }
    void join() { thread_.join(); }

  private:
    Signals& signals_;
    std::thread thread_;
};

// The stream starts while the connection is being set up: capture and the encoder run, the first unit
// waits, nothing is written and no assertion taken; once connected the waiting unit is written first,
// without waiting for the encoder.
TEST(MediaTaskTest, PreparesTheStreamWhileConnectingAndSendsTheWaitingUnitOnceConnected) {
    nimbrolan::testing::LogCapture log;
    rt::Runtime runtime;
    Fixture fixture;
    auto [in, signals] = inputs(fixture, {});
    MediaThread media(runtime, std::move(in), signals);
    auto encoded = fixture.wait_for_encoder();
    // The encoder is told the stream's size before capture starts: the probed 2560x1440 scaled to 1920 wide.
    EXPECT_EQ(fixture.expected, capture::CaptureSize({1920, 1080}));
    ASSERT_EQ(encoded.try_send(encoder::EncodedFrame{std::vector<std::uint8_t>(10, 1)}), rt::SendStatus::sent);
    std::this_thread::sleep_for(200ms);
    expect_journal(fixture.journal->entries(),
              {"spawn encoder 4000000 30", "start capture 30 1920"});
    EXPECT_FALSE(fixture.gate_open());

    (void)signals.connected_tx.try_send(rt::Unit{});
    EXPECT_TRUE(fixture.journal->wait_for("write 10"));
    EXPECT_TRUE(fixture.gate_open());
    (void)encoded.blocking_send(encoder::EncodedFrame{std::vector<std::uint8_t>(20, 1)});
    EXPECT_TRUE(fixture.journal->wait_for("write 20"));
    (void)signals.closed_tx.try_send(rt::Unit{});
    media.join();

    expect_journal(fixture.journal->entries(),
              {"spawn encoder 4000000 30", "start capture 30 1920", "hold display awake",
                                        "write 10", "write 20", "stop capture", "release activity",
                                        "release idle sleep"});
    // The waiting unit counts as one frame long; the next one as the time since it.
    ASSERT_EQ(fixture.samples.size(), 2u);
    EXPECT_EQ(fixture.samples[0].duration, nominal_frame_interval(30));
    EXPECT_EQ(fixture.samples[1].duration, fixture.samples[1].timestamp - fixture.samples[0].timestamp);
    EXPECT_TRUE(encoded.is_closed());
    EXPECT_EQ(log.take().find("screen streaming stopped"), std::string::npos);
}

// The display-awake hold talks to the display server, which may be slow to answer, and decides
// nothing: the waiting unit is written while the hold is still being taken. A session that ends before
// the hold is taken releases it once it is.
TEST(MediaTaskTest, TheFirstWriteDoesNotWaitForTheDisplayAwakeHold) {
    rt::Runtime runtime;
    Fixture fixture;
    // The display server answers when the test says so. (No ASSERT before the answer: every way
    // through reaches it and the join.)
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    Script script;
    script.during_hold = [answered] { answered.wait(); };
    auto [in, signals] = inputs(fixture, script);
    MediaThread media(runtime, std::move(in), signals);
    auto encoded = fixture.wait_for_encoder();
    (void)encoded.try_send(encoder::EncodedFrame{std::vector<std::uint8_t>(10, 1)});
    (void)signals.connected_tx.try_send(rt::Unit{});
    EXPECT_TRUE(fixture.journal->wait_for("write 10")) << "the first write waited for the display server";
    EXPECT_TRUE(fixture.journal->wait_for("hold display awake"));
    (void)signals.closed_tx.try_send(rt::Unit{});
    EXPECT_TRUE(fixture.journal->wait_for("stop capture"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fixture.journal->entries().back(), "stop capture") << "released before it was taken";
    answer.set_value();
    media.join();
    expect_journal(fixture.journal->entries(),
                   {"spawn encoder 4000000 30", "start capture 30 1920", "hold display awake", "write 10",
                    "stop capture", "release activity", "release idle sleep"});
}

// Every way a session can end before it is connected releases the stream it prepared (capture
// stopped, the encoder's queue closed), writes nothing and takes no assertion.
TEST(MediaTaskTest, AStreamPreparedForAConnectionThatNeverComesIsReleased) {
    enum class Ending { stop, closed, connection_gone };
    for (auto ending : {Ending::stop, Ending::closed, Ending::connection_gone}) {
        SCOPED_TRACE(static_cast<int>(ending));
        nimbrolan::testing::LogCapture log;
        rt::Runtime runtime;
        Fixture fixture;
        auto [in, signals] = inputs(fixture, {});
        MediaThread media(runtime, std::move(in), signals);
        auto encoded = fixture.wait_for_encoder();
        // The first unit waits (but where streaming may start and end at once, see below).
        if (ending != Ending::connection_gone) {
            (void)encoded.try_send(encoder::EncodedFrame{std::vector<std::uint8_t>(10, 1)});
        }
        switch (ending) {
            case Ending::stop:
                signals.stop_tx.send(rt::Unit{});
                break;
            case Ending::closed:
                (void)signals.closed_tx.try_send(rt::Unit{});
                break;
            case Ending::connection_gone:  // the peer connection released without ever connecting
                signals = {};
                break;
        }
        media.join();
        auto entries = fixture.journal->entries();
        if (ending == Ending::connection_gone && entries.size() == 6) {
            // Both receives complete when their senders are gone: when "connected" is taken, streaming
            // starts and ends at once.
            expect_journal(entries, {"spawn encoder 4000000 30", "start capture 30 1920", "hold display awake",
                                     "stop capture", "release activity", "release idle sleep"});
        } else {
            EXPECT_EQ(entries,
                      (std::vector<std::string>{"spawn encoder 4000000 30", "start capture 30 1920", "stop capture"}));
        }
        EXPECT_TRUE(fixture.samples.empty());
        EXPECT_TRUE(encoded.is_closed());
        EXPECT_EQ(log.take().find("screen streaming stopped"), std::string::npos);
    }
}

// Not connected within the limit: the prepared stream is given up; a connection that comes later
// streams from a new one.
TEST(MediaTaskTest, APreparedStreamIsGivenUpAfterTheLimitAndStartedAgainOnConnect) {
    rt::Runtime runtime;
    Fixture fixture;
    auto [in, signals] = inputs(fixture, {});
    in.prepared_for = 100ms;
    MediaThread media(runtime, std::move(in), signals);
    auto first = fixture.wait_for_encoder();
    EXPECT_TRUE(fixture.journal->wait_for("stop capture"));
    EXPECT_TRUE(nimbrolan::testing::eventually([&] { return first.is_closed(); }));
    fixture.forget_encoder();

    (void)signals.connected_tx.try_send(rt::Unit{});
    auto second = fixture.wait_for_encoder(2);
    (void)second.blocking_send(encoder::EncodedFrame{std::vector<std::uint8_t>(30, 1)});
    EXPECT_TRUE(fixture.journal->wait_for("write 30"));
    (void)signals.closed_tx.try_send(rt::Unit{});
    media.join();
    expect_journal(fixture.journal->entries(),
              {"spawn encoder 4000000 30", "start capture 30 1920", "stop capture",
                                        "hold display awake", "spawn encoder 4000000 30", "start capture 30 1920",
                                        "write 30", "stop capture", "release activity", "release idle sleep"});
}

// A stream that cannot start while the connection is set up is tried again once connected, and that
// failure is reported as it always was.
TEST(MediaTaskTest, AFailedPreparationIsTriedAgainAndReportedOnceConnected) {
    nimbrolan::testing::LogCapture log;
    rt::Runtime runtime;
    Fixture fixture;
    auto [in, signals] = inputs(fixture, {.capture_error = Error("display 0 not found; the screen may be asleep or locked")});
    MediaThread media(runtime, std::move(in), signals);
    EXPECT_TRUE(fixture.journal->wait_for("start capture 30 1920"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.take().find("screen streaming stopped"), std::string::npos);
    (void)signals.connected_tx.try_send(rt::Unit{});
    media.join();
    expect_journal(fixture.journal->entries(),
              {"spawn encoder 4000000 30", "start capture 30 1920", "hold display awake",
                                        "spawn encoder 4000000 30", "start capture 30 1920", "release activity",
                                        "release idle sleep"});
    EXPECT_NE(log.take().find("screen streaming stopped: display 0 not found; the screen may be asleep or locked"),
              std::string::npos);
}

}  // namespace
}  // namespace nimbrolan::session
