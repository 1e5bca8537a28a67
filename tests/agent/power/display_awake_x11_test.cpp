#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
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
        : connection_(std::move(*x11::Connection::open(display_name))) {
        const x11::ExtensionSetUp extensions;  // this connection's first use of MIT-SCREEN-SAVER
        int event_base = 0, error_base = 0;
        EXPECT_TRUE(XScreenSaverQueryExtension(display(), &event_base, &error_base));
    }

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

// Stops the server while it exists: it then accepts connections (the kernel queues them) and reads
// nothing, like a wedged server. Always continued again, so that it can be shut down.
class Freeze {
  public:
    explicit Freeze(const nimbrolan::testing::Xvfb& server) : pid_(server.pid()) { ::kill(pid_, SIGSTOP); }
    ~Freeze() { thaw(); }
    void thaw() {
        if (frozen_) ::kill(pid_, SIGCONT);
        frozen_ = false;
    }

  private:
    pid_t pid_;
    bool frozen_ = true;
};

// Runs `work` on a thread of its own; true when it finished within `limit`. A thread that did not is
// left to finish when the server answers again.
bool finishes_within(std::function<void()> work, std::chrono::seconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([done, work = std::move(work)] {
        work();
        done->set_value();
    }).detach();
    return finished.wait_for(limit) == std::future_status::ready;
}

TEST(X11DisplayAwakeTest, AServerThatDoesNotAnswerHoldsUpNeitherTheHoldNorTheRelease) {
    nimbrolan::testing::Xvfb server;
    ScreenSaverWatcher watcher(server.display());
    watcher.blank_after_one_second();
    std::shared_ptr<PowerPlatform> platform = x11_power_platform(server.display());
    // Two assertions, one after the other, each waiting at most its bound.
    const auto bound = 2 * POWER_ANSWER_WAIT + std::chrono::seconds(5);

    {
        // Held while the server does not answer: both give up with their code.
        nimbrolan::testing::LogCapture log;
        auto held = std::make_shared<DisplayAwake>();
        Freeze freeze(server);
        ASSERT_TRUE(finishes_within([platform, held] { *held = hold_display_awake(*platform); }, bound))
            << "taking the assertions waited for the server";
        EXPECT_TRUE(held->empty());
        const std::string lines = log.take();
        EXPECT_NE(lines.find("could not wake the display (IOReturn 0x4)"), std::string::npos) << lines;
        EXPECT_NE(lines.find("could not keep the display awake (IOReturn 0x4)"), std::string::npos) << lines;
        // The server answers late: what it granted then is let go again, so the screen saver works.
        freeze.thaw();
        bool blanks = false;
        for (int i = 0; i < 50 && !blanks; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            blanks = watcher.state() == ScreenSaverOn;
        }
        EXPECT_TRUE(blanks) << "a suspension the server granted after the time-out was kept";
    }
    {
        // Released while the server does not answer.
        auto held = std::make_shared<DisplayAwake>(hold_display_awake(*platform));
        ASSERT_EQ(held->size(), 2u);
        Freeze freeze(server);
        EXPECT_TRUE(finishes_within([held] { release_display_awake(*held); }, std::chrono::seconds(3)))
            << "the release waited for the server";
        freeze.thaw();
        bool came_back = false;
        for (int i = 0; i < 50 && !came_back; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            came_back = watcher.state() == ScreenSaverOn;
        }
        EXPECT_TRUE(came_back) << "the screen saver did not return after the release";
    }
}

}  // namespace
}  // namespace nimbrolan::power
