// A plain X window that watches keyboard and pointer events, for the X11 input tests.
#pragma once

// gtest and the program's headers come before Xlib, whose macros (None, Bool, Status) break them.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/x11/connection.h"
#include "tests/support/h264_pattern.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <poll.h>

namespace nimbrolan::input::testing {

class EventWindow {
  public:
    // Opens its own connection, maps a window covering the screen and gives it the input focus.
    explicit EventWindow(const std::string& display_name) {
        auto opened = x11::Connection::open(display_name);
        if (!opened) throw std::runtime_error(opened.error().chain());
        connection_ = std::move(*opened);
        Display* d = display();
        const int screen = DefaultScreen(d);
        window_ = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, DisplayWidth(d, screen),
                                      DisplayHeight(d, screen), 0, 0, 0);
        XSelectInput(d, window_,
                     KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                         StructureNotifyMask);
        XMapWindow(d, window_);
        for (;;) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == MapNotify) break;
        }
        XSetInputFocus(d, window_, RevertToParent, CurrentTime);
        XSync(d, False);
    }

    Display* display() const { return connection_->get(); }

    // Where the pointer is on the root window.
    std::pair<int, int> pointer() const {
        Display* d = display();
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }

    // The test picture's four quadrants (kPatternColours) over the whole window.
    void paint_pattern() const {
        Display* d = display();
        const int screen = DefaultScreen(d);
        const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
        GC gc = XCreateGC(d, window_, 0, nullptr);
        for (int i = 0; i < 4; ++i) {
            const auto& c = nimbrolan::testing::kPatternColours[static_cast<std::size_t>(i)];
            XSetForeground(d, gc, static_cast<unsigned long>((c.r << 16) | (c.g << 8) | c.b));
            XFillRectangle(d, window_, gc, (i % 2) * w / 2, (i / 2) * h / 2, static_cast<unsigned>(w / 2),
                           static_cast<unsigned>(h / 2));
        }
        XFreeGC(d, gc);
        XSync(d, False);
    }

    // The next key, button or motion event, or nothing after `timeout`.
    std::optional<XEvent> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        Display* d = display();
        for (;;) {
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type == MappingNotify) {
                    XRefreshKeyboardMapping(&event.xmapping);
                    continue;
                }
                if (event.type == KeyPress || event.type == KeyRelease || event.type == ButtonPress ||
                    event.type == ButtonRelease || event.type == MotionNotify) {
                    return event;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

    // Every event that arrives until nothing has come for `quiet`.
    std::vector<XEvent> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
        std::vector<XEvent> events;
        while (auto event = next(quiet)) events.push_back(*event);
        return events;
    }

    // What key presses type, as XLookupString reads them; named keys as <keysym name>.
    static std::string typed(const std::vector<XEvent>& events) {
        std::string out;
        for (XEvent event : events) {
            if (event.type != KeyPress) continue;
            char buffer[16] = {};
            KeySym keysym = NoSymbol;
            const int n = XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
            if (n == 1 && buffer[0] >= 0x20 && buffer[0] < 0x7f) {
                out += buffer[0];
            } else if (keysym != XK_Shift_L && keysym != XK_Shift_R) {
                const char* name = XKeysymToString(keysym);
                out += std::string("<") + (name != nullptr ? name : "?") + ">";
            }
        }
        return out;
    }

  private:
    std::unique_ptr<x11::Connection> connection_;
    Window window_ = 0;
};

}  // namespace nimbrolan::input::testing
