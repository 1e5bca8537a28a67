/*
 * Tests hold_display_awake and release_display_awake against a fake platform, for each mix of
 * success and failure of its two calls. The fake records the name each call is given and returns
 * either the configured error code or a RecordedAssertion that appends its own name to a shared
 * list when destroyed. That list shows which assertions were released and in what order. Each case
 * makes its own LogCapture, so take() returns only that case's lines, and untimed strips the time
 * stamps so the warnings can be compared exactly.
 */
#include "agent/power/display_awake.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/agent/log_capture.h"

namespace nimbrolan::power {
namespace {

// Marks its own release: destruction appends the name to `released`, which must outlive it; here
// the platform owns the vector and is declared before the DisplayAwake that holds the assertion.
class RecordedAssertion final : public PowerAssertion {
  public:
    RecordedAssertion(std::string name, std::vector<std::string>& released)
        : name_(std::move(name)), released_(released) {}
    ~RecordedAssertion() override { released_.push_back(name_); }

  private:
    std::string name_;
    std::vector<std::string>& released_;
};

class FakePowerPlatform final : public PowerPlatform {
  public:
    // When set, the matching call returns this code instead of an assertion; a code of 0 still
    // counts as a failure because only the presence of the value is tested.
    std::optional<std::uint32_t> activity_failure;
    std::optional<std::uint32_t> sleep_failure;
    std::vector<std::string> names;
    std::vector<std::string> released;

    AssertionOutcome declare_user_activity(std::string_view name) override {
        names.emplace_back(name);
        if (activity_failure) return *activity_failure;
        return std::make_unique<RecordedAssertion>("activity", released);
    }
    AssertionOutcome prevent_idle_display_sleep(std::string_view name) override {
        names.emplace_back(name);
        if (sleep_failure) return *sleep_failure;
        return std::make_unique<RecordedAssertion>("no idle sleep", released);
    }
};

// The expected warning line as it reads after untimed has removed the time stamp.
std::string warn(const std::string& text) {
    return "WARN nimbrolan_agent::power::macos: " + text + "\n";
}

// The log without time stamps.
std::string untimed(const std::string& log) {
    // Relies on every line ending in '\n', which LogCapture::take guarantees; e.g. "T  WARN a:
    // b\n" drops "T" at the first space, then the padding, leaving "WARN a: b\n".
    std::string out;
    std::size_t start = 0;
    while (start < log.size()) {
        const std::size_t end = log.find('\n', start);
        std::string line = log.substr(start, end - start + 1);
        line = line.substr(line.find(' '));
        out += line.substr(line.find_first_not_of(' '));
        start = end + 1;
    }
    return out;
}

TEST(DisplayAwakeTest, TakesBothAssertionsAndReleasesThemInOrder) {
    // Each case sets both failure codes and expects the logged warnings plus the names released,
    // in order; an assertion that failed is never held, so it is missing from `released`.
    const struct {
        std::optional<std::uint32_t> activity_failure, sleep_failure;
        std::string log;
        std::vector<std::string> released;
    } cases[] = {
        {std::nullopt, std::nullopt, "", {"activity", "no idle sleep"}},
        {0xe00002c2,
         std::nullopt,
         warn("could not wake the display (IOReturn 0xe00002c2)"),
         {"no idle sleep"}},
        {std::nullopt, 0x2, warn("could not keep the display awake (IOReturn 0x2)"), {"activity"}},
        {0x0,
         0xffffffff,
         warn("could not wake the display (IOReturn 0x0)") +
             warn("could not keep the display awake (IOReturn 0xffffffff)"),
         {}},
    };
    for (const auto& c : cases) {
        nimbrolan::testing::LogCapture log;
        FakePowerPlatform platform;
        platform.activity_failure = c.activity_failure;
        platform.sleep_failure = c.sleep_failure;
        // Both calls are made even when the first fails, so `names` always has two entries and
        // `held` has one per success.
        DisplayAwake held = hold_display_awake(platform);
        EXPECT_EQ(platform.names,
                  (std::vector<std::string>{"Nimbrolan remote session", "Nimbrolan remote session"}));
        EXPECT_EQ(held.size(), c.released.size());
        // Nothing may be released before release_display_awake, so the held assertions stay alive
        // until then.
        EXPECT_TRUE(platform.released.empty());
        release_display_awake(held);
        // Release order is the order taken: "activity" before "no idle sleep".
        EXPECT_EQ(platform.released, c.released);
        EXPECT_EQ(untimed(log.take()), c.log);
    }
}

}  // namespace
}  // namespace nimbrolan::power
