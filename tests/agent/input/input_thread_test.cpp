#include "agent/input/input.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <thread>

#include "tests/agent/input/fake_injector.h"
#include "tests/agent/log_capture.h"

namespace nimbrolan::input {
namespace {

using testing::FakeInjector;
using testing::Journal;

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
    auto [sender, receiver] = rt::make_channel<protocol::Control>(INPUT_QUEUE_CAPACITY);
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

TEST(InputThreadTest, AFullQueueDropsEachNewMessageWithOneWarning) {
    nimbrolan::testing::LogCapture log;
    auto journal = std::make_shared<Journal>();
    std::promise<void> unstick;
    std::shared_future<void> unstuck = unstick.get_future().share();

    // An injector that hangs on its first move, as a stuck input thread would.
    class StuckInjector final : public Injector {
      public:
        StuckInjector(std::shared_ptr<Journal> journal, std::shared_future<void> go)
            : journal_(std::move(journal)), go_(std::move(go)) {}
        Status move_to(std::int32_t x, std::int32_t) override {
            journal_->add("move " + std::to_string(x));
            go_.wait();
            return {};
        }
        Status button(protocol::PointerButton, bool) override { return {}; }
        Status scroll(std::int32_t, ScrollAxis) override { return {}; }
        Status key(const InjectorKey&, bool) override { return {}; }
        void release() override { journal_->add("release"); }

      private:
        std::shared_ptr<Journal> journal_;
        std::shared_future<void> go_;
    };

    InputSender sender =
        spawn_input_thread(DisplaySize{1000, 1000}, [&]() -> Result<std::unique_ptr<Injector>> {
            return std::unique_ptr<Injector>(new StuckInjector(journal, unstuck));
        });
    queue_input_event(sender, protocol::MouseMove{0, 0});
    ASSERT_TRUE(journal->wait_for("move 0"));  // the thread holds this one and hangs
    for (std::size_t i = 0; i < INPUT_QUEUE_CAPACITY; ++i)
        queue_input_event(sender, protocol::MouseMove{0.001, 0});
    EXPECT_EQ(log.take(), "");
    for (int i = 0; i < 3; ++i) queue_input_event(sender, protocol::MouseMove{0.5, 0});
    EXPECT_EQ(log_lines(log.take()),
              std::vector<std::string>(3,
                                       "WARN nimbrolan_agent::input: input queue full, "
                                       "dropping an event"));
    unstick.set_value();
    sender.reset();
    ASSERT_TRUE(journal->wait_for("release"));
    const auto calls = journal->calls();
    EXPECT_EQ(calls.size(), 1 + INPUT_QUEUE_CAPACITY + 1);  // none of the dropped moves to 500
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "move 500"), 0);
}

}  // namespace
}  // namespace nimbrolan::input
