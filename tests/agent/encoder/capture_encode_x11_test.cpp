// Capture and the encoder thread joined by their queues, as the streaming loop runs them.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "agent/capture/capture.h"
#include "agent/capture/capture_x11.h"
#include "agent/encoder/encoder_thread.h"
#include "tests/agent/encoder/h264_test_support.h"
#include "tests/support/xvfb.h"

#include <X11/Xlib.h>

namespace nimbrolan::encoder {
namespace {

using namespace std::chrono_literals;

TEST(CaptureEncodeX11Test, ScreenChangesBecomeAccessUnitsUntilCaptureIsReleased) {
    testing::Xvfb::Options options;
    options.width = 640;
    options.height = 480;
    // A 640x480 virtual X server; painter is a second client that draws on its root window so that
    // capture has screen changes to see.
    testing::Xvfb xvfb(options);
    Display* painter = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(painter, nullptr);
    GC gc = XCreateGC(painter, DefaultRootWindow(painter), 0, nullptr);

    auto platform = capture::make_x11_capture_interface(xvfb.display());
    auto [frames, frame_receiver] = rt::make_channel<capture::VideoFrame>(capture::FRAME_QUEUE_CAPACITY);
    auto [encoded_sender, encoded] = rt::make_channel<EncodedFrame>(ENCODED_QUEUE_CAPACITY);
    auto handle = capture::start_capture(*platform, capture::real_sleeper(), std::move(frames), 30, 1920);
    ASSERT_TRUE(handle.ok()) << handle.error().chain();
    ASSERT_TRUE(spawn_encoder_thread(std::move(frame_receiver), std::move(encoded_sender), 4'000'000, 30).ok());

    auto first = encoded.blocking_recv_until(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(first.has_item());
    const auto types = testing::nal_types(first.item->data);
    ASSERT_GE(types.size(), 3u);
    // In H.264, NAL type 7 is a sequence parameter set, 8 a picture parameter set and 5 an IDR
    // slice, so the first unit must open the stream as a keyframe.
    EXPECT_EQ(types[0], 7);
    EXPECT_EQ(types[1], 8);
    EXPECT_EQ(types[2], 5);

    int more = 0;
    for (int i = 0; i < 5; ++i) {
        // Each pass fills a 40x40 square at x = 0, 50, ..., 200, in a colour taken from 0xff0000
        // shifted right by 3·i bits; XSync returns only once the server has processed the drawing.
        XSetForeground(painter, gc, 0xff0000UL >> (i * 3));
        XFillRectangle(painter, DefaultRootWindow(painter), gc, 50 * i, 40, 40, 40);
        XSync(painter, False);
        if (encoded.blocking_recv_until(std::chrono::steady_clock::now() + 2s).has_item()) ++more;
    }
    // At least four of the five changes must produce a unit within their two-second wait.
    EXPECT_GE(more, 4);

    // Clean-up as the streaming loop does it: stop and release capture; the encoder thread then sees
    // its frame queue closed and closes the encoded-frame queue.
    capture::stop_capture(*handle);
    handle = Error("released");
    // Starting from a dummy item status makes the loop run at least once; it drains the remaining
    // units, and the final status must be closed rather than a timeout.
    rt::RecvResult<EncodedFrame> last{rt::RecvStatus::item, std::nullopt};
    while (last.status == rt::RecvStatus::item)
        last = encoded.blocking_recv_until(std::chrono::steady_clock::now() + 2s);
    EXPECT_EQ(last.status, rt::RecvStatus::closed);

    XFreeGC(painter, gc);
    XCloseDisplay(painter);
}

}  // namespace
}  // namespace nimbrolan::encoder
