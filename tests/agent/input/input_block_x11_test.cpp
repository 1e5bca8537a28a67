#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "agent/input/block/tap_x11.h"
#include "agent/input/injector_x11.h"
#include "tests/agent/log_capture.h"
#include "tests/support/xvfb.h"

#include "tests/agent/input/x11_local_input.h"
#include "tests/agent/input/x11_window.h"

namespace nimbrolan::input {
namespace {

using testing::EventWindow;
using testing::LocalInput;

class X11InputBlockTest : public ::testing::Test {
  protected:
    X11InputBlockTest() : window_(server_.display()), local_(server_.display()) {}

    std::string typed() { return EventWindow::typed(window_.drain(std::chrono::milliseconds(200))); }
    int buttons_and_motion() {
        int n = 0;
        for (const XEvent& event : window_.drain(std::chrono::milliseconds(200))) {
            n += event.type == ButtonPress || event.type == ButtonRelease || event.type == MotionNotify;
        }
        return n;
    }

    nimbrolan::testing::Xvfb server_;
    EventWindow window_;
    LocalInput local_;
};

TEST_F(X11InputBlockTest, SwallowsLocalInputWhileInjectedInputPasses) {
    nimbrolan::testing::LogCapture log;
    auto created = create_x11_injector(server_.display());
    ASSERT_TRUE(created.ok()) << created.error().chain();
    std::unique_ptr<Injector> injector = std::move(*created);

    local_.type(XK_a);
    local_.click(1);
    EXPECT_EQ(typed(), "a");
    local_.move_by(5, 5);
    local_.click(1);
    EXPECT_GT(buttons_and_motion(), 0);

    InputBlocker blocker = start_input_block(x11_input_tap(server_.display()));
    ASSERT_TRUE(blocker.running()) << log.take();
    local_.type(XK_b);
    local_.move_by(5, 5);
    local_.click(1);
    local_.click(4);  // wheel
    EXPECT_EQ(typed(), "");
    EXPECT_EQ(buttons_and_motion(), 0);

    ASSERT_TRUE(injector->key(*map_key_code("KeyC"), true).ok());
    ASSERT_TRUE(injector->key(*map_key_code("KeyC"), false).ok());
    EXPECT_EQ(typed(), "c");
    ASSERT_TRUE(injector->move_to(40, 40).ok());
    ASSERT_TRUE(injector->button(protocol::PointerButton::Left, true).ok());
    ASSERT_TRUE(injector->button(protocol::PointerButton::Left, false).ok());
    EXPECT_EQ(buttons_and_motion(), 3);

    stop_input_block(blocker);
    local_.type(XK_d);
    EXPECT_EQ(typed(), "d");
    local_.click(1);
    EXPECT_EQ(buttons_and_motion(), 2);
}

TEST_F(X11InputBlockTest, ADeviceThatComesBackDuringTheBlockIsGrabbedAgain) {
    InputBlocker blocker = start_input_block(x11_input_tap(server_.display()));
    ASSERT_TRUE(blocker.running());
    ASSERT_TRUE(local_.floating(local_.keyboard_id()));
    // Switched on again, the device is back on its master, though the server still counts our grab.
    local_.disable_and_enable(local_.keyboard_id());
    bool cut_off_again = false;
    for (int i = 0; i < 100 && !cut_off_again; ++i) {
        cut_off_again = local_.floating(local_.keyboard_id());
        if (!cut_off_again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(cut_off_again);
    EXPECT_EQ(local_.try_grab(local_.keyboard_id()), AlreadyGrabbed);
    local_.type(XK_q);
    EXPECT_EQ(typed(), "");
    stop_input_block(blocker);
    local_.type(XK_r);
    EXPECT_EQ(typed(), "r");
}

TEST_F(X11InputBlockTest, AnotherClientCannotGrabTheBlockedDevices) {
    InputBlocker blocker = start_input_block(x11_input_tap(server_.display()));
    ASSERT_TRUE(blocker.running());
    EXPECT_EQ(local_.try_grab(local_.keyboard_id()), AlreadyGrabbed);
    EXPECT_EQ(local_.try_grab(local_.mouse_id()), AlreadyGrabbed);
    stop_input_block(blocker);
    EXPECT_EQ(local_.try_grab(local_.keyboard_id()), Success);
    EXPECT_EQ(local_.try_grab(local_.mouse_id()), Success);
}

TEST_F(X11InputBlockTest, AGrabHeldElsewhereFailsTheStartAndLeavesInputEnabled) {
    nimbrolan::testing::LogCapture log;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{local_.keyboard_id(), static_cast<int>(sizeof bits), bits};
    ASSERT_EQ(XIGrabDevice(local_.display(), local_.keyboard_id(), DefaultRootWindow(local_.display()),
                           CurrentTime, 0, XIGrabModeAsync, XIGrabModeAsync, False, &mask),
              Success);
    InputBlocker blocker = start_input_block(x11_input_tap(server_.display()));
    EXPECT_FALSE(blocker.running());
    const std::string lines = log.take();
    EXPECT_NE(lines.find(
                  "WARN nimbrolan_agent::input::block: could not block local input, leaving it enabled: "
                  "could not create the event tap; grant Accessibility permission: cannot grab input device"),
              std::string::npos)
        << lines;
    // The mouse, grabbed before the keyboard failed, is free again.
    EXPECT_EQ(local_.try_grab(local_.mouse_id()), Success);
}

TEST_F(X11InputBlockTest, KillingTheBlockingProcessReleasesTheDevices) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        InputBlocker blocker = start_input_block(x11_input_tap(server_.display()));
        const char byte = blocker.running() ? '1' : '0';
        (void)!::write(ready[1], &byte, 1);
        for (;;) ::pause();
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, '1');
    local_.type(XK_x);
    EXPECT_EQ(typed(), "");
    EXPECT_EQ(local_.try_grab(local_.keyboard_id()), AlreadyGrabbed);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The server drops a dead client's grabs once it notices the closed connection.
    for (int i = 0; i < 100 && local_.try_grab(local_.keyboard_id()) != Success; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(local_.try_grab(local_.keyboard_id()), Success);
    EXPECT_EQ(local_.try_grab(local_.mouse_id()), Success);
    local_.type(XK_y);
    EXPECT_EQ(typed(), "y");
}

TEST_F(X11InputBlockTest, AKeyHeldAsTheBlockStartsDoesNotStayDown) {
    const KeyCode keycode = XKeysymToKeycode(local_.display(), XK_k);
    local_.key(XK_k, true);
    EXPECT_EQ(typed(), "k");
    // The user lets go of the key while the block starts.
    auto let_go = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        local_.key(XK_k, false);
    });
    InputBlocker blocker = start_input_block(x11_input_tap(server_.display()));
    let_go.get();
    ASSERT_TRUE(blocker.running());
    stop_input_block(blocker);

    char keys[32] = {};
    XQueryKeymap(window_.display(), keys);
    EXPECT_EQ(keys[keycode / 8] & (1 << (keycode % 8)), 0) << "the key is still down";
    // Longer than the server's auto-repeat delay: a stuck key would type again by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(typed(), "");
}

}  // namespace
}  // namespace nimbrolan::input
