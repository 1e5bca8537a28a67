/*
 * Runs the X11 injector and the input thread against a real Xvfb server and checks what the server
 * itself reports: events on a test EventWindow, the key bitmap from XQueryKeymap and the button
 * and modifier mask from XQueryPointer. The fixture tests call injector methods directly on a
 * 1280x720 screen. The input thread tests queue protocol messages through an InputSender and poll,
 * with a bounded number of 10 ms sleeps, until the server state matches. They cover a flood behind
 * a stalled thread, a screen that changes size after the session measured it, and a server that
 * lacks XTEST, where the thread gives up and closes its queue.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <thread>

#include "agent/input/injector_x11.h"
#include "tests/agent/log_capture.h"
#include "tests/support/xvfb.h"

#include "tests/agent/input/fake_injector.h"
#include "tests/agent/input/x11_window.h"
#include "tests/support/screen_resizer.h"

namespace nimbrolan::input {
namespace {

using testing::EventWindow;

// Each TEST_F gets its own server, event window and injector, so held keys, borrowed keycodes and
// pointer position never leak between tests.
class X11InjectorTest : public ::testing::Test {
  protected:
    // The 1280x720 size fixes the clamping bounds seen below, 1279 and 719.
    static nimbrolan::testing::Xvfb::Options screen() {
        nimbrolan::testing::Xvfb::Options options;
        options.width = 1280;
        options.height = 720;
        return options;
    }
    // Members are built in declaration order, so the server exists before the window and the
    // injector connect to it. A failed injector creation throws, which stops the test before any
    // body runs against a null injector.
    X11InjectorTest() : server_(screen()), window_(server_.display()) {
        auto created = create_x11_injector(server_.display());
        if (!created) throw std::runtime_error(created.error().chain());
        injector_ = std::move(*created);
    }

    nimbrolan::testing::Xvfb server_;
    EventWindow window_;
    std::unique_ptr<Injector> injector_;
};

// Unlike scale_pointer, which may return the width itself, move_to clamps raw pixels to the last
// valid coordinate: 1280 becomes 1279, -5 becomes 0 and 70000 becomes 719. Each move must yield
// exactly one MotionNotify.
TEST_F(X11InjectorTest, PointerMovesAreClampedToTheRootWindow) {
    const struct {
        std::int32_t x, y;
        int root_x, root_y;
    } cases[] = {
        {100, 200, 100, 200},
        {1280, 720, 1279, 719},
        {-5, 70000, 0, 719},
        {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), 1279, 0},
    };
    // ASSERT stops at the first missing event, because later rows would otherwise read the events
    // of earlier ones.
    for (const auto& c : cases) {
        ASSERT_TRUE(injector_->move_to(c.x, c.y).ok());
        const auto event = window_.next();
        ASSERT_TRUE(event.has_value()) << c.x << "," << c.y;
        ASSERT_EQ(event->type, MotionNotify);
        EXPECT_EQ(event->xmotion.x_root, c.root_x);
        EXPECT_EQ(event->xmotion.y_root, c.root_y);
    }
}

// X numbers buttons 1 left, 2 middle, 3 right. Every wheel click arrives as its own press and
// release pair, so scroll(2) yields two pairs of button 5.
TEST_F(X11InjectorTest, ButtonsAndWheelArriveAsButtonEvents) {
    using protocol::PointerButton;
    ASSERT_TRUE(injector_->move_to(10, 10).ok());
    ASSERT_TRUE(injector_->button(PointerButton::Left, true).ok());
    ASSERT_TRUE(injector_->button(PointerButton::Left, false).ok());
    ASSERT_TRUE(injector_->button(PointerButton::Middle, true).ok());
    ASSERT_TRUE(injector_->button(PointerButton::Middle, false).ok());
    ASSERT_TRUE(injector_->button(PointerButton::Right, true).ok());
    ASSERT_TRUE(injector_->button(PointerButton::Right, false).ok());
    ASSERT_TRUE(injector_->scroll(2, ScrollAxis::Vertical).ok());     // down
    ASSERT_TRUE(injector_->scroll(-1, ScrollAxis::Vertical).ok());    // up
    ASSERT_TRUE(injector_->scroll(1, ScrollAxis::Horizontal).ok());   // right
    ASSERT_TRUE(injector_->scroll(-1, ScrollAxis::Horizontal).ok());  // left

    // Only button events are collected; the motion from the first move is filtered out.
    std::vector<std::string> seen;
    for (const XEvent& event : window_.drain()) {
        if (event.type == ButtonPress) seen.push_back("press " + std::to_string(event.xbutton.button));
        if (event.type == ButtonRelease) seen.push_back("release " + std::to_string(event.xbutton.button));
    }
    const std::vector<std::string> expected = {
        "press 1", "release 1", "press 2", "release 2", "press 3", "release 3", "press 5", "release 5",
        "press 5", "release 5", "press 4", "release 4", "press 7", "release 7", "press 6", "release 6",
    };
    EXPECT_EQ(seen, expected);
}

// INT32_MIN on the vertical axis means scrolling up, button 4. Exactly MAX_WHEEL_CLICKS presses
// must reach the server, showing the length is capped before any click is posted.
TEST_F(X11InjectorTest, OneHugeWheelMessagePostsOnlyTheCappedClicks) {
    ASSERT_TRUE(injector_->scroll(std::numeric_limits<std::int32_t>::min(), ScrollAxis::Vertical).ok());
    std::uint32_t presses = 0;
    for (const XEvent& event : window_.drain()) {
        if (event.type == ButtonPress) {
            EXPECT_EQ(event.xbutton.button, 4u);
            ++presses;
        }
    }
    EXPECT_EQ(presses, MAX_WHEEL_CLICKS);
}

// Each web-style code goes through map_key_code and a press and release. EventWindow::typed
// renders the result, with printable characters as themselves and other keys as keysym names in
// angle brackets.
TEST_F(X11InjectorTest, KeysTypeTheirCharactersOnTheCurrentLayout) {
    const struct {
        const char* code;
        const char* typed;
    } cases[] = {
        {"KeyA", "a"},
        {"Digit1", "1"},
        {"Numpad7", "7"},
        {"NumpadAdd", "+"},  // on the Shift level of the '=' key
        {"Equal", "="},
        {"NumpadMultiply", "*"},
        {"Backquote", "`"},
        {"Backslash", "\\"},
        {"Quote", "'"},
        {"Space", " "},
        {"Enter", "<Return>"},
        {"NumpadEnter", "<Return>"},
        {"Escape", "<Escape>"},
        {"Delete", "<Delete>"},
        {"ArrowLeft", "<Left>"},
        {"PageDown", "<Next>"},
        {"MetaLeft", "<Super_L>"},
        {"F5", "<F5>"},
        {"F13", "<F13>"},  // absent from the default layout: a spare keycode stands in
        {"F20", "<F20>"},
    };
    // Each code is pressed and released, and its events are collected before the next row, so a
    // stray Shift or a late event cannot leak into the next comparison.
    for (const auto& c : cases) {
        const auto key = map_key_code(c.code);
        ASSERT_TRUE(key.has_value()) << c.code;
        ASSERT_TRUE(injector_->key(*key, true).ok()) << c.code;
        ASSERT_TRUE(injector_->key(*key, false).ok()) << c.code;
        EXPECT_EQ(EventWindow::typed(window_.drain(std::chrono::milliseconds(150))), c.typed) << c.code;
    }
}

// While the viewer's own Shift is held, Digit1 types '!' and NumpadAdd types '+'. After the viewer
// releases Shift, NumpadAdd still types '+' because the injector presses Shift for it.
TEST_F(X11InjectorTest, HeldShiftAppliesToTheViewersKeys) {
    const auto shift = *map_key_code("ShiftLeft");
    const auto one = *map_key_code("Digit1");
    const auto plus = *map_key_code("NumpadAdd");
    const auto a = *map_key_code("KeyA");
    for (const auto& [key, press] : std::vector<std::pair<InjectorKey, bool>>{{shift, true},
                                                                              {one, true},
                                                                              {one, false},
                                                                              {plus, true},
                                                                              {plus, false},
                                                                              {shift, false},
                                                                              {plus, true},
                                                                              {plus, false},
                                                                              {a, true},
                                                                              {a, false}}) {
        ASSERT_TRUE(injector_->key(key, press).ok());
    }
    // The added Shift of '+' is gone again before 'a'.
    EXPECT_EQ(EventWindow::typed(window_.drain()), "!++a");
}

// Leaves a user Shift, an injector-added Shift, a key on a borrowed keycode and two buttons down.
// It then checks the server after both release() and destruction of the injector.
TEST_F(X11InjectorTest, ReleaseLetsGoOfHeldKeysAndButtons) {
    ASSERT_TRUE(injector_->key(*map_key_code("ShiftLeft"), true).ok());
    ASSERT_TRUE(injector_->key(*map_key_code("NumpadAdd"), true).ok());  // holds an added Shift too
    ASSERT_TRUE(injector_->key(*map_key_code("F14"), true).ok());        // on a borrowed keycode
    ASSERT_TRUE(injector_->button(protocol::PointerButton::Left, true).ok());
    ASSERT_TRUE(injector_->button(protocol::PointerButton::Right, true).ok());
    injector_->release();
    injector_.reset();

    Display* d = window_.display();
    char keys[32] = {};
    XQueryKeymap(d, keys);
    // XQueryKeymap fills a 32-byte bitmap with one bit per keycode, so all zero bytes means no key
    // at all is down.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(keys[i], 0) << "key byte " << i;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask | ShiftMask), 0u);
    // The borrowed keycode is given back to the layout.
    EXPECT_EQ(XKeysymToKeycode(d, XK_F14), 0);
}

// The factory runs on the input thread. DisplaySize{1280, 720} is the measured size, so
// MouseMove{0.5, 0.25} lands at 640,180. Shift and the left button are left down on purpose, so
// that closing the queue has something to let go of.
TEST(X11InputThreadTest, ViewerInputArrivesAndEverythingHeldIsLetGoWhenTheQueueCloses) {
    nimbrolan::testing::Xvfb server;  // 1280x720
    EventWindow window(server.display());
    // The display name is copied into the factory lambda because the lambda is handed to another
    // thread.
    const std::string display = server.display();
    InputSender sender =
        spawn_input_thread(DisplaySize{1280, 720}, [display] { return create_x11_injector(display); });
    queue_input_event(sender, protocol::MouseMove{0.5, 0.25});
    queue_input_event(sender, protocol::Key{"NumpadAdd", true});
    queue_input_event(sender, protocol::Key{"NumpadAdd", false});
    queue_input_event(sender, protocol::MouseWheel{0, 1});
    queue_input_event(sender, protocol::Key{"ShiftLeft", true});
    queue_input_event(sender, protocol::MouseButton{protocol::PointerButton::Left, true});

    // Draining before closing the queue shows that the messages were applied in order, with the
    // motion first.
    std::vector<XEvent> events = window.drain();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().type, MotionNotify);
    EXPECT_EQ(events.front().xmotion.x_root, 640);
    EXPECT_EQ(events.front().xmotion.y_root, 180);
    EXPECT_EQ(EventWindow::typed(events), "+");
    int wheel_down = 0;
    // A wheel of dy=1 must produce exactly one press of button 5.
    for (const XEvent& event : events) wheel_down += event.type == ButtonPress && event.xbutton.button == 5;
    EXPECT_EQ(wheel_down, 1);

    sender.reset();  // the session is gone: the thread lets go of Shift and the button
    bool shift_released = false, button_released = false;
    // The longer wait gives the thread time to notice the closed queue and post its releases.
    for (const XEvent& event : window.drain(std::chrono::milliseconds(500))) {
        // The event is copied because XLookupKeysym takes a non-const XKeyEvent pointer.
        XKeyEvent key = event.xkey;
        shift_released |= event.type == KeyRelease && XLookupKeysym(&key, 0) == XK_Shift_L;
        button_released |= event.type == ButtonRelease && event.xbutton.button == 1;
    }
    EXPECT_TRUE(shift_released);
    EXPECT_TRUE(button_released);
}

// Behind an input thread stalled by a busy X server the viewer's pointer floods the queue; whatever
// the viewer let go of meanwhile is up again once the thread catches up, while the session goes on.
TEST(X11InputThreadTest, NoKeyOrButtonStaysDownAfterAFloodBehindAStalledThread) {
    nimbrolan::testing::Xvfb server;  // 1280x720
    EventWindow window(server.display());
    Display* d = window.display();
    const std::string display = server.display();
    auto stall = std::make_shared<testing::Stall>();
    // The real injector is wrapped in StuckInjector, so the first move is applied and the thread
    // then blocks on the shared Stall until the test calls let_go.
    InputSender sender =
        spawn_input_thread(DisplaySize{1280, 720}, [display, stall]() -> Result<std::unique_ptr<Injector>> {
            auto created = create_x11_injector(display);
            if (!created) return created;
            return std::unique_ptr<Injector>(new testing::StuckInjector(std::move(*created), stall));
        });
    // Reads one key's bit from the server's key bitmap: keycode 38, for example, is bit 6 of byte
    // 4.
    const auto key_down = [d](KeySym sym) {
        char keys[32] = {};
        XQueryKeymap(d, keys);
        const KeyCode code = XKeysymToKeycode(d, sym);
        return (keys[code / 8] >> (code % 8) & 1) != 0;
    };
    const auto buttons_down = [d] {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return mask & (Button1Mask | Button2Mask | Button3Mask);
    };

    const struct {
        const char* code;
        KeySym sym;
    } keys[] = {{"KeyA", XK_a}, {"ShiftLeft", XK_Shift_L}, {"ControlRight", XK_Control_L}, {"F5", XK_F5}};
    for (const auto& key : keys) queue_input_event(sender, protocol::Key{key.code, true});
    queue_input_event(sender, protocol::MouseButton{protocol::PointerButton::Left, true});
    queue_input_event(sender, protocol::MouseMove{0.5, 0.5});
    // The presses were queued before the move, so once the thread is held after that move they
    // must already be down on the server.
    ASSERT_TRUE(stall->wait_held());  // right after this move
    for (const auto& key : keys) EXPECT_TRUE(key_down(key.sym)) << key.code;
    EXPECT_EQ(buttons_down(), unsigned{Button1Mask});

    // More moves than the queue holds are queued while the thread is stuck. The releases go behind
    // them and must still take effect.
    for (std::size_t i = 0; i < INPUT_QUEUE_CAPACITY + 100; ++i)
        queue_input_event(sender, protocol::MouseMove{0.25, 0.25});
    for (const auto& key : keys) queue_input_event(sender, protocol::Key{key.code, false});
    queue_input_event(sender, protocol::MouseButton{protocol::PointerButton::Left, false});
    // Letting go only after the releases are queued makes the thread meet them behind the whole
    // flood.
    stall->let_go();

    const auto nothing_down = [&] {
        char map[32] = {};
        XQueryKeymap(d, map);
        return std::all_of(std::begin(map), std::end(map), [](char byte) { return byte == 0; }) &&
               buttons_down() == 0;
    };
    // Polls for at most 500 x 10 ms, stopping as soon as no key and no button is down.
    for (int i = 0; i < 500 && !nothing_down(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& key : keys) EXPECT_FALSE(key_down(key.sym)) << key.code;
    EXPECT_EQ(buttons_down(), 0u);
    EXPECT_TRUE(nothing_down());
    // 0.25 of 1280x720 is 320,180, so moves from the flood did reach the server and were not all
    // discarded.
    EXPECT_EQ(window.pointer(), std::make_pair(320, 180));  // the flood did arrive
}

// The session measures the screen once, when it starts; after the screen shrinks or grows, the
// viewer's pointer still lands where it points on the new screen, its far corner included.
TEST(X11InputThreadTest, PointerPositionsFollowTheScreenSizeAfterItChanges) {
    nimbrolan::testing::Xvfb::Options options;  // Xvfb cannot grow past the size it starts with
    options.width = 1600;
    options.height = 1200;
    // The server starts at 1600x1200 and is shrunk to 1280x720 before the thread starts. The
    // thread measures 1280x720, and every later size fits within the starting size.
    nimbrolan::testing::Xvfb server(options);
    nimbrolan::testing::ScreenResizer resizer(server.display());
    resizer.resize(1280, 720);
    const std::string display = server.display();
    InputSender sender =
        spawn_input_thread(DisplaySize{1280, 720}, [display] { return create_x11_injector(display); });
    EventWindow watcher(display);

    // Polls the pointer for up to 200 x 10 ms. It returns where the pointer is last seen, so a
    // failure prints the actual position.
    const auto pointer_reaches = [&](std::pair<int, int> want) {
        std::pair<int, int> at = watcher.pointer();
        for (int i = 0; i < 200 && at != want; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            at = watcher.pointer();
        }
        return at;
    };
    queue_input_event(sender, protocol::MouseMove{0.5, 0.5});
    // Before any resize the measured size applies: 0.5 of 1280x720 is 640,360.
    ASSERT_EQ(pointer_reaches({640, 360}), std::make_pair(640, 360));

    // The odd 1001x701 exercises rounding: half of it is 500.5 and 350.5, which become 501 and
    // 351, matching (size + 1) / 2 in integer division.
    const struct { int width, height; } sizes[] = {{800, 600}, {1600, 1200}, {1001, 701}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        resizer.resize(size.width, size.height);
        const struct {
            double x, y;
            std::pair<int, int> at;
        } moves[] = {
            {0.5, 0.5, {(size.width + 1) / 2, (size.height + 1) / 2}},
            {1.0, 1.0, {size.width - 1, size.height - 1}},
            {0.0, 1.0, {0, size.height - 1}},
        };
        // A fraction of 1.0 scales to the width itself, and the injector clamps that to width - 1,
        // which is the far corner expected here.
        for (const auto& move : moves) {
            queue_input_event(sender, protocol::MouseMove{move.x, move.y});
            EXPECT_EQ(pointer_reaches(move.at), move.at) << move.x << "," << move.y;
        }
    }
}

TEST(X11InjectorCreateTest, ServerWithoutXTestIsNotTrusted) {
    nimbrolan::testing::Xvfb::Options options;
    // Xvfb's "-extension XTEST" argument starts the server without the XTEST extension, which the
    // injector needs to create input.
    options.extra_args = {"-extension", "XTEST"};
    nimbrolan::testing::Xvfb server(options);
    auto created = create_x11_injector(server.display());
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().chain(), NOT_TRUSTED_MESSAGE);

    // The session goes on without remote input: the thread warns and ends, and the queue closes.
    nimbrolan::testing::LogCapture log;
    const std::string display = server.display();
    // No measured size is passed here, as the injector cannot even be created. The capture is set
    // up before spawning, so the warning the thread logs on its way out is caught.
    InputSender sender = spawn_input_thread(std::nullopt, [display] { return create_x11_injector(display); });
    // Polls up to 5 s for the thread to end and close the queue. The session's sender stays usable
    // but closed.
    for (int i = 0; i < 500 && !sender.is_closed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(sender.is_closed());
    EXPECT_NE(
        log.take().find(" WARN nimbrolan_agent::input: cannot control input on this machine: the application "
                        "does not have the permission to simulate input\n"),
        std::string::npos);
}

}  // namespace
}  // namespace nimbrolan::input
