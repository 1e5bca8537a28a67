/*
 * Drives handle_control_channel with in-memory byte channels in place of a real data channel.
 * Session builds one control state with an input queue that nothing reads during the run, and
 * whose blocks sit on fake taps. run_channel preloads a bounded channel, closes its sender and
 * blocks until the handler returns, so every effect of the channel's end has happened by then.
 * Tests then compare the drained queue, the tap journal's calls and the exact log lines.
 * Concurrency tests instead spawn the handler on the runtime; HeldStarts pauses block starts so a
 * release, a second channel or a shutdown can land while a start is in flight.
 */
#include "agent/control/control_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "common/runtime/runtime.h"
#include "tests/agent/input/fake_tap.h"
#include "tests/agent/log_capture.h"

namespace nimbrolan::control {
namespace {

using input::testing::FakeTapOptions;
using input::testing::Journal;
using Bytes = std::vector<std::uint8_t>;

// Expected log lines as log_lines returns them, so each holds only the text after the captured
// line's first space-separated field.
constexpr const char* kBlocked =
    "INFO nimbrolan_agent::input::block: local input blocked for the remote session";
constexpr const char* kRestored = "INFO nimbrolan_agent::input::block: local input restored";
constexpr const char* kNotAllowed =
    "WARN nimbrolan_agent::session: controller requested input blocking, but the device did not allow it";
constexpr const char* kQueueFull = "WARN nimbrolan_agent::input: input queue full, dropping an event";
// The tail "no permission" is the failure text the BlockRequests table hands to the fake tap, so
// this line only matches that case.
constexpr const char* kBlockFailed =
    "WARN nimbrolan_agent::input::block: could not block local input, leaving it enabled: could not create "
    "the "
    "event tap; grant Accessibility permission: no permission";

// Splits the capture at each '\n', drops the leading field up to the first space, then skips the
// run of spaces after it; for example "T  INFO a: b\n" becomes "INFO a: b".
std::vector<std::string> log_lines(const std::string& log) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < log.size()) {
        const std::size_t end = log.find('\n', start);
        std::string line = log.substr(start, end - start);
        line = line.substr(line.find(' '));
        out.push_back(line.substr(line.find_first_not_of(' ')));
        start = end + 1;
    }
    return out;
}

// Waits until the slot holds a blocker; false after five seconds.
bool wait_for_blocker(ControlState& state) {
    // 500 polls of 10 ms give the five seconds; the lock is held only for the check, so the
    // handler can take it in between.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(state.blocker_mutex);
            if (state.blocker) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Data-channel payloads travel as raw bytes; the text is copied byte for byte, with no terminator.
Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

const std::string kBlock = R"({"type":"block_local_input","blocked":true})";
const std::string kUnblock = R"({"type":"block_local_input","blocked":false})";

// One session's control state with an input queue nobody reads, and blocks on fake taps.
struct Session {
    // The tap options reach every start, so a test can make each block start fail; the start
    // callback captures `this`, so a Session must stay where it was built.
    explicit Session(bool allow_block_input, FakeTapOptions tap = {}) {
        auto [tx, rx] = input::make_input_queue();
        input_rx = std::move(rx);
        state = make_control_state(std::move(tx), allow_block_input, [this, tap] {
            return input::start_input_block(input::testing::fake_tap(taps, tap));
        });
    }

    // Runs one channel with these messages to its end.
    void run_channel(const std::vector<std::string>& messages, std::optional<std::string> label = "control") {
        // Capacity one above the message count lets every try_send succeed with no reader running.
        auto [tx, rx] = rt::make_channel<Bytes>(messages.size() + 1);
        for (const auto& m : messages) tx.try_send(bytes(m));
        tx.reset();  // the channel ends after its messages
        // Returns only when the handler does, which happens after the closed channel has been
        // drained.
        runtime.block_on(handle_control_channel(state, std::move(label), std::move(rx)));
    }

    // Drains with try_recv until it yields no item, leaving the queue empty for the next check.
    std::vector<protocol::Control> queued() {
        std::vector<protocol::Control> out;
        for (auto r = input_rx.try_recv(); r.has_item(); r = input_rx.try_recv())
            out.push_back(std::move(*r.item));
        return out;
    }

    rt::Runtime runtime;
    std::shared_ptr<Journal> taps = std::make_shared<Journal>();
    input::InputReceiver input_rx;
    std::shared_ptr<ControlState> state;
};

TEST(ControlChannelTest, OnlyAChannelLabelledControlIsRead) {
    // Near misses of "control": other case, another name, empty, trailing space and no label at
    // all; none may queue input, touch a tap or log, even for the block request.
    for (std::optional<std::string> label :
         {std::optional<std::string>("Control"), std::optional<std::string>("input"),
          std::optional<std::string>(""), std::optional<std::string>("control "),
          std::optional<std::string>()}) {
        nimbrolan::testing::LogCapture log;
        Session session(true);
        session.run_channel({R"({"type":"key","code":"KeyA","pressed":true})", kBlock}, label);
        EXPECT_TRUE(session.queued().empty()) << label.value_or("(unreadable)");
        EXPECT_TRUE(session.taps->calls().empty());
        EXPECT_EQ(log.take(), "");
    }
}

TEST(ControlChannelTest, InputMessagesGoToTheQueueInOrderAndBadOnesAreDroppedSilently) {
    nimbrolan::testing::LogCapture log;
    // Blocking is not allowed here, but no block request is sent, so the log must stay empty; each
    // malformed, refused or trailing-garbage message is skipped and the rest keep their order.
    Session session(false);
    session.run_channel({
        R"({"type":"mouse_move","x":0.25,"y":0.5})",
        R"({"type":"mouse_wheel","dx":1.0,"dy":0})",  // refused by the reader
        "not json",
        R"({"type":"select_display","index":2})",
        R"({"type":"key","code":"KeyA","pressed":true} x)",
        R"({"type":"mouse_button","button":"right","pressed":false})",
    });
    const std::vector<protocol::Control> expected = {
        protocol::MouseMove{0.25, 0.5},
        protocol::SelectDisplay{2},
        protocol::MouseButton{protocol::PointerButton::Right, false},
    };
    EXPECT_EQ(session.queued(), expected);
    EXPECT_EQ(log.take(), "");
}

TEST(ControlChannelTest, BlockRequests) {
    // Each case runs one channel to its end and expects the log lines in this order.
    const struct {
        const char* name;
        bool allow;
        std::optional<std::string> tap_failure;
        std::vector<std::string> messages;
        std::vector<std::string> log;
    } cases[] = {
        {"two requests start one block; the channel's end releases it",
         true,
         std::nullopt,
         {kBlock, kBlock},
         {kBlocked, kRestored}},
        {"not allowed: one warning per request",
         false,
         std::nullopt,
         {kBlock, kBlock},
         {kNotAllowed, kNotAllowed}},
        {"release with an empty slot does nothing", true, std::nullopt, {kUnblock}, {}},
        {"block, release, block again",
         true,
         std::nullopt,
         {kBlock, kUnblock, kUnblock, kBlock},
         {kBlocked, kRestored, kBlocked, kRestored}},
        {"a failed start holds the slot until a release",
         true,
         "no permission",
         {kBlock, kBlock, kUnblock, kBlock},
         {kBlockFailed, kBlockFailed}},
    };
    for (const auto& c : cases) {
        nimbrolan::testing::LogCapture log;
        // A set fail value makes the fake tap refuse with that text, which ends up in
        // kBlockFailed.
        Session session(c.allow, FakeTapOptions{.fail = c.tap_failure});
        session.run_channel(c.messages);
        EXPECT_EQ(log_lines(log.take()), c.log) << c.name;
        std::lock_guard lock(session.state->blocker_mutex);
        // Checked under blocker_mutex, the lock every test here uses to read the slot.
        EXPECT_FALSE(session.state->blocker.has_value()) << c.name;  // the channel's end emptied the slot
    }
}

TEST(ControlChannelTest, ConnectionLossReleasesTheBlockWhileTheChannelIsOpen) {
    nimbrolan::testing::LogCapture log;
    Session session(true);
    auto [tx, rx] = rt::make_channel<Bytes>(8);
    std::promise<void> channel_done;
    // Spawned rather than run to its end, so the channel stays open while the release happens.
    session.runtime.spawn([&, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
        co_await handle_control_channel(session.state, "control", std::move(rx));
        channel_done.set_value();
    });
    tx.try_send(bytes(kBlock));
    ASSERT_TRUE(wait_for_blocker(*session.state));
    // Runs on the test thread while the spawned handler still waits for messages.
    session.runtime.block_on(release_input_block(session.state));  // the peer connection failed
    EXPECT_EQ(log_lines(log.take()), (std::vector<std::string>{kBlocked, kRestored}));
    tx.reset();
    channel_done.get_future().wait();
    // The slot is already empty, so the channel's end logs nothing.
    EXPECT_EQ(log.take(), "");  // nothing left to release
}

// The connection ends for good while the session, and with it the channel, still lives (the host
// drops the session only when the server says the viewer left): the input queue closes at once, so
// the input thread lets go of what the viewer holds, and later messages go nowhere.
TEST(ControlChannelTest, TheConnectionsEndClosesTheInputQueueWhileTheChannelIsOpen) {
    nimbrolan::testing::LogCapture log;
    Session session(true);
    auto [tx, rx] = rt::make_channel<Bytes>(8);
    std::promise<void> channel_done;
    session.runtime.spawn([&, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
        co_await handle_control_channel(session.state, "control", std::move(rx));
        channel_done.set_value();
    });
    const std::string shift_down = R"({"type":"key","code":"ShiftLeft","pressed":true})";
    tx.try_send(bytes(shift_down));
    tx.try_send(bytes(kBlock));
    ASSERT_TRUE(wait_for_blocker(*session.state));
    // Restores the block and closes the input queue while the sender is still open.
    session.runtime.block_on(end_remote_input(session.state));
    EXPECT_EQ(log_lines(log.take()), (std::vector<std::string>{kBlocked, kRestored}));
    // Sent after the queue closed, so it is never queued.
    tx.try_send(bytes(R"({"type":"key","code":"ShiftLeft","pressed":false})"));
    tx.reset();
    channel_done.get_future().wait();
    const auto queued = session.queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0], protocol::Control(protocol::Key{"ShiftLeft", true}));
    // With the one queued item drained, the receiver reports closed rather than empty.
    EXPECT_EQ(session.input_rx.try_recv().status, rt::RecvStatus::closed);
    EXPECT_EQ(log.take(), "");  // the late message is dropped without a word; nothing left to release
}

// A start that waits until `release` is called, so tests can act while starts are in flight.
struct HeldStarts {
    // Guards in_flight and released; changed wakes both the waiting starts and the test.
    std::mutex mutex;
    std::condition_variable changed;
    int in_flight = 0;
    bool released = false;

    // Counts this start as in flight and wakes the test, then holds until release is called.
    void enter_and_wait() {
        std::unique_lock lock(mutex);
        ++in_flight;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    }
    // Waits up to five seconds for at least n starts to be waiting.
    bool wait_in_flight(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return in_flight >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

TEST(ControlChannelTest, TwoChannelsStartingAtOnceKeepOnlyTheLaterBlock) {
    nimbrolan::testing::LogCapture log;
    Session session(true);
    HeldStarts held;
    // Replaces the start callback after construction, so every start in this test waits at `held`.
    session.state->start_block = [&] {
        held.enter_and_wait();
        return input::start_input_block(input::testing::fake_tap(session.taps));
    };
    std::vector<rt::Sender<Bytes>> senders;
    std::atomic<int> ended{0};
    for (int i = 0; i < 2; ++i) {
        auto [tx, rx] = rt::make_channel<Bytes>(8);
        tx.try_send(bytes(kBlock));
        senders.push_back(std::move(tx));
        session.runtime.spawn([&, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
            co_await handle_control_channel(session.state, "control", std::move(rx));
            ++ended;
        });
    }
    // Both starts wait at once, so neither has stored a blocker yet and each saw the slot empty.
    ASSERT_TRUE(held.wait_in_flight(2));  // both saw an empty slot
    held.release();
    // Wait until both starts are stored: two blocks started, the first stopped by the second.
    for (int i = 0; i < 500; ++i) {
        std::lock_guard lock(session.state->blocker_mutex);
        const auto calls = session.taps->calls();
        if (session.state->blocker && std::count(calls.begin(), calls.end(), "destroy") == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard lock(session.state->blocker_mutex);
        ASSERT_TRUE(session.state->blocker.has_value());
        EXPECT_TRUE(session.state->blocker->running());
    }
    const auto calls = session.taps->calls();
    // Two "run" calls and one "destroy": both starts ran, and only the block stored last survives.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "run"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "destroy"), 1);
    // Clearing the senders closes both channels; after both ends, both taps are destroyed.
    senders.clear();  // both channels end; the first end releases the surviving block
    for (int i = 0; i < 500 && ended < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ended.load(), 2);
    const auto final_calls = session.taps->calls();
    EXPECT_EQ(std::count(final_calls.begin(), final_calls.end(), "destroy"), 2);
}

TEST(ControlChannelTest, AReleaseDuringAStartLeavesTheBlockForTheChannelsEnd) {
    nimbrolan::testing::LogCapture log;
    Session session(true);
    HeldStarts held;
    session.state->start_block = [&] {
        held.enter_and_wait();
        return input::start_input_block(input::testing::fake_tap(session.taps));
    };
    auto [tx, rx] = rt::make_channel<Bytes>(8);
    tx.try_send(bytes(kBlock));
    std::promise<void> channel_done;
    session.runtime.spawn([&, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
        co_await handle_control_channel(session.state, "control", std::move(rx));
        channel_done.set_value();
    });
    ASSERT_TRUE(held.wait_in_flight(1));
    // The start is still held, so the release finds the slot empty and does nothing.
    session.runtime.block_on(release_input_block(session.state));  // finds the slot empty
    held.release();
    // The start stores its blocker after the release, so only the channel's end can stop it.
    ASSERT_TRUE(wait_for_blocker(*session.state));  // stored after the release
    tx.reset();  // the closing connection ends the channel, which releases the block
    channel_done.get_future().wait();
    EXPECT_EQ(log_lines(log.take()), (std::vector<std::string>{kBlocked, kRestored}));
}

TEST(ControlChannelTest, AFullInputQueueDropsNewMessagesWithAWarning) {
    nimbrolan::testing::LogCapture log;
    Session session(false);
    // With capacity N and no reader, N moves fit and the last two are each dropped with one
    // warning.
    std::vector<std::string> moves(input::INPUT_QUEUE_CAPACITY + 2, R"({"type":"mouse_move","x":0,"y":0})");
    session.run_channel(moves);
    EXPECT_EQ(log_lines(log.take()), std::vector<std::string>(2, kQueueFull));
    EXPECT_EQ(session.queued().size(), input::INPUT_QUEUE_CAPACITY);
}

// A key let go of while the queue is full must not stay down on the host: its release waits
// beside the queue and follows the messages queued before it.
TEST(ControlChannelTest, AFullInputQueueHoldsBackAKeyRelease) {
    nimbrolan::testing::LogCapture log;
    Session session(false);
    // N+1 moves fill the queue and drop one move; the key release that follows is held back
    // instead of dropped.
    std::vector<std::string> messages(input::INPUT_QUEUE_CAPACITY + 1,
                                      R"({"type":"mouse_move","x":0,"y":0})");
    messages.push_back(R"({"type":"key","code":"KeyQ","pressed":false})");
    session.run_channel(messages);
    EXPECT_EQ(log_lines(log.take()),
              (std::vector<std::string>{
                  kQueueFull, "WARN nimbrolan_agent::input: input queue full, holding back a release"}));
    const auto queued = session.queued();
    // The queue yields N+1 items, the last being the held-back release, so it follows every move
    // queued before it.
    ASSERT_EQ(queued.size(), input::INPUT_QUEUE_CAPACITY + 1);
    EXPECT_EQ(queued.back(), protocol::Control(protocol::Key{"KeyQ", false}));
}

TEST(ControlChannelTest, DroppingTheLastStateStopsTheBlockAndClosesTheInputQueue) {
    nimbrolan::testing::LogCapture log;
    Session session(true);
    auto [tx, rx] = rt::make_channel<Bytes>(8);
    tx.try_send(bytes(kBlock));
    session.runtime.spawn([&, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
        // Moving the state leaves session.state empty, so only this task's frame keeps it alive.
        auto state = std::move(session.state);  // this task now holds the only reference
        co_await handle_control_channel(std::move(state), "control", std::move(rx));
    });
    // The block must be running before shutdown, or the test would not show that dropping the
    // state stops it.
    ASSERT_TRUE(session.taps->wait_for("run"));
    // Ending the runtime drops the task, and with it the last reference to the state.
    session.runtime.shutdown();
    // Shutdown destroys the task, which releases the last reference, which stops the block and
    // closes the queue.
    EXPECT_EQ(session.taps->calls().back(), "destroy");
    EXPECT_EQ(log_lines(log.take()), (std::vector<std::string>{kBlocked, kRestored}));
    EXPECT_EQ(session.input_rx.try_recv().status, rt::RecvStatus::closed);
}

}  // namespace
}  // namespace nimbrolan::control
