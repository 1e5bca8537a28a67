// The X11 screen source against real Xvfb servers.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/capture/capture.h"
#include "agent/capture/capture_x11.h"
#include "agent/capture/screen_grabber_x11.h"
#include "agent/x11/connection.h"
#include "common/log.h"
#include "tests/support/screen_resizer.h"
#include "tests/support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrender.h>

namespace nimbrolan::capture {
namespace {

using namespace std::chrono_literals;
using testing::ScreenResizer;
using testing::Xvfb;

// Builds Xvfb options for a screen of the given size. extra_args go onto the server's command line
// and are used here to switch off MIT-SHM.
Xvfb::Options screen(int width, int height, std::vector<std::string> extra_args = {}) {
    Xvfb::Options options;
    options.width = width;
    options.height = height;
    options.extra_args = std::move(extra_args);
    return options;
}

struct Rgb {
    int r, g, b;
};

// Exact BT.601 video-range values.
struct Yuv {
    int y, u, v;
};
// Full-precision BT.601 video-range conversion, rounded to the nearest integer, used as the
// reference the frames must match to within 1. White gives 235/128/128 and black gives 16/128/128.
Yuv bt601(Rgb c) {
    const double y = 16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255;
    const double u = 128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255;
    const double v = 128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255;
    return {static_cast<int>(std::lround(y)), static_cast<int>(std::lround(u)),
            static_cast<int>(std::lround(v))};
}

const std::vector<Rgb> BARS = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},    {255, 0, 255},
                               {255, 0, 0},     {0, 0, 255},   {0, 0, 0},     {200, 100, 50}, {90, 160, 220}};

// A second client that draws on the root window, as any application would.
class Painter {
  public:
    // Opens its own connection and throws with the error chain when that fails. It also throws
    // when XTEST is missing, so move() can rely on the extension.
    explicit Painter(const std::string& name) {
        auto opened = x11::Connection::open(name);
        if (!opened) throw std::runtime_error(opened.error().chain());
        connection_ = std::move(*opened);
        display_ = connection_->get();
        root_ = DefaultRootWindow(display_);
        gc_ = XCreateGC(display_, root_, 0, nullptr);
        const x11::ExtensionSetUp extensions;  // this connection's first use of XTEST
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor))
            throw std::runtime_error("the X server has no XTEST extension");
    }
    // Only the GC is freed here; the connection closes when connection_ is destroyed after this
    // body runs.
    ~Painter() { XFreeGC(display_, gc_); }
    int width() const { return DisplayWidth(display_, DefaultScreen(display_)); }
    int height() const { return DisplayHeight(display_, DefaultScreen(display_)); }
    void fill(int x, int y, int w, int h, Rgb c) {
        // The colour becomes a 0xRRGGBB pixel value, which is the intended colour only when the
        // screen's pixels use that layout.
        XSetForeground(display_, gc_, static_cast<unsigned long>((c.r << 16) | (c.g << 8) | c.b));
        XFillRectangle(display_, root_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
        // XSync returns only once the server has handled the fill, so the picture is on the screen
        // when fill returns.
        XSync(display_, False);
    }
    // Vertical bars across the whole screen (of the given size, when it changed since this client
    // connected).
    void bars() { bars(width(), height()); }
    // Left edges are i x width / n, so the bars tile with no gap or overlap: at 1511 wide bar 0
    // covers 0..150 and bar 1 starts at 151.
    void bars(int width, int height) {
        const int n = static_cast<int>(BARS.size());
        for (int i = 0; i < n; ++i) {
            const int left = i * width / n;
            fill(left, 0, (i + 1) * width / n - left, height, BARS[static_cast<std::size_t>(i)]);
        }
    }
    void warp(int x, int y) {
        XWarpPointer(display_, None, root_, 0, 0, 0, 0, x, y);
        XSync(display_, False);
    }
    // Moves the pointer as a device would (the injector's way), not by a warp.
    void move(int x, int y) {
        // The -1 screen argument means the current screen, and XSync makes the motion take effect
        // before returning.
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XSync(display_, False);
    }
    // A solid 16 x 16 cursor of one colour with its hot spot in the middle.
    void solid_cursor(Rgb c) {
        // Every bit is set in both source and mask, and fg equals bg, so all 256 pixels show the
        // one colour. 8-bit components are scaled by 257 to the 16-bit range, so 255 becomes
        // 65535.
        std::vector<char> bits(16 * 16 / 8, static_cast<char>(0xff));
        Pixmap source = XCreateBitmapFromData(display_, root_, bits.data(), 16, 16);
        Pixmap mask = XCreateBitmapFromData(display_, root_, bits.data(), 16, 16);
        XColor fg{};
        fg.red = static_cast<unsigned short>(c.r * 257);
        fg.green = static_cast<unsigned short>(c.g * 257);
        fg.blue = static_cast<unsigned short>(c.b * 257);
        fg.flags = DoRed | DoGreen | DoBlue;
        XColor bg = fg;
        Cursor cursor = XCreatePixmapCursor(display_, source, mask, &fg, &bg, 8, 8);
        XDefineCursor(display_, root_, cursor);
        XFreePixmap(display_, source);
        XFreePixmap(display_, mask);
        XSync(display_, False);
    }

    // A 16 x 16 cursor of one premultiplied ARGB value with its hot spot in the middle.
    void argb_cursor(std::uint32_t premultiplied) {
        // Depth 32 matches the ARGB32 standard format that the Render picture is created with.
        Pixmap pixmap = XCreatePixmap(display_, root_, 16, 16, 32);
        GC gc = XCreateGC(display_, pixmap, 0, nullptr);
        XSetForeground(display_, gc, premultiplied);
        XFillRectangle(display_, pixmap, gc, 0, 0, 16, 16);
        Picture picture = XRenderCreatePicture(
            display_, pixmap, XRenderFindStandardFormat(display_, PictStandardARGB32), 0, nullptr);
        Cursor cursor = XRenderCreateCursor(display_, picture, 8, 8);
        XDefineCursor(display_, root_, cursor);
        // The picture, GC and pixmap are freed once the cursor is defined on the root, and the
        // cursor stays in effect after that.
        XRenderFreePicture(display_, picture);
        XFreeGC(display_, gc);
        XFreePixmap(display_, pixmap);
        XSync(display_, False);
    }

  private:
    std::unique_ptr<x11::Connection> connection_;
    Display* display_ = nullptr;
    Window root_;
    GC gc_;
};

// Collects the frames the stream delivers.
class FrameBox {
  public:
    // The handler runs on the stream's delivery thread and captures this, so the box must outlive
    // the capture handle; in every test here it is declared before the handle. Samples that
    // convert_sample rejects are dropped before the lock is taken.
    SampleHandler handler() {
        return [this](const ScreenSample& sample) {
            auto frame = convert_sample(sample);
            if (!frame) return;
            std::lock_guard lock(mutex_);
            frames_.push_back(std::move(*frame));
            arrived_.notify_all();
        };
    }
    // Returns the oldest frame, waiting up to wait for one, or nullopt on timeout. With 0 ms it
    // returns a queued frame or nothing at once.
    std::optional<VideoFrame> next(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, wait, [&] { return !frames_.empty(); })) return std::nullopt;
        VideoFrame frame = std::move(frames_.front());
        frames_.pop_front();
        return frame;
    }
    // Drops frames already collected, so that later calls to next see only new pictures.
    void clear() {
        std::lock_guard lock(mutex_);
        frames_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<VideoFrame> frames_;
};

// The log of this process, written to a file the test reads back. Installed once: the log cannot be
// installed twice in one process.
std::string log_path() {
    // A function-local static, so the file is created and the log installed on the first call
    // only, and later calls return the same path. mkstemp replaces the XXXXXX in place, hence
    // name.data(). Line buffering puts each log line in the file as it is written, so
    // log_lines_with sees it without a flush.
    static const std::string path = [] {
        std::string name = ::testing::TempDir() + "capture_x11_test_log_XXXXXX";
        const int fd = ::mkstemp(name.data());
        if (fd < 0) throw std::runtime_error("cannot create " + name);
        std::FILE* file = ::fdopen(fd, "w");
        std::setvbuf(file, nullptr, _IOLBF, 0);
        // The info level keeps the INFO lines that report screen size changes.
        log::install(*log::Filter::parse("info"), false, file);
        return name;
    }();
    return path;
}

// Reads the whole file on each call, so callers count lines before and after to find new ones.
std::vector<std::string> log_lines_with(const std::string& text) {
    std::ifstream in(log_path());
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
}

// What the frame shows in the middle of each bar, against what the bar should give.
struct BarSample {
    Yuv got;
    Yuv want;
};
// Samples the middle row at the centre of each bar. x is rounded down to even so that pixels x and
// x+1 share chroma column x / 2, and the chroma row is row / 2. At 1920 wide bar 0's centre is 96,
// with chroma column 48; at 1510 wide it is 75, rounded down to 74.
std::vector<BarSample> bar_samples(const VideoFrame& frame) {
    const int n = static_cast<int>(BARS.size());
    const std::size_t w = frame.width;
    const std::size_t row = frame.height / 2;
    std::vector<BarSample> samples;
    for (int i = 0; i < n; ++i) {
        const auto x =
            static_cast<std::size_t>((2 * i + 1) * static_cast<int>(w) / (2 * n)) & ~std::size_t{1};
        const std::size_t chroma = (row / 2) * (w / 2) + x / 2;
        samples.push_back({Yuv{frame.y[row * w + x], frame.u[chroma], frame.v[chroma]},
                           bt601(BARS[static_cast<std::size_t>(i)])});
    }
    return samples;
}

// Same tolerance of 1 as expect_bars, but it returns a verdict without failing, for use in polling
// loops.
bool shows_bars(const VideoFrame& frame) {
    for (const auto& [got, want] : bar_samples(frame)) {
        if (std::abs(got.y - want.y) > 1 || std::abs(got.u - want.u) > 1 || std::abs(got.v - want.v) > 1) {
            return false;
        }
    }
    return true;
}

void expect_bars(const VideoFrame& frame) {
    int i = 0;
    for (const auto& [got, want] : bar_samples(frame)) {
        EXPECT_NEAR(got.y, want.y, 1) << "bar " << i;
        EXPECT_NEAR(got.u, want.u, 1) << "bar " << i;
        EXPECT_NEAR(got.v, want.v, 1) << "bar " << i;
        ++i;
    }
}

// The probe reports the true screen size even when the stream is scaled. Bar centres scale with
// the width, so the same bars check holds at every output size.
TEST(CaptureX11Test, FramesMatchTheScreenAtEverySize) {
    const struct {
        int width, height;
        std::vector<std::string> extra_args;
        std::size_t out_width, out_height;
    } cases[] = {
        {1920, 1080, {}, 1920, 1080},
        {2560, 1440, {}, 1920, 1080},                         // scaled down to the largest width
        {1511, 983, {}, 1510, 982},                           // odd edges left out
        {1920, 1080, {"-extension", "MIT-SHM"}, 1920, 1080},  // plain XGetImage
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                     (c.extra_args.empty() ? "" : " without MIT-SHM"));
        Xvfb xvfb(screen(c.width, c.height, c.extra_args));
        Painter painter(xvfb.display());
        painter.bars();
        painter.warp(c.width - 1, c.height - 1);  // the pointer out of the sampled row

        auto platform = make_x11_capture_interface(xvfb.display());
        // The probe gives the unscaled size as doubles.
        EXPECT_EQ(probe_display_size(*platform),
                  (DisplaySize{static_cast<double>(c.width), static_cast<double>(c.height)}));
        FrameBox box;
        auto handle = start_capture(*platform, real_sleeper(), box.handler(), 30, 1920);
        ASSERT_TRUE(handle.ok()) << handle.error().chain();
        auto frame = box.next(5s);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->width, c.out_width);
        EXPECT_EQ(frame->height, c.out_height);
        ASSERT_EQ(frame->y.size(), c.out_width * c.out_height);
        ASSERT_EQ(frame->u.size(), (c.out_width / 2) * (c.out_height / 2));
        expect_bars(*frame);
        stop_capture(*handle);
        // After stop_capture the stream reports that it is no longer running.
        EXPECT_FALSE(handle->stream().running());
    }
}

// The stream keeps the size it started with; after the screen grows or shrinks, pictures keep coming,
// each with the whole new screen scaled into the stream size, and each change is logged once.
TEST(CaptureX11Test, ScreenSizeChangesAreScaledIntoTheStreamSize) {
    // Runs once on the MIT-SHM path and once on plain XGetImage. The log file is shared by the
    // whole test process, so lines already logged are counted first.
    for (const bool shm : {true, false}) {
        SCOPED_TRACE(shm ? "MIT-SHM" : "XGetImage");
        const std::size_t logged_before = log_lines_with("screen size changed").size();
        // The server starts at 1600x1200 and is resized to 800x600 before capturing, so the stream
        // begins at 800x600 and the later sizes can grow back to 1600x1200.
        Xvfb xvfb(
            screen(1600, 1200,
                   shm ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "MIT-SHM"}));
        ScreenResizer resizer(xvfb.display());
        resizer.resize(800, 600);
        Painter painter(xvfb.display());
        painter.bars(800, 600);
        painter.warp(0, 0);  // the pointer out of the sampled row

        auto platform = make_x11_capture_interface(xvfb.display());
        FrameBox box;
        auto handle = start_capture(*platform, real_sleeper(), box.handler(), 30, 1920);
        ASSERT_TRUE(handle.ok()) << handle.error().chain();
        auto frame = box.next(5s);
        ASSERT_TRUE(frame.has_value());
        ASSERT_EQ(frame->width, 800u);
        ASSERT_EQ(frame->height, 600u);
        expect_bars(*frame);

        // Grown past the stream size, then shrunk below it; an odd size is taken whole too.
        const std::pair<int, int> sizes[] = {{1600, 1200}, {640, 480}, {1001, 701}};
        auto [old_width, old_height] = resizer.size();
        for (const auto& [width, height] : sizes) {
            SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
            // A black picture first, so that no picture of the bars at the old size is still on its way.
            painter.fill(0, 0, old_width, old_height, {0, 0, 0});
            bool black = false;
            // Up to 50 waits of 100 ms; only the middle luma sample is compared with black's 16.
            for (int i = 0; i < 50 && !black; ++i) {
                auto next = box.next(100ms);
                black = next && next->y[next->y.size() / 2] == bt601({0, 0, 0}).y;
            }
            ASSERT_TRUE(black);
            resizer.resize(width, height);
            old_width = width;
            old_height = height;
            // The Painter connected before the resize, so the new size is passed to it explicitly.
            painter.bars(width, height);
            std::optional<VideoFrame> last;
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            // Polls for up to 5 s, and every frame must keep the 800x600 stream size. The loop
            // stops at the first frame that shows the bars, meaning the whole new screen was
            // scaled into the stream: halved for 1600x1200, enlarged for 640x480.
            while (std::chrono::steady_clock::now() < deadline) {
                auto next = box.next(100ms);
                if (!next) continue;
                ASSERT_EQ(next->width, 800u) << "the stream size stays";
                ASSERT_EQ(next->height, 600u);
                last = std::move(next);
                if (shows_bars(*last)) break;
            }
            ASSERT_TRUE(last.has_value()) << "no picture after the size change";
            expect_bars(*last);
        }
        EXPECT_TRUE(handle->stream().running());
        stop_capture(*handle);

        const auto logged = log_lines_with("screen size changed");
        // Exactly three new lines; logged_before leaves out lines from the earlier pass.
        ASSERT_EQ(logged.size(), logged_before + 3) << "one line per change";
        const char* changes[] = {"from=800x600 to=1600x1200 stream=800x600",
                                 "from=1600x1200 to=640x480 stream=800x600",
                                 "from=640x480 to=1001x701 stream=800x600"};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NE(logged[logged_before + i].find(" INFO "), std::string::npos)
                << logged[logged_before + i];
            EXPECT_NE(logged[logged_before + i].find(changes[i]), std::string::npos)
                << logged[logged_before + i];
        }
    }
}

// The grabber is used directly. uses_shm follows whether the server offers MIT-SHM, and both paths
// give a 420v picture of the full width.
TEST(CaptureX11Test, GrabberFallsBackWithoutSharedMemory) {
    for (const bool shm : {true, false}) {
        Xvfb xvfb(screen(
            640, 480, shm ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "MIT-SHM"}));
        auto connection = x11::Connection::open(xvfb.display());
        ASSERT_TRUE(connection.ok());
        auto grabber = ScreenGrabber::create(**connection, 640, 480, true);
        ASSERT_TRUE(grabber.ok());
        EXPECT_EQ((*grabber)->uses_shm(), shm);
        auto picture = (*grabber)->grab();
        ASSERT_TRUE(picture.ok()) << picture.error().chain();
        EXPECT_EQ((*picture)->pixel_format, PIXEL_FORMAT_420V);
        EXPECT_EQ((*picture)->width, 640u);
    }
}

// A black 800 x 600 screen with the pointer parked near a corner, and a capture of it.
struct StillScreen {
    // xvfb is declared before painter and so is initialised first, which Painter needs in order to
    // connect. Members are destroyed in reverse: box, platform, painter, then the server.
    StillScreen() : xvfb(screen(800, 600)), painter(xvfb.display()) {
        painter.fill(0, 0, 800, 600, {0, 0, 0});
        painter.warp(10, 10);
        platform = make_x11_capture_interface(xvfb.display());
    }
    Result<CaptureHandle> start(std::uint32_t fps) {
        return start_capture(*platform, real_sleeper(), box.handler(), fps, 1920);
    }

    Xvfb xvfb;
    Painter painter;
    std::unique_ptr<ScreenCaptureInterface> platform;
    FrameBox box;
};

// The first picture comes at start, and an unchanged screen then gives nothing for 500 ms. The
// white square covers 500..599 x 300..399, so its centre at 350,550 must read white's luma of 235.
TEST(CaptureX11Test, StaticScreenYieldsOneFrameUntilSomethingChanges) {
    StillScreen still;
    auto& painter = still.painter;
    auto& box = still.box;
    auto handle = still.start(30);
    ASSERT_TRUE(handle.ok()) << handle.error().chain();
    ASSERT_TRUE(box.next(5s).has_value());  // the first picture comes at start
    EXPECT_FALSE(box.next(500ms).has_value());

    painter.fill(500, 300, 100, 100, {255, 255, 255});
    auto frame = box.next(2s);
    ASSERT_TRUE(frame.has_value());
    EXPECT_NEAR(frame->y[350 * 800 + 550], 235, 1);
    box.clear();
    EXPECT_FALSE(box.next(500ms).has_value());

    painter.warp(200, 200);  // a moving pointer is a change too
    EXPECT_TRUE(box.next(2s).has_value());
    stop_capture(*handle);
}

// Pictures follow changes: a change after a rest goes out at once instead of waiting for the next
// tick of the frame rate, and a screen that never rests gives no more than the frame rate.
TEST(CaptureX11Test, ChangesAreTakenAtOnceButNoFasterThanTheFrameRate) {
    StillScreen still;
    auto& painter = still.painter;
    auto& box = still.box;
    auto handle = still.start(1);  // one picture per second
    ASSERT_TRUE(handle.ok()) << handle.error().chain();
    ASSERT_TRUE(box.next(5s).has_value());

    // With a one-second tick these changes would wait about 0.8 s each.
    std::this_thread::sleep_for(1200ms);
    painter.fill(100, 100, 50, 50, {255, 255, 255});
    EXPECT_TRUE(box.next(500ms).has_value()) << "screen change";
    std::this_thread::sleep_for(1200ms);
    painter.move(300, 300);
    EXPECT_TRUE(box.next(500ms).has_value()) << "pointer move";

    // Painting every 10 ms for 2.5 s: at most one picture per second (three, allowing for the edges).
    box.clear();
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        // Alternating red and blue, so that every fill changes the screen.
        painter.fill(200, 200, 50, 50, i % 2 == 0 ? Rgb{255, 0, 0} : Rgb{0, 0, 255});
        std::this_thread::sleep_for(10ms);
    }
    int pictures = 0;
    while (box.next(0ms).has_value()) ++pictures;
    EXPECT_GE(pictures, 1);
    EXPECT_LE(pictures, 3);
    stop_capture(*handle);
}

// The pointer's image is in the captured frame at the pointer's position and moves with it.
TEST(CaptureX11Test, PointerIsCompositedIntoTheFrame) {
    Xvfb xvfb(screen(800, 600));
    Painter painter(xvfb.display());
    painter.fill(0, 0, 800, 600, {0, 0, 0});
    painter.solid_cursor({255, 0, 0});
    painter.warp(400, 300);
    auto platform = make_x11_capture_interface(xvfb.display());
    FrameBox box;
    auto handle = start_capture(*platform, real_sleeper(), box.handler(), 30, 1920);
    ASSERT_TRUE(handle.ok()) << handle.error().chain();
    auto frame = box.next(5s);
    ASSERT_TRUE(frame.has_value());
    const Yuv red = bt601({255, 0, 0});
    const Yuv black = bt601({0, 0, 0});
    // The 16 x 16 cursor covers 392..407 x 292..307 (hot spot in its middle).
    EXPECT_NEAR(frame->y[300 * 800 + 400], red.y, 1);
    EXPECT_NEAR(frame->y[293 * 800 + 393], red.y, 1);
    // Chroma row 150, column 200 of the 400-wide chroma plane covers pixel 300,400.
    EXPECT_NEAR(frame->v[150 * 400 + 200], red.v, 1);
    // Column 420 lies right of 407 and row 280 above 292, so both are outside the cursor and must
    // be black.
    EXPECT_NEAR(frame->y[300 * 800 + 420], black.y, 1);
    EXPECT_NEAR(frame->y[280 * 800 + 400], black.y, 1);

    // The warp alone makes a new frame; the cursor's old place reads black again.
    painter.warp(100, 100);
    frame = box.next(2s);
    ASSERT_TRUE(frame.has_value());
    EXPECT_NEAR(frame->y[100 * 800 + 100], red.y, 1);
    EXPECT_NEAR(frame->y[300 * 800 + 400], black.y, 1);
    stop_capture(*handle);
}

TEST(CaptureX11Test, TranslucentPointerIsBlendedAsPremultipliedArgb) {
    Xvfb xvfb(screen(800, 600));
    Painter painter(xvfb.display());
    painter.fill(0, 0, 400, 600, {255, 255, 255});
    painter.fill(400, 0, 400, 600, {0, 0, 0});
    // Alpha 0x80 with red 0x80 already multiplied in. Over white, red is 128 + 255 x (1 - 128/255)
    // = 255, and green and blue are 0 + 127 = 127. Over black it is just 128,0,0.
    painter.argb_cursor(0x80800000);  // half-covering red, premultiplied
    painter.warp(400, 300);           // the cursor straddles the white and the black half
    auto platform = make_x11_capture_interface(xvfb.display());
    FrameBox box;
    auto handle = start_capture(*platform, real_sleeper(), box.handler(), 30, 1920);
    ASSERT_TRUE(handle.ok()) << handle.error().chain();
    auto frame = box.next(5s);
    ASSERT_TRUE(frame.has_value());
    const struct {
        std::size_t x;
        Rgb expected;  // source + destination x (1 - alpha)
    } cases[] = {{394, {255, 127, 127}}, {404, {128, 0, 0}}, {380, {255, 255, 255}}, {420, {0, 0, 0}}};
    // Each x is even, so x and x+1 lie on the same side of column 400 and share one colour for the
    // chroma check at x / 2.
    for (const auto& c : cases) {
        const Yuv want = bt601(c.expected);
        EXPECT_NEAR(frame->y[300 * 800 + c.x], want.y, 1) << c.x;
        EXPECT_NEAR(frame->u[150 * 400 + c.x / 2], want.u, 1) << c.x;
        EXPECT_NEAR(frame->v[150 * 400 + c.x / 2], want.v, 1) << c.x;
    }
    stop_capture(*handle);
}

TEST(CaptureX11Test, LostServerEndsTheStreamNotTheProcess) {
    // Held by unique_ptr so that the server can be destroyed while the stream runs.
    auto xvfb = std::make_unique<Xvfb>(screen(640, 480));
    const std::string name = xvfb->display();
    auto platform = make_x11_capture_interface(name);
    FrameBox box;
    auto handle = start_capture(*platform, real_sleeper(), box.handler(), 30, 1920);
    ASSERT_TRUE(handle.ok()) << handle.error().chain();
    ASSERT_TRUE(box.next(5s).has_value());

    xvfb.reset();  // the server goes away under the running stream
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls every 20 ms for at most 5 s for the stream to notice that the server is gone.
    while (handle->stream().running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(handle->stream().running());
    // stop_capture is still allowed after the stream has ended by itself.
    stop_capture(*handle);

    // With the server gone, the access check fails with the permission message naming the display.
    const Result<void> access = capture_access_task(*platform);
    ASSERT_FALSE(access.ok());
    EXPECT_EQ(access.error().chain(),
              std::string(CAPTURE_PERMISSION_MESSAGE) + " (cannot open X display \"" + name + "\")");
}

// On a depth-16 screen the stream starts and keeps running, but no usable frame reaches the box.
TEST(CaptureX11Test, UnsupportedPixelLayoutGivesNoFrames) {
    Xvfb::Options options = screen(640, 480);
    options.depth = 16;
    Xvfb xvfb(options);
    auto platform = make_x11_capture_interface(xvfb.display());
    FrameBox box;
    auto handle = start_capture(*platform, real_sleeper(), box.handler(), 30, 1920);
    ASSERT_TRUE(handle.ok()) << handle.error().chain();
    // The temporary Painter fills and syncs, then closes its connection at the end of the
    // statement.
    Painter(xvfb.display()).fill(0, 0, 100, 100, {255, 255, 255});
    EXPECT_FALSE(box.next(500ms).has_value());
    EXPECT_TRUE(handle->stream().running());
    stop_capture(*handle);
}

// The forms with no argument read DISPLAY when they are called; setenv with 1 replaces any
// existing value.
TEST(CaptureX11Test, SystemSourceFollowsTheDisplayVariable) {
    Xvfb xvfb(screen(1024, 768));
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    EXPECT_TRUE(capture_access_task().ok());
    EXPECT_EQ(probe_display_size(), (DisplaySize{1024.0, 768.0}));
    ::unsetenv("DISPLAY");
    // With DISPLAY unset, the refusal says so in the parentheses after the permission message.
    const Result<void> refused = capture_access_task();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().chain(),
              std::string(CAPTURE_PERMISSION_MESSAGE) + " (cannot open X display: DISPLAY is not set)");
    EXPECT_EQ(probe_display_size(), std::nullopt);
}

// The trap catches X errors on this display while it lives. sync_and_check waits for the server to
// answer the bad request, then returns the error's text, and the process goes on instead of being
// ended by Xlib's default handler.
TEST(CaptureX11Test, ProtocolErrorsAreReportedNotFatal) {
    Xvfb xvfb(screen(320, 240));
    auto connection = x11::Connection::open(xvfb.display());
    ASSERT_TRUE(connection.ok());
    Display* display = (*connection)->get();
    x11::ErrorTrap trap(display);
    XMapWindow(display, 0x7fffffff);  // no such window: BadWindow
    const auto error = trap.sync_and_check();
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("BadWindow"), std::string::npos) << *error;
}

}  // namespace
}  // namespace nimbrolan::capture
