// A 64x64 square in the top-left corner of an X screen, repainted every 5 ms in a new colour on its own
// connection and thread until destroyed: a screen that always has something new to send, in little area.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace nimbrolan::testing {

class ScreenTicker {
  public:
    explicit ScreenTicker(const std::string& display_name) {
        display_ = XOpenDisplay(display_name.c_str());
        if (display_ == nullptr) throw std::runtime_error("cannot open " + display_name);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 64, 64, 0, 0, 0);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        XChangeWindowAttributes(display_, window_, CWOverrideRedirect, &attributes);
        XMapRaised(display_, window_);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        thread_ = std::thread([this] {
            for (unsigned long tick = 0; !stop_; ++tick) {
                XSetForeground(display_, gc_, (tick * 0x3f1f0f) & 0xffffff);
                XFillRectangle(display_, window_, gc_, 0, 0, 64, 64);
                XSync(display_, False);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~ScreenTicker() {
        stop_ = true;
        thread_.join();
        XFreeGC(display_, gc_);
        XCloseDisplay(display_);
    }
    ScreenTicker(const ScreenTicker&) = delete;
    ScreenTicker& operator=(const ScreenTicker&) = delete;

  private:
    Display* display_ = nullptr;
    Window window_ = 0;
    GC gc_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

}  // namespace nimbrolan::testing
