/*
 * Checks the display-free steps of input injection: scale_pointer turning a fraction of the screen
 * into pixels, dispatch_control turning each protocol control message into injector calls, and
 * wheel_clicks turning a scroll length into an X wheel button and a click count. Dispatch is
 * checked through testing::FakeInjector, which records each call as a line of text such as "move
 * 720 900" or "key Shift release". Each test can therefore compare the recorded list with the
 * expected one. The tests are table-driven, and each case is run in isolation.
 */
#include "agent/input/injector.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "agent/input/injector_x11.h"
#include "tests/agent/input/fake_injector.h"

namespace nimbrolan::input {
namespace {

// The int32 extremes are used in two ways: as the expected results where a pixel position
// saturates, and as scroll lengths whose magnitude is far beyond any click cap.
constexpr auto kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr auto kMax32 = std::numeric_limits<std::int32_t>::max();

// Each case gives a fraction, a screen size and the expected pixels. The fraction is clamped to
// 0..1 before scaling, so 1.7 of 1440 gives 1440 itself (the edge, not 1439), and NaN counts as 0.
// For rounding, 0.5 of 1511 is 755.5, which becomes 756.
TEST(PointerScalingTest, ClampsScalesAndRoundsHalfAwayFromZero) {
    const struct {
        double x, y;
        DisplaySize size;
        std::int32_t px, py;
    } cases[] = {
        {0.5, 0.5, {1440, 900}, 720, 450},
        {1.7, 0.0, {1440, 900}, 1440, 0},
        {-0.2, 1.0, {1440, 900}, 0, 900},
        {0.5, 0.5, {1511, 983}, 756, 492},  // 755.5 and 491.5 round away from zero
        {0.25, 0.75, {2, 2}, 1, 2},         // 0.5 rounds up, 1.5 rounds up
        {-1e308, 1e308, {1920, 1080}, 0, 1080},
        {std::numeric_limits<double>::quiet_NaN(), 0.5, {1920, 1080}, 0, 540},
        {1.0, 1.0, {1e12, -1e12}, kMax32, kMin32},  // saturates instead of wrapping
        {0.5, 0.5, {0, 0}, 0, 0},
    };
    // Each expectation prints the fraction and the dimension, so a failing row can be found in the
    // table.
    for (const auto& c : cases) {
        const auto [px, py] = scale_pointer(c.x, c.y, c.size);
        EXPECT_EQ(px, c.px) << c.x << " of " << c.size.width;
        EXPECT_EQ(py, c.py) << c.y << " of " << c.size.height;
    }
}

// Each case gets a fresh FakeInjector so recorded calls never carry over. An empty list means the
// message produced no injector call, and dispatch must still report success. MouseMove y=1.2 is
// clamped to the bottom edge 900. A wheel with both axes scrolls horizontally first. Key codes
// with no mapping, such as F21 or Insert, are dropped silently.
TEST(DispatchTest, MessagesBecomeInjectorCalls) {
    using protocol::PointerButton;
    const DisplaySize size{1440, 900};
    const struct {
        protocol::Control message;
        std::optional<DisplaySize> size;
        std::vector<std::string> calls;
    } cases[] = {
        {protocol::MouseMove{0.5, 1.2}, size, {"move 720 900"}},
        {protocol::MouseMove{0.5, 0.5}, std::nullopt, {}},  // no display size: moves do nothing
        {protocol::MouseButton{PointerButton::Left, true}, std::nullopt, {"button left press"}},
        {protocol::MouseButton{PointerButton::Right, false}, size, {"button right release"}},
        {protocol::MouseButton{PointerButton::Middle, true}, size, {"button middle press"}},
        {protocol::MouseWheel{0, 3}, size, {"scroll vertical 3"}},
        {protocol::MouseWheel{2, 0}, size, {"scroll horizontal 2"}},
        {protocol::MouseWheel{-1, -4}, std::nullopt, {"scroll horizontal -1", "scroll vertical -4"}},
        {protocol::MouseWheel{0, 0}, size, {}},
        {protocol::Key{"KeyZ", true}, size, {"key z press"}},
        {protocol::Key{"ShiftLeft", false}, size, {"key Shift release"}},
        {protocol::Key{"NumpadEnter", true}, size, {"key Return press"}},
        {protocol::Key{"Numpad7", true}, size, {"key 7 press"}},
        {protocol::Key{"F21", true}, size, {}},
        {protocol::Key{"Insert", true}, size, {}},
        {protocol::SelectDisplay{1}, size, {}},
        {protocol::BlockLocalInput{true}, size, {}},
    };
    for (const auto& c : cases) {
        testing::FakeInjector injector;
        EXPECT_TRUE(dispatch_control(injector, c.message, c.size).ok());
        EXPECT_EQ(injector.calls(), c.calls) << testing::describe(c.message);
    }
}

// An injector that follows the screen scales pointer positions to the screen it has now, not to the
// size the session measured at its start; a session that measured nothing still ignores moves.
TEST(DispatchTest, PointerMovesScaleToTheInjectorsCurrentDisplaySize) {
    // The injector's current size takes precedence over the size measured at start: 0.5 of 800x600
    // gives 400 300. With no current size the measured 1440x900 is used, so 1,1 gives 1440 900.
    // With nothing measured the move is dropped, even though the injector knows its screen.
    const struct {
        std::optional<DisplaySize> measured;
        std::optional<DisplaySize> current;
        protocol::MouseMove move;
        std::vector<std::string> calls;
    } cases[] = {
        {DisplaySize{1440, 900}, DisplaySize{800, 600}, {0.5, 0.5}, {"move 400 300"}},
        {DisplaySize{1440, 900}, DisplaySize{2560, 1440}, {1, 1}, {"move 2560 1440"}},
        {DisplaySize{1440, 900}, std::nullopt, {1, 1}, {"move 1440 900"}},
        {std::nullopt, DisplaySize{800, 600}, {0.5, 0.5}, {}},
    };
    for (const auto& c : cases) {
        testing::FakeInjector injector;
        injector.set_current_display_size(c.current);
        EXPECT_TRUE(dispatch_control(injector, c.move, c.measured).ok());
        EXPECT_EQ(injector.calls(), c.calls) << c.move.x << "," << c.move.y;
    }
}

// fail_next makes only the horizontal scroll fail. Dispatch returns that error with its text
// unchanged and never makes the vertical call that a MouseWheel{1, 1} would otherwise produce.
TEST(DispatchTest, FailedHorizontalScrollSkipsTheVerticalOne) {
    testing::FakeInjector injector;
    injector.fail_next("scroll horizontal", "no wheel");
    const Status status = dispatch_control(injector, protocol::MouseWheel{1, 1}, std::nullopt);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().chain(), "no wheel");
    EXPECT_EQ(injector.calls(), std::vector<std::string>{"scroll horizontal 1"});
}

// wheel_clicks picks the X wheel button from the axis and the sign, and sets the click count to
// the magnitude capped at MAX_WHEEL_CLICKS. A zero length still names the downward button, with
// zero clicks.
TEST(WheelClicksTest, SignsAxesAndTheCap) {
    const struct {
        std::int32_t length;
        ScrollAxis axis;
        WheelClicks clicks;
    } cases[] = {
        {3, ScrollAxis::Vertical, {5, 3}},     // positive dy is downwards: button 5
        {-2, ScrollAxis::Vertical, {4, 2}},    // up
        {2, ScrollAxis::Horizontal, {7, 2}},   // positive dx is to the right: button 7
        {-1, ScrollAxis::Horizontal, {6, 1}},  // left
        {0, ScrollAxis::Vertical, {5, 0}},
        {static_cast<std::int32_t>(MAX_WHEEL_CLICKS), ScrollAxis::Vertical, {5, MAX_WHEEL_CLICKS}},
        {static_cast<std::int32_t>(MAX_WHEEL_CLICKS) + 1, ScrollAxis::Vertical, {5, MAX_WHEEL_CLICKS}},
        {kMax32, ScrollAxis::Horizontal, {7, MAX_WHEEL_CLICKS}},
        {kMin32, ScrollAxis::Vertical, {4, MAX_WHEEL_CLICKS}},  // negating INT32_MIN must not overflow
        {kMin32, ScrollAxis::Horizontal, {6, MAX_WHEEL_CLICKS}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wheel_clicks(c.length, c.axis), c.clicks) << c.length;
    }
}

}  // namespace
}  // namespace nimbrolan::input
