#include "agent/input/input.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "tests/agent/input/fake_injector.h"
#include "tests/agent/log_capture.h"

namespace nimbrolan::input {
namespace {

using testing::FakeInjector;
using testing::Journal;
using testing::Stall;
using testing::StuckInjector;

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

// Waits until the input thread has let go of its queue.
bool wait_closed(const InputSender& sender) {
    for (int i = 0; i < 500; ++i) {
        if (sender.is_closed()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

InjectorFactory fake_factory(std::shared_ptr<Journal> journal) {
    return [journal]() -> Result<std::unique_ptr<Injector>> {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        journal->add(std::string("create on ") + name);
        return std::unique_ptr<Injector>(new FakeInjector(journal));
    };
}

TEST(InputThreadTest, ReplaysMessagesInOrderAndReleasesWhenTheQueueCloses) {
    nimbrolan::testing::LogCapture log;
    auto journal = std::make_shared<Journal>();
    InputSender sender = spawn_input_thread(DisplaySize{1440, 900}, fake_factory(journal));
    queue_input_event(sender, protocol::Key{"ShiftLeft", true});
    queue_input_event(sender, protocol::MouseMove{0.5, 0.5});
    queue_input_event(sender, protocol::Key{"Insert", true});  // unknown: nothing, no log
    queue_input_event(sender, protocol::SelectDisplay{3});
    queue_input_event(sender, protocol::MouseWheel{2, 3});
    sender.reset();  // the last sender: the queue closes and the thread ends
    ASSERT_TRUE(journal->wait_for("release"));
    EXPECT_EQ(journal->calls(),
              (std::vector<std::string>{"create on nimbrolan-input", "key Shift press", "move 720 450",
                                        "scroll horizontal 2", "scroll vertical 3", "release"}));
    EXPECT_EQ(log.take(), "");
}

TEST(InputThreadTest, AFailedOperationLosesOnlyItsMessage) {
    nimbrolan::testing::LogCapture log;
    auto journal = std::make_shared<Journal>();
    auto injector = std::make_unique<FakeInjector>(journal);
    injector->fail_next("button", "cannot post the event");
    auto [sender, receiver] = make_input_queue();
    queue_input_event(sender, protocol::MouseButton{protocol::PointerButton::Left, true});
    queue_input_event(sender, protocol::Key{"KeyA", true});
    sender.reset();
    input_thread(std::nullopt, std::move(receiver), [&]() -> Result<std::unique_ptr<Injector>> {
        return std::unique_ptr<Injector>(std::move(injector));
    });
    EXPECT_EQ(journal->calls(), (std::vector<std::string>{"button left press", "key a press", "release"}));
    EXPECT_EQ(
        log_lines(log.take()),
        std::vector<std::string>{"WARN nimbrolan_agent::input: input event failed: cannot post the event"});
}

TEST(InputThreadTest, WithoutAnInjectorTheThreadEndsAndLaterMessagesAreDroppedSilently) {
    nimbrolan::testing::LogCapture log;
    InputSender sender = spawn_input_thread(DisplaySize{800, 600}, []() -> Result<std::unique_ptr<Injector>> {
        return Error("the application does not have the permission to simulate input");
    });
    ASSERT_TRUE(wait_closed(sender));
    EXPECT_EQ(log_lines(log.take()),
              std::vector<std::string>{"WARN nimbrolan_agent::input: cannot control input on "
                                       "this machine: the application does not have the "
                                       "permission to simulate input"});
    queue_input_event(sender, protocol::Key{"KeyA", true});
    EXPECT_EQ(log.take(), "");
}

// A thread stuck behind its first pointer move, with a fake injector behind it.
struct StuckThread {
    StuckThread() {
        sender =
            spawn_input_thread(DisplaySize{1000, 1000},
                               [journal = journal, stall = stall]() -> Result<std::unique_ptr<Injector>> {
                                   return std::unique_ptr<Injector>(
                                       new StuckInjector(std::make_unique<FakeInjector>(journal), stall));
                               });
        queue_input_event(sender, protocol::MouseMove{0, 0});
        stuck = stall->wait_held();  // the thread holds this move and hangs
    }
    ~StuckThread() { stall->let_go(); }

    // Fills the queue up to its capacity with pointer moves, after `first` queued messages.
    void fill(std::size_t first = 0) {
        for (std::size_t i = first; i < INPUT_QUEUE_CAPACITY; ++i)
            queue_input_event(sender, protocol::MouseMove{0.001, 0});
    }

    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<Stall> stall = std::make_shared<Stall>();
    InputSender sender;
    bool stuck = false;
};

const std::string kDropping = "WARN nimbrolan_agent::input: input queue full, dropping an event";
const std::string kHolding = "WARN nimbrolan_agent::input: input queue full, holding back a release";

TEST(InputThreadTest, AFullQueueDropsEachNewMessageWithOneWarning) {
    nimbrolan::testing::LogCapture log;
    StuckThread thread;
    ASSERT_TRUE(thread.stuck);
    thread.fill();
    EXPECT_EQ(log.take(), "");
    for (int i = 0; i < 3; ++i) queue_input_event(thread.sender, protocol::MouseMove{0.5, 0});
    EXPECT_EQ(log_lines(log.take()), std::vector<std::string>(3, kDropping));
    thread.stall->let_go();
    thread.sender.reset();
    ASSERT_TRUE(thread.journal->wait_for("release"));
    const auto calls = thread.journal->calls();
    EXPECT_EQ(calls.size(), 1 + INPUT_QUEUE_CAPACITY + 1);  // none of the dropped moves to 500
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "move 500 0"), 0);
}

// Only releases are held back: a key or button pressed on the host while its release is lost would
// stay down until the session ends.
TEST(InputThreadTest, ReleasesThatFindTheQueueFullStillReachTheHostAfterWhatWasQueuedBeforeThem) {
    nimbrolan::testing::LogCapture log;
    StuckThread thread;
    ASSERT_TRUE(thread.stuck);
    queue_input_event(thread.sender, protocol::Key{"KeyA", true});
    thread.fill(1);
    queue_input_event(thread.sender, protocol::MouseMove{0.5, 0});
    queue_input_event(thread.sender, protocol::Key{"KeyA", false});
    queue_input_event(thread.sender, protocol::Key{"KeyA", false});  // already held back: adds nothing
    queue_input_event(thread.sender, protocol::MouseButton{protocol::PointerButton::Left, false});
    queue_input_event(thread.sender, protocol::Key{"KeyB", true});  // a press is dropped as before
    EXPECT_EQ(log_lines(log.take()),
              (std::vector<std::string>{kDropping, kHolding, kDropping, kHolding, kDropping}));

    thread.stall->let_go();
    // The session goes on: the releases arrive while the queue is still open.
    ASSERT_TRUE(thread.journal->wait_for("button left release"));
    std::vector<std::string> expected = {"move 0 0", "key a press"};
    expected.insert(expected.end(), INPUT_QUEUE_CAPACITY - 1, "move 1 0");
    expected.insert(expected.end(), {"key a release", "button left release"});
    EXPECT_EQ(thread.journal->calls(), expected);

    thread.sender.reset();
    ASSERT_TRUE(thread.journal->wait_for("release"));
    expected.push_back("release");
    EXPECT_EQ(thread.journal->calls(), expected);
    EXPECT_EQ(log.take(), "");
}

TEST(InputThreadTest, HeldBackReleasesComeBeforeTheInjectorLetsGoWhenTheQueueCloses) {
    StuckThread thread;
    ASSERT_TRUE(thread.stuck);
    queue_input_event(thread.sender, protocol::Key{"ShiftLeft", true});
    queue_input_event(thread.sender, protocol::MouseButton{protocol::PointerButton::Right, true});
    thread.fill(2);
    queue_input_event(thread.sender, protocol::MouseButton{protocol::PointerButton::Right, false});
    queue_input_event(thread.sender, protocol::Key{"ShiftRight", false});  // lets go of the one Shift
    thread.sender.reset();  // the session ends while the thread is still stuck
    thread.stall->let_go();
    ASSERT_TRUE(thread.journal->wait_for("release"));
    const auto calls = thread.journal->calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
              (std::vector<std::string>{"move 1 0", "button right release", "key Shift release", "release"}));
}

// The viewer and the thread race for real: the thread is slower than the flood, so the queue fills
// and drains again and again while keys and buttons go down and up. However the two meet, once the
// viewer has let go of everything nothing stays down, without a further message to carry it.
TEST(InputThreadTest, AfterARacingFloodNothingTheViewerLetGoOfStaysDown) {
    nimbrolan::testing::LogCapture log;  // keeps the warnings out of the test's output
    auto journal = std::make_shared<Journal>();
    class SlowInjector final : public Injector {
      public:
        explicit SlowInjector(std::shared_ptr<Journal> journal) : fake_(std::move(journal)) {}
        Status move_to(std::int32_t x, std::int32_t y) override {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
            while (std::chrono::steady_clock::now() < until) {
            }
            return fake_.move_to(x, y);
        }
        Status button(protocol::PointerButton button, bool press) override {
            return fake_.button(button, press);
        }
        Status scroll(std::int32_t length, ScrollAxis axis) override { return fake_.scroll(length, axis); }
        Status key(const InjectorKey& key, bool press) override { return fake_.key(key, press); }
        void release() override { fake_.release(); }

      private:
        FakeInjector fake_;
    };
    InputSender sender =
        spawn_input_thread(DisplaySize{1000, 1000}, [journal]() -> Result<std::unique_ptr<Injector>> {
            return std::unique_ptr<Injector>(new SlowInjector(journal));
        });

    using protocol::Key;
    using protocol::MouseButton;
    const std::pair<protocol::Control, protocol::Control> down_up[] = {
        {Key{"KeyA", true}, Key{"KeyA", false}},
        {Key{"ShiftLeft", true}, Key{"ShiftRight", false}},
        {MouseButton{protocol::PointerButton::Left, true}, MouseButton{protocol::PointerButton::Left, false}},
        {Key{"Digit7", true}, Key{"Digit7", false}},
    };
    std::minstd_rand random(7);
    for (int round = 0; round < 200; ++round) {
        const auto& [down, up] = down_up[round % std::size(down_up)];
        queue_input_event(sender, down);
        const int moves = 100 + static_cast<int>(random() % 300);
        for (int i = 0; i < moves; ++i) queue_input_event(sender, protocol::MouseMove{0.001 * (i % 7), 0});
        queue_input_event(sender, up);
        if (random() % 2) queue_input_event(sender, up);  // let go of twice, as a viewer may
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    }

    const auto still_down = [&] {
        std::set<std::string> down;
        for (const std::string& call : journal->calls()) {
            if (call.ends_with(" press")) down.insert(call.substr(0, call.size() - 6));
            if (call.ends_with(" release")) down.erase(call.substr(0, call.size() - 8));
        }
        return down;
    };
    for (int i = 0; i < 500 && !still_down().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(still_down(), std::set<std::string>{});
    // The race did happen: releases met a full queue.
    const std::string lines = log.take();
    EXPECT_NE(lines.find("holding back a release"), std::string::npos);
    sender.reset();
    ASSERT_TRUE(journal->wait_for("release"));
}

// The order the thread sees, taken by hand: a held-back release stands after every message queued
// before it and before every message queued after it.
TEST(InputQueueTest, AHeldBackReleaseKeepsItsPlaceInTheQueue) {
    nimbrolan::testing::LogCapture log;
    auto [sender, receiver] = make_input_queue();
    const protocol::Control press_a = protocol::Key{"KeyA", true};
    const protocol::Control release_a = protocol::Key{"KeyA", false};
    const protocol::Control release_shift = protocol::Key{"ShiftLeft", false};
    const protocol::Control release_middle = protocol::MouseButton{protocol::PointerButton::Middle, false};
    const protocol::Control move = protocol::MouseMove{0.25, 0.75};
    queue_input_event(sender, press_a);
    for (std::size_t i = 1; i < INPUT_QUEUE_CAPACITY; ++i) queue_input_event(sender, move);
    EXPECT_EQ(log.take(), "");

    const struct {
        protocol::Control message;
        const std::string& warning;
    } full[] = {
        {release_a, kHolding},
        {release_a, kDropping},  // one release of A is held back already
        {release_shift, kHolding},
        {protocol::Key{"ShiftRight", false}, kDropping},  // the same Shift
        {release_middle, kHolding},
        {protocol::MouseButton{protocol::PointerButton::Middle, false}, kDropping},
        {protocol::MouseButton{protocol::PointerButton::Middle, true}, kDropping},  // presses are dropped
        {protocol::Key{"KeyB", true}, kDropping},
        {protocol::Key{"Insert", false}, kDropping},  // an unknown key: the thread would ignore it
        {move, kDropping},
        {protocol::MouseWheel{0, 1}, kDropping},
        {protocol::SelectDisplay{2}, kDropping},
    };
    std::vector<std::string> warnings;
    for (const auto& offer : full) {
        queue_input_event(sender, offer.message);
        warnings.push_back(offer.warning);
    }
    EXPECT_EQ(log_lines(log.take()), warnings);

    // The thread takes one message; a new press of A gets the room, so the next release of A is
    // needed again after it, while the first is still held back.
    EXPECT_EQ(receiver.try_recv().item, press_a);
    queue_input_event(sender, press_a);
    queue_input_event(sender, release_a);
    EXPECT_EQ(log_lines(log.take()), std::vector<std::string>{kHolding});

    std::vector<protocol::Control> expected(INPUT_QUEUE_CAPACITY - 1, move);
    expected.insert(expected.end(), {release_a, release_shift, release_middle, press_a, release_a});
    std::vector<protocol::Control> taken;
    for (auto next = receiver.try_recv(); next.has_item(); next = receiver.try_recv())
        taken.push_back(*next.item);
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(receiver.try_recv().status, rt::RecvStatus::empty);
    sender.reset();
    EXPECT_EQ(receiver.try_recv().status, rt::RecvStatus::closed);
}

}  // namespace
}  // namespace nimbrolan::input
