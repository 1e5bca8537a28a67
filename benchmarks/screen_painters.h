#pragma once

// What the benchmarks paint on an X screen, each on its own connection and thread until destroyed.
//   Scroller: a page of text-like blocks over the whole screen, scrolled by 6 pixels every 16 ms, so
//             every pixel changes in every frame (large frames, the encoder's real load);
// (The small changing corner is tests/support/screen_ticker.h.)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <X11/Xlib.h>

namespace nimbrolan::benchmarks {

class Scroller {
  public:
    static constexpr int kStep = 6;
    static constexpr auto kPeriod = std::chrono::milliseconds(16);

    Scroller(const std::string& display_name, int width, int height) : width_(width), height_(height) {
        display_ = XOpenDisplay(display_name.c_str());
        if (display_ == nullptr) throw std::runtime_error("cannot open " + display_name);
        const int screen = DefaultScreen(display_);
        window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, width, height, 0, 0,
                                      0xffffffUL);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        XChangeWindowAttributes(display_, window_, CWOverrideRedirect, &attributes);
        XMapWindow(display_, window_);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        // The page twice over, so that any window of `height` rows is one copy.
        page_ = XCreatePixmap(display_, window_, width, 2 * height, DefaultDepth(display_, screen));
        XSetForeground(display_, gc_, 0xffffffUL);
        XFillRectangle(display_, page_, gc_, 0, 0, width, 2 * height);
        std::mt19937 random(7);
        std::uniform_int_distribution<int> word(12, 90), space(6, 14), colour(0, 0x7f);
        for (int y = 8; y + 14 <= height; y += 22) {
            for (int x = 16; x < width - 16;) {
                const int w = std::min(word(random), width - 16 - x);
                const unsigned long c = (static_cast<unsigned long>(colour(random)) << 16) |
                                        (static_cast<unsigned long>(colour(random)) << 8) |
                                        static_cast<unsigned long>(colour(random));
                XSetForeground(display_, gc_, c);
                XFillRectangle(display_, page_, gc_, x, y, w, 14);
                XFillRectangle(display_, page_, gc_, x, y + height, w, 14);
                x += w + space(random);
            }
        }
        XSync(display_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~Scroller() {
        stop_ = true;
        thread_.join();
        XFreePixmap(display_, page_);
        XFreeGC(display_, gc_);
        XCloseDisplay(display_);
    }
    Scroller(const Scroller&) = delete;
    Scroller& operator=(const Scroller&) = delete;

  private:
    void run() {
        int offset = 0;
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            XCopyArea(display_, page_, window_, gc_, 0, offset, width_, height_, 0, 0);
            XSync(display_, False);
            offset = (offset + kStep) % height_;
            next += kPeriod;
            std::this_thread::sleep_until(next);
        }
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    Pixmap page_ = 0;
    GC gc_ = nullptr;
    int width_;
    int height_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

}  // namespace nimbrolan::benchmarks
