/*
 * Unit tests for the platform-neutral capture logic, run against a fake capture interface and a
 * fake sleeper, so no display is needed. They pin the size arithmetic and the frame-interval
 * mapping, and the sorting of failure descriptions into the two fixed messages. They also cover
 * NV12-to-planar conversion and what it rejects, and start_capture's display wait, stream setup,
 * cleanup on failure and handler lifetime. Nv12Picture builds padded bi-planar buffers whose
 * samples are functions of their position, so expect_planes_of can check every output byte without
 * a stored reference. The frame-queue tests use a channel directly to show that a full or closed
 * queue discards frames and that the counters add up.
 */
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/capture/capture.h"
#include "tests/agent/log_capture.h"
#include "tests/support/fake_capture.h"

namespace nimbrolan::capture {
namespace {

using testing::FakeCaptureInterface;
using testing::FakeSleeper;

// capture_size limits the width to max_width and scales the height by the same ratio in 64-bit
// integers, truncating, then rounds both down to even: 2560x1440 gives 1440 x 1920 / 2560 = 1080,
// and 3440x1440 gives 803.7, truncated to 803 and made 802.
TEST(CaptureSizeTest, ScalesWideDisplaysAndRoundsDownToEven) {
    // A width equal to the limit is not scaled, so 1921x1081 with max 1921 only loses its odd
    // pixels. A zero max_width scales both sides to zero, and a 1x1 screen rounds down to 0x0.
    const struct {
        std::uint32_t width, height, max_width;
        CaptureSize expected;
    } cases[] = {
        {2560, 1440, 1920, {1920, 1080}},
        {3440, 1440, 1920, {1920, 802}},
        {5120, 2880, 1920, {1920, 1080}},
        {1511, 983, 1920, {1510, 982}},    // not scaled, only made even
        {1920, 1080, 1920, {1920, 1080}},  // exactly the limit is not scaled
        {1921, 1081, 1920, {1920, 1080}},
        {1921, 1081, 1921, {1920, 1080}},
        {1, 1, 1920, {0, 0}},
        {100, 50, 0, {0, 0}},
        {1000, 999, 501, {500, 500}},  // 999 * 501 / 1000 = 500.499 truncates; 501 becomes 500
        // 64-bit arithmetic: height x max_width overflows 32 bits.
        {std::numeric_limits<std::uint32_t>::max(),
         std::numeric_limits<std::uint32_t>::max(),
         1920,
         {1920, 1920}},
    };
    // The streamed text names the failing case, because one EXPECT covers every row of the table.
    for (const auto& c : cases) {
        EXPECT_EQ(capture_size(c.width, c.height, c.max_width), c.expected)
            << c.width << "x" << c.height << " max " << c.max_width;
    }
}

// The interval is 1 over fps, where 0 and 1 both give 1/1. Any rate that does not fit a signed
// 32-bit timescale falls back to 1/30, so int32_max is the largest rate kept as it is.
TEST(CaptureSizeTest, MinimumFrameIntervalTimescale) {
    // Held as uint32 so that int32_max + 1 can be formed without signed overflow.
    const std::uint32_t int32_max = std::numeric_limits<std::int32_t>::max();
    const struct {
        std::uint32_t fps;
        MediaTime expected;
    } cases[] = {
        {30, {1, 30}},
        {0, {1, 1}},
        {1, {1, 1}},
        {60, {1, 60}},
        {int32_max, {1, std::numeric_limits<std::int32_t>::max()}},
        {int32_max + 1, {1, 30}},
        {std::numeric_limits<std::uint32_t>::max(), {1, 30}},
    };
    for (const auto& c : cases) EXPECT_EQ(minimum_frame_interval(c.fps), c.expected) << c.fps;
}

// The timeout message is chosen only when the description contains "did not fire" exactly, with
// case and single spaces as written. Every other description, the empty one too, gets the
// permission message. Either way the original description follows in parentheses.
TEST(CaptureAccessTest, ClassifiesFailuresByDescription) {
    const std::string permission(CAPTURE_PERMISSION_MESSAGE);
    const std::string timeout(CAPTURE_TIMEOUT_MESSAGE);
    const struct {
        std::string description;
        std::string expected;
    } cases[] = {
        {"the display query completion did not fire within 5 s",
         timeout + " (the display query completion did not fire within 5 s)"},
        {"did not fire", timeout + " (did not fire)"},
        {"cannot open X display \":7\"", permission + " (cannot open X display \":7\")"},
        {"Did Not Fire", permission + " (Did Not Fire)"},  // the match is exact
        {"did not  fire", permission + " (did not  fire)"},
        {"", permission + " ()"},
    };
    for (const auto& c : cases) EXPECT_EQ(access_error(c.description).chain(), c.expected) << c.description;
}

// The user-facing texts are pinned word for word, so any change to their wording must change this
// test too.
TEST(CaptureAccessTest, MessagesAreTheFixedTurkishTexts) {
    EXPECT_EQ(CAPTURE_PERMISSION_MESSAGE,
              "Ekran kaydı izni yok. Sistem Ayarları > Gizlilik ve Güvenlik > Ekran ve Sistem Sesi Kaydı "
              "bölümünden uygulamaya izin verip uygulamayı yeniden başlatın.");
    EXPECT_EQ(CAPTURE_TIMEOUT_MESSAGE,
              "Ekran yakalama yanıt vermedi; macOS bir izin penceresinin yanıtlanmasını bekliyor olabilir. "
              "Pencereyi yanıtlayıp tekrar deneyin.");
}

// The probe reports display 0, the first one listed, as doubles without the rounding to even. A
// refused query makes the check task fail with the permission message and makes the probe return
// nothing.
TEST(CaptureAccessTest, CheckTaskAndProbe) {
    FakeCaptureInterface platform;
    platform.answers = {FakeCaptureInterface::displays({{1511, 983}, {800, 600}})};
    EXPECT_TRUE(capture_access_task(platform).ok());
    EXPECT_EQ(probe_display_size(platform), (DisplaySize{1511.0, 983.0}));

    FakeCaptureInterface refused;
    refused.answers = {Error("cannot open X display \":7\"")};
    const Status status = capture_access_task(refused);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().chain(),
              std::string(CAPTURE_PERMISSION_MESSAGE) + " (cannot open X display \":7\")");
    EXPECT_EQ(probe_display_size(refused), std::nullopt);

    // The probe does not wait for a display to appear.
    FakeCaptureInterface empty;
    // Two answers are queued, but the count of one query shows that the probe does not ask again
    // after an empty list.
    empty.answers = {FakeCaptureInterface::displays({}), FakeCaptureInterface::displays({{10, 10}})};
    EXPECT_EQ(probe_display_size(empty), std::nullopt);
    EXPECT_EQ(empty.queries, 1);
}

// A bi-planar picture with row padding; every padding byte is 0xEE, which no plane value equals.
struct Nv12Picture {
    // Strides include the padding. luma_rows equals the height, and chroma_rows is half the height
    // rounded up.
    std::size_t width, height, luma_stride, chroma_stride, luma_rows, chroma_rows;
    std::vector<std::uint8_t> luma, chroma;
    PixelBuffer buffer;

    // The chroma stride is the interleaved CbCr width rounded up to even, plus padding. For w =
    // 1511 that is (1512 / 2) x 2 = 1512 bytes before padding, and chroma_rows is (983 + 1) / 2 =
    // 492.
    Nv12Picture(std::size_t w, std::size_t h, std::size_t luma_pad, std::size_t chroma_pad,
                std::uint32_t format = PIXEL_FORMAT_420V)
        : width(w),
          height(h),
          luma_stride(w + luma_pad),
          chroma_stride((w + 1) / 2 * 2 + chroma_pad),
          luma_rows(h),
          chroma_rows((h + 1) / 2),
          luma(luma_stride * luma_rows, 0xEE),
          chroma(chroma_stride * chroma_rows, 0xEE) {
        // Only the w visible columns are written, so every padding byte keeps its 0xEE.
        for (std::size_t r = 0; r < luma_rows; ++r)
            for (std::size_t c = 0; c < w; ++c) luma[r * luma_stride + c] = luma_value(r, c);
        for (std::size_t r = 0; r < chroma_rows; ++r)
            for (std::size_t c = 0; c < (w + 1) / 2; ++c) {
                // Cb takes the even byte and Cr the odd byte of each pair, as in NV12.
                chroma[r * chroma_stride + 2 * c] = cb_value(r, c);
                chroma[r * chroma_stride + 2 * c + 1] = cr_value(r, c);
            }
        // The buffer points into the two vectors. A copy of the struct would still point at the
        // original's data, and resizing a vector needs the plane base set again, as
        // LastRowMayEndExactlyAtThePlaneEnd does.
        buffer.pixel_format = format;
        buffer.width = w;
        buffer.height = h;
        buffer.planar = true;
        buffer.plane_count = 2;
        buffer.planes[0] = {luma.data(), luma_stride, luma_rows};
        buffer.planes[1] = {chroma.data(), chroma_stride, chroma_rows};
    }
    // Luma stays below 200 and Cr reaches at most 200, all under 0xEE, so any padding byte that
    // leaks into the output fails the comparison.
    static std::uint8_t luma_value(std::size_t r, std::size_t c) {
        return static_cast<std::uint8_t>((r * 7 + c) % 200);
    }
    static std::uint8_t cb_value(std::size_t r, std::size_t c) {
        return static_cast<std::uint8_t>((r + c * 3) % 200);
    }
    static std::uint8_t cr_value(std::size_t r, std::size_t c) {
        // The +1 keeps Cr from equalling Cb at the origin, where both formulas would otherwise
        // give 0.
        return static_cast<std::uint8_t>((r * 5 + c) % 200 + 1);
    }
};

// Checks that the output is planar 4:2:0 of exactly w x h with (w/2) x (h/2) chroma, and that each
// sample equals the generator's value at the same row and column. That means luma is copied,
// chroma is de-interleaved without shifting, and an odd last row or column is dropped. ASSERT
// returns from this helper at the first wrong sample instead of flooding the output.
void expect_planes_of(const VideoFrame& frame, std::size_t w, std::size_t h) {
    ASSERT_EQ(frame.width, w);
    ASSERT_EQ(frame.height, h);
    ASSERT_EQ(frame.y.size(), w * h);
    ASSERT_EQ(frame.u.size(), (w / 2) * (h / 2));
    ASSERT_EQ(frame.v.size(), (w / 2) * (h / 2));
    for (std::size_t r = 0; r < h; ++r)
        for (std::size_t c = 0; c < w; ++c)
            ASSERT_EQ(frame.y[r * w + c], Nv12Picture::luma_value(r, c)) << "y " << r << "," << c;
    for (std::size_t r = 0; r < h / 2; ++r)
        for (std::size_t c = 0; c < w / 2; ++c) {
            ASSERT_EQ(frame.u[r * (w / 2) + c], Nv12Picture::cb_value(r, c)) << "u " << r << "," << c;
            ASSERT_EQ(frame.v[r * (w / 2) + c], Nv12Picture::cr_value(r, c)) << "v " << r << "," << c;
        }
}

// 1511x983 gives 1510x982 with chroma planes of 755 x 491. Padding in either plane never reaches
// the output, and a 1x1 picture gives an empty 0x0 frame rather than no frame.
TEST(ConvertSampleTest, SplitsPlanesWithoutPaddingOrOddEdges) {
    const struct {
        std::size_t width, height, luma_pad, chroma_pad, out_width, out_height;
        std::uint32_t format;
    } cases[] = {
        {1511, 983, 0, 0, 1510, 982, PIXEL_FORMAT_420V},  // u and v of 755 x 491
        {1511, 983, 41, 17, 1510, 982, PIXEL_FORMAT_420V},
        {64, 32, 64, 0, 64, 32, PIXEL_FORMAT_420V},
        {64, 32, 3, 5, 64, 32, PIXEL_FORMAT_420F},  // full range is copied the same way
        {2, 2, 0, 0, 2, 2, PIXEL_FORMAT_420V},
        {1, 1, 0, 0, 0, 0, PIXEL_FORMAT_420V},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " pad " +
                     std::to_string(c.luma_pad) + "/" + std::to_string(c.chroma_pad));
        Nv12Picture picture(c.width, c.height, c.luma_pad, c.chroma_pad, c.format);
        const auto frame = convert_sample({StreamOutputType::Screen, &picture.buffer});
        ASSERT_TRUE(frame.has_value());
        expect_planes_of(*frame, c.out_width, c.out_height);
    }
}

// Each case spoils one property of a valid 64x32 picture, and any one of them must make
// convert_sample return nothing. A luma row needs 64 bytes and a chroma row also 64 (32 CbCr
// pairs), so 60 and 62 are too narrow. rows -= 1 leaves 31 luma or 15 chroma rows.
TEST(ConvertSampleTest, DropsUnusableSamples) {
    const struct {
        const char* name;
        void (*spoil)(PixelBuffer&, ScreenSample&);
    } cases[] = {
        {"audio output", [](PixelBuffer&, ScreenSample& s) { s.type = StreamOutputType::Audio; }},
        {"no picture", [](PixelBuffer&, ScreenSample& s) { s.image = nullptr; }},
        {"BGRA", [](PixelBuffer& b, ScreenSample&) { b.pixel_format = fourcc('B', 'G', 'R', 'A'); }},
        {"l10r", [](PixelBuffer& b, ScreenSample&) { b.pixel_format = fourcc('l', '1', '0', 'r'); }},
        {"unsupported X visual", [](PixelBuffer& b, ScreenSample&) { b.pixel_format = 0; }},
        {"not planar", [](PixelBuffer& b, ScreenSample&) { b.planar = false; }},
        {"one plane", [](PixelBuffer& b, ScreenSample&) { b.plane_count = 1; }},
        {"null luma", [](PixelBuffer& b, ScreenSample&) { b.planes[0].base = nullptr; }},
        {"null chroma", [](PixelBuffer& b, ScreenSample&) { b.planes[1].base = nullptr; }},
        {"short luma plane", [](PixelBuffer& b, ScreenSample&) { b.planes[0].rows -= 1; }},
        {"short chroma plane", [](PixelBuffer& b, ScreenSample&) { b.planes[1].rows -= 1; }},
        {"luma rows narrower than the picture",
         [](PixelBuffer& b, ScreenSample&) { b.planes[0].bytes_per_row = 60; }},
        {"chroma rows narrower than the picture",
         [](PixelBuffer& b, ScreenSample&) { b.planes[1].bytes_per_row = 62; }},
    };
    for (const auto& c : cases) {
        // A fresh picture for each case, because the spoilers change the buffer in place.
        Nv12Picture picture(64, 32, 0, 0);
        ScreenSample sample{StreamOutputType::Screen, &picture.buffer};
        c.spoil(picture.buffer, sample);
        EXPECT_FALSE(convert_sample(sample).has_value()) << c.name;
    }
}

// The fit check needs (rows - 1) x stride + width bytes, not rows x stride: for luma here that is
// 31 x 80 + 64 = 2544.
TEST(ConvertSampleTest, LastRowMayEndExactlyAtThePlaneEnd) {
    // Only the last row lacks padding: what is read still lies inside the plane.
    Nv12Picture picture(64, 32, 16, 16);
    picture.buffer.planes[0].rows = 31;
    picture.buffer.planes[0].bytes_per_row = 80;
    // Resizing may move the data, so the base is set again on the next line. The vector now ends
    // right after the last row's 64 visible bytes.
    picture.luma.resize(80 * 31 + 64);
    picture.buffer.planes[0].base = picture.luma.data();
    // The copy keeps the picture's chroma plane; only its luma plane is replaced.
    PixelBuffer exact = picture.buffer;
    exact.planes[0].rows = 32;
    exact.planes[0].bytes_per_row = 80;
    std::vector<std::uint8_t> luma(80 * 31 + 64, 1);
    exact.planes[0].base = luma.data();
    // readable = 32 rows x 80 = 2560 >= 31 x 80 + 64: fits.
    EXPECT_TRUE(convert_sample({StreamOutputType::Screen, &exact}).has_value());
    // readable = 31 rows x 80 = 2480 < 31 x 80 + 64: the last row would run past the plane.
    EXPECT_FALSE(convert_sample({StreamOutputType::Screen, &picture.buffer}).has_value());
}

// token is captured by value into every handler that start() makes. token.use_count() is therefore
// 1 exactly when start_capture, or the handle it returned, has destroyed every copy of that
// handler, and handler_released relies on this.
struct StartCaptureTest : ::testing::Test {
    FakeCaptureInterface platform;
    FakeSleeper sleeper;
    std::shared_ptr<int> token = std::make_shared<int>(0);  // stands for what the handler holds

    Result<CaptureHandle> start(std::uint32_t fps = 30, std::uint32_t max_width = 1920) {
        return start_capture(
            platform, sleeper, [held = token](const ScreenSample&) {}, fps, max_width);
    }
    bool handler_released() const { return token.use_count() == 1; }
};

TEST_F(StartCaptureTest, ConfiguresTheStreamForDisplayZero) {
    platform.answers = {FakeCaptureInterface::displays({{2560, 1440}, {640, 480}})};
    // Display 0 is the first listed, 2560x1440, so the stream is configured at 1920x1080 with a
    // 1/60 interval.
    auto handle = start(60, 1920);
    ASSERT_TRUE(handle.ok()) << handle.error().chain();
    const auto& stream = *platform.stream;
    EXPECT_EQ(stream.display.width, 2560u);
    EXPECT_EQ(stream.configuration.width, 1920u);
    EXPECT_EQ(stream.configuration.height, 1080u);
    EXPECT_EQ(stream.configuration.pixel_format, 875704438u);
    EXPECT_TRUE(stream.configuration.shows_cursor);
    EXPECT_EQ(stream.configuration.queue_depth, 5u);
    EXPECT_EQ(stream.configuration.minimum_frame_interval, (MediaTime{1, 60}));
    EXPECT_EQ(stream.start_calls, 1);
    // No pause, because display 0 was there at the first query.
    EXPECT_TRUE(sleeper.pauses.empty());
    EXPECT_FALSE(handler_released());

    // Stopping leaves the handler held; only releasing the handle, here by assigning an error over
    // it, drops it.
    stop_capture(*handle);
    EXPECT_EQ(stream.stop_calls, 1);
    handle = Error("released");
    EXPECT_TRUE(handler_released());  // releasing the handle drops the frame queue's sending side
}

// The wait makes up to 12 queries with an 11 x 250 ms pause between them, about 2.75 s in all. A
// failing query ends the wait at once with its classified error. On any failure no stream exists
// and the handler is already released.
TEST_F(StartCaptureTest, WaitsForDisplayZero) {
    const auto empty = FakeCaptureInterface::displays({});
    const auto one = FakeCaptureInterface::displays({{1511, 983}});
    const struct {
        const char* name;
        std::vector<Result<ShareableContent>> answers;
        int queries;
        std::size_t pauses;
        std::string error;  // empty: starts
    } cases[] = {
        {"never appears", {empty}, 12, 11, "display 0 not found; the screen may be asleep or locked"},
        {"appears at the fifth query", {empty, empty, empty, empty, one}, 5, 4, ""},
        {"appears at the twelfth query",
         {empty, empty, empty, empty, empty, empty, empty, empty, empty, empty, empty, one},
         12,
         11,
         ""},
        {"query fails while waiting",
         {empty, empty, Error("the display query completion did not fire within 5 s"), one},
         3,
         2,
         std::string(CAPTURE_TIMEOUT_MESSAGE) + " (the display query completion did not fire within 5 s)"},
        {"first query fails",
         {Error("cannot open X display \":3\""), one},
         1,
         0,
         std::string(CAPTURE_PERMISSION_MESSAGE) + " (cannot open X display \":3\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCaptureInterface fake;
        fake.answers.assign(c.answers.begin(), c.answers.end());
        FakeSleeper pauses;
        auto held = std::make_shared<int>(0);
        auto handle = start_capture(
            fake, pauses, [held](const ScreenSample&) {}, 30, 1920);
        EXPECT_EQ(fake.queries, c.queries);
        EXPECT_EQ(pauses.pauses,
                  std::vector<std::chrono::nanoseconds>(c.pauses, std::chrono::milliseconds(250)));
        if (c.error.empty()) {
            ASSERT_TRUE(handle.ok()) << handle.error().chain();
            // 1511x983 is under the limit, so it is only made even.
            EXPECT_EQ(fake.stream->configuration.width, 1510u);
            EXPECT_EQ(fake.stream->configuration.height, 982u);
        } else {
            ASSERT_FALSE(handle.ok());
            EXPECT_EQ(handle.error().chain(), c.error);
            EXPECT_EQ(fake.stream, nullptr);
            EXPECT_EQ(held.use_count(), 1);
        }
    }
}

// Each step's error gets the step's name as a prefix. Whichever step fails, the handler is
// released, and a stream created before the failure is destroyed.
TEST_F(StartCaptureTest, StreamFailuresNameTheStepAndReleaseTheHandler) {
    const struct {
        const char* name;
        void (*arrange)(FakeCaptureInterface&);
        std::string error;
    } cases[] = {
        {"create", [](FakeCaptureInterface& p) { p.create_error = Error("empty stream size"); },
         "create stream: empty stream size"},
        {"add output", [](FakeCaptureInterface& p) { p.stream_script.add_output_error = Error("refused"); },
         "add output handler: refused"},
        {"start",
         [](FakeCaptureInterface& p) {
             p.stream_script.start_error = Error("the start completion did not fire within 5 s");
         },
         "start capture: the start completion did not fire within 5 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCaptureInterface fake;
        fake.answers = {FakeCaptureInterface::displays({{800, 600}})};
        c.arrange(fake);
        auto held = std::make_shared<int>(0);
        auto handle = start_capture(
            fake, sleeper, [held](const ScreenSample&) {}, 30, 1920);
        ASSERT_FALSE(handle.ok());
        EXPECT_EQ(handle.error().chain(), c.error);
        EXPECT_EQ(held.use_count(), 1);
        // A failed create leaves no stream to check.
        if (fake.stream) {
            EXPECT_TRUE(fake.stream->destroyed);
        }
    }
}

// A failed stop of a running stream is logged as a warning carrying the error. stop_capture on a
// stream that has ended by itself calls no stop and logs nothing, so stop_calls stays 1.
TEST_F(StartCaptureTest, StopLogsOnlyAFailedStopOfARunningStream) {
    testing::LogCapture log;
    platform.answers = {FakeCaptureInterface::displays({{800, 600}})};
    platform.stream_script.stop_error = Error("the stop completion did not fire within 5 s");
    auto handle = start();
    ASSERT_TRUE(handle.ok());
    stop_capture(*handle);
    EXPECT_EQ(platform.stream->stop_calls, 1);
    const std::string logged = log.take();
    EXPECT_NE(logged.find(" WARN nimbrolan_agent::capture::macos: failed to stop screen capture: the stop "
                          "completion did not fire within 5 s\n"),
              std::string::npos)
        << logged;

    platform.stream->running = false;  // the stream ended by itself
    stop_capture(*handle);
    EXPECT_EQ(platform.stream->stop_calls, 1);
    EXPECT_EQ(log.take(), "");
}

// The assertions need a capacity of two. Frames 64 and 32 are queued, and 16 finds the queue full
// and is discarded without pushing out an older frame. The BGRA picture is rejected before it is
// counted.
TEST(FrameQueueTest, AFullQueueDiscardsTheNewFrame) {
    auto [frames, receiver] = rt::make_channel<VideoFrame>(FRAME_QUEUE_CAPACITY);
    StreamCounters counters;
    for (const std::size_t width : {64, 32, 16}) {
        Nv12Picture picture(width, 8, 0, 0);
        on_screen_sample(frames, {StreamOutputType::Screen, &picture.buffer}, &counters);
    }
    Nv12Picture bgra(64, 8, 0, 0, fourcc('B', 'G', 'R', 'A'));
    on_screen_sample(frames, {StreamOutputType::Screen, &bgra.buffer},
                     &counters);  // dropped before the queue

    auto first = receiver.try_recv();
    ASSERT_TRUE(first.has_item());
    EXPECT_EQ(first.item->width, 64u);
    auto second = receiver.try_recv();
    ASSERT_TRUE(second.has_item());
    EXPECT_EQ(second.item->width, 32u);
    EXPECT_EQ(receiver.try_recv().status, rt::RecvStatus::empty);

    receiver.close();  // the encoder went away: offers are discarded quietly
    Nv12Picture picture(16, 8, 0, 0);
    on_screen_sample(frames, {StreamOutputType::Screen, &picture.buffer}, &counters);
    EXPECT_TRUE(frames.is_closed());

    // Every usable picture counts as grabbed, and as queued or discarded.
    const auto counted = counters.snapshot();
    // Four grabs are the three NV12 pictures and the one offered after close. The two discards are
    // the frame that met a full queue and the one that met a closed queue.
    EXPECT_EQ(counted.grabs, 4u);
    EXPECT_EQ(counted.frames_queued, 2u);
    EXPECT_EQ(counted.frames_discarded, 2u);
}

// With this overload the handle owns the queue's sending side. Calling the fake stream's handler
// directly delivers a sample as the platform would. The receiver sees the channel closed only once
// the handle is released, and at once when start_capture fails.
TEST_F(StartCaptureTest, TheFrameQueueSenderLivesAsLongAsTheHandle) {
    platform.answers = {FakeCaptureInterface::displays({{64, 8}})};
    auto [frames, receiver] = rt::make_channel<VideoFrame>(FRAME_QUEUE_CAPACITY);
    auto handle = start_capture(platform, sleeper, std::move(frames), 30, 1920);
    ASSERT_TRUE(handle.ok()) << handle.error().chain();
    Nv12Picture picture(64, 8, 0, 0);
    platform.stream->handler({StreamOutputType::Screen, &picture.buffer});
    auto delivered = receiver.try_recv();
    ASSERT_TRUE(delivered.has_item());
    EXPECT_EQ(delivered.item->width, 64u);

    stop_capture(*handle);
    EXPECT_EQ(receiver.try_recv().status, rt::RecvStatus::empty);  // stopped, not yet released
    handle = Error("released");
    EXPECT_EQ(receiver.try_recv().status, rt::RecvStatus::closed);

    FakeCaptureInterface refused;
    refused.answers = {Error("cannot open X display \":3\"")};
    auto [more, more_receiver] = rt::make_channel<VideoFrame>(FRAME_QUEUE_CAPACITY);
    ASSERT_FALSE(start_capture(refused, sleeper, std::move(more), 30, 1920).ok());
    EXPECT_EQ(more_receiver.try_recv().status, rt::RecvStatus::closed);
}

}  // namespace
}  // namespace nimbrolan::capture
