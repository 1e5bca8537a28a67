#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/power/display_awake_x11.h"
#include "tests/agent/log_capture.h"
#include "tests/support/xvfb.h"

#include "agent/x11/connection.h"

#include <X11/extensions/scrnsaver.h>

namespace nimbrolan::power {
namespace {

class ScreenSaverWatcher {
  public:
    explicit ScreenSaverWatcher(const std::string& display_name)
        : connection_(std::move(*x11::Connection::open(display_name))) {}

    Display* display() const { return connection_->get(); }

    // Blank after one idle second.
    void blank_after_one_second() {
        XSetScreenSaver(display(), 1, 0, PreferBlanking, AllowExposures);
        XSync(display(), False);
    }
    // ScreenSaverOn, ScreenSaverOff or ScreenSaverDisabled.
    int state() {
        XScreenSaverInfo* info = XScreenSaverAllocInfo();
        XScreenSaverQueryInfo(display(), DefaultRootWindow(display()), info);
        const int state = info->state;
        XFree(info);
        return state;
    }

  private:
    std::unique_ptr<x11::Connection> connection_;
};

TEST(X11DisplayAwakeTest, ScreenSaverStaysOffWhileHeldAndReturnsAfterRelease) {
    nimbrolan::testing::Xvfb server;
    ScreenSaverWatcher watcher(server.display());
    watcher.blank_after_one_second();
    XForceScreenSaver(watcher.display(), ScreenSaverActive);
    XSync(watcher.display(), False);
    ASSERT_EQ(watcher.state(), ScreenSaverOn);

    nimbrolan::testing::LogCapture log;
    auto platform = x11_power_platform(server.display());
    DisplayAwake held = hold_display_awake(*platform);
    EXPECT_EQ(held.size(), 2u);
    EXPECT_EQ(log.take(), "");
    EXPECT_NE(watcher.state(), ScreenSaverOn);  // declared activity woke the display

    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_NE(watcher.state(), ScreenSaverOn) << "the screen saver came on while the display was held awake";

    release_display_awake(held);
    bool came_back = false;
    for (int i = 0; i < 50 && !came_back; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        came_back = watcher.state() == ScreenSaverOn;
    }
    EXPECT_TRUE(came_back) << "the screen saver did not return after the release";
}

TEST(X11DisplayAwakeTest, WithoutTheScreenSaverExtensionOnlyTheActivityIsHeld) {
    nimbrolan::testing::Xvfb::Options options;
    options.extra_args = {"-extension", "MIT-SCREEN-SAVER"};
    nimbrolan::testing::Xvfb server(options);
    nimbrolan::testing::LogCapture log;
    auto platform = x11_power_platform(server.display());
    DisplayAwake held = hold_display_awake(*platform);
    EXPECT_EQ(held.size(), 1u);
    const std::string lines = log.take();
    EXPECT_NE(
        lines.find(" WARN nimbrolan_agent::power::macos: could not keep the display awake (IOReturn 0x2)\n"),
        std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("could not wake the display"), std::string::npos) << lines;
    release_display_awake(held);
}

TEST(X11DisplayAwakeTest, WithoutADisplayBothFailWithTheirCode) {
    nimbrolan::testing::LogCapture log;
    auto platform = x11_power_platform(":4998");
    DisplayAwake held = hold_display_awake(*platform);
    EXPECT_TRUE(held.empty());
    const std::string lines = log.take();
    EXPECT_NE(lines.find("could not wake the display (IOReturn 0x1)"), std::string::npos) << lines;
    EXPECT_NE(lines.find("could not keep the display awake (IOReturn 0x1)"), std::string::npos) << lines;
}

}  // namespace
}  // namespace nimbrolan::power
