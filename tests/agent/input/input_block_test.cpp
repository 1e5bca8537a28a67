#include "agent/input/block/input_block.h"

#include <gtest/gtest.h>

#include "tests/agent/input/fake_tap.h"
#include "tests/agent/log_capture.h"

namespace nimbrolan::input {
namespace {

using testing::FakeTapOptions;
using testing::Journal;

constexpr const char* kBlocked =
    "INFO nimbrolan_agent::input::block: local input blocked for the remote session\n";
constexpr const char* kRestored = "INFO nimbrolan_agent::input::block: local input restored\n";

// The log lines without their time stamps.
std::vector<std::string> lines(const std::string& log) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < log.size()) {
        const std::size_t end = log.find('\n', start);
        const std::string line = log.substr(start, end - start + 1);
        std::string rest = line.substr(std::min(line.find(' '), line.size()));
        rest.erase(0, rest.find_first_not_of(' '));
        out.push_back(rest);
        start = end + 1;
    }
    return out;
}

TEST(InputBlockTest, StartRunsTheTapOnItsOwnThreadAndStopEndsIt) {
    nimbrolan::testing::LogCapture log;
    auto journal = std::make_shared<Journal>();
    InputBlocker blocker = start_input_block(testing::fake_tap(journal));
    EXPECT_TRUE(blocker.running());
    ASSERT_TRUE(journal->wait_for("run"));
    EXPECT_EQ(lines(log.take()), std::vector<std::string>{kBlocked});

    stop_input_block(blocker);
    EXPECT_FALSE(blocker.running());
    // The stop waited for the thread: the tap is gone by now.
    EXPECT_EQ(journal->calls(),
              (std::vector<std::string>{"create on nimbrolan-block", "run", "stopped", "destroy"}));
    EXPECT_EQ(lines(log.take()), std::vector<std::string>{kRestored});

    stop_input_block(blocker);  // stopped is final: nothing happens, nothing is logged
    EXPECT_EQ(log.take(), "");
}

TEST(InputBlockTest, StopBeforeTheThreadServesIsStillSeen) {
    nimbrolan::testing::LogCapture log;
    auto journal = std::make_shared<Journal>();
    InputBlocker blocker = start_input_block(testing::fake_tap(
        journal, FakeTapOptions{.fail = {}, .delay_before_run = std::chrono::milliseconds(200)}));
    ASSERT_TRUE(blocker.running());
    stop_input_block(blocker);  // comes while the thread has reported but not yet started serving
    EXPECT_EQ(journal->calls(),
              (std::vector<std::string>{"create on nimbrolan-block", "run", "stopped", "destroy"}));
    EXPECT_EQ(lines(log.take()), (std::vector<std::string>{kBlocked, kRestored}));
}

TEST(InputBlockTest, FailedStartWarnsAndGivesAStoppedBlocker) {
    nimbrolan::testing::LogCapture log;
    auto journal = std::make_shared<Journal>();
    InputBlocker blocker =
        start_input_block(testing::fake_tap(journal, FakeTapOptions{.fail = "no XInput 2"}));
    EXPECT_FALSE(blocker.running());
    EXPECT_EQ(journal->calls(), std::vector<std::string>{"fail on nimbrolan-block"});
    EXPECT_EQ(lines(log.take()),
              std::vector<std::string>{
                  "WARN nimbrolan_agent::input::block: could not block local input, leaving it "
                  "enabled: could not create the event tap; grant Accessibility permission: no "
                  "XInput 2\n"});
    stop_input_block(blocker);  // holds nothing: no line
    EXPECT_EQ(log.take(), "");
}

TEST(InputBlockTest, DroppingOrReplacingARunningBlockerStopsIt) {
    nimbrolan::testing::LogCapture log;
    auto first = std::make_shared<Journal>();
    auto second = std::make_shared<Journal>();
    {
        InputBlocker blocker = start_input_block(testing::fake_tap(first));
        InputBlocker moved = std::move(blocker);
        EXPECT_FALSE(blocker.running());
        EXPECT_TRUE(moved.running());
        moved = start_input_block(testing::fake_tap(second));
        EXPECT_EQ(first->calls().back(), "destroy");
        EXPECT_TRUE(moved.running());
    }
    EXPECT_EQ(second->calls().back(), "destroy");
    EXPECT_EQ(lines(log.take()), (std::vector<std::string>{kBlocked, kBlocked, kRestored, kRestored}));
}

}  // namespace
}  // namespace nimbrolan::input
