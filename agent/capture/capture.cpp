/*
 * Platform-independent capture logic built on ScreenCaptureInterface. Each entry point first
 * queries the shareable displays through check_capture_access, which turns a failed query into the
 * permission or timeout message. start_capture repeats that query until display 0 appears, then
 * sizes and configures a stream, registers the sample handler and starts it; the returned handle
 * owns the stream. On the stream's thread, convert_sample turns each sample into an I420
 * VideoFrame. on_screen_sample then offers that frame to the frame queue without blocking and
 * counts the outcome in the optional StreamCounters.
 */
#include "agent/capture/capture.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include <libyuv/planar_functions.h>

#include "common/log.h"

namespace nimbrolan::capture {
namespace {

class ThreadSleeper final : public Sleeper {
  public:
    void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

std::uint32_t round_down_to_even(std::uint32_t n) {
    // Clears bit 0, so 1921 becomes 1920 and 1 becomes 0; I420 needs even sides because chroma
    // halves each one.
    return n & ~std::uint32_t{1};
}

// Whether `length` bytes from `start` lie inside a plane of `readable` bytes.
bool row_fits(std::size_t start, std::size_t length, std::size_t readable) {
    // Checks start first and then subtracts, so start + length is never computed and cannot
    // overflow.
    return start <= readable && length <= readable - start;
}

}  // namespace

Sleeper& real_sleeper() {
    // A function-local static: one sleeper for the whole process, built on the first call.
    static ThreadSleeper sleeper;
    return sleeper;
}

CaptureSize capture_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width) {
    CaptureSize size{width, height};
    if (width > max_width) {
        size.width = max_width;
        // Widened to 64 bits so height * max_width cannot overflow; width > max_width guarantees a
        // nonzero divisor. For example, 2560x1440 with max_width 1920 gives 1440*1920/2560 = 1080.
        size.height = static_cast<std::uint32_t>(std::uint64_t{height} * max_width / width);
    }
    // Rounding comes after scaling, so an unscaled 1921x1081 display yields 1920x1080.
    return {round_down_to_even(size.width), round_down_to_even(size.height)};
}

MediaTime minimum_frame_interval(std::uint32_t fps) {
    const std::uint32_t rate = std::max<std::uint32_t>(fps, 1);
    // fps 0 becomes one picture per second; a rate too large to be a signed timescale falls back
    // to 30 per second.
    if (rate > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return {1, 30};
    return {1, static_cast<std::int32_t>(rate)};
}

Error access_error(std::string_view description) {
    // Only the platform's timeout wording selects the timeout message; every other failure is
    // reported as missing permission.
    const std::string_view message = description.find("did not fire") != std::string_view::npos
                                         ? CAPTURE_TIMEOUT_MESSAGE
                                         : CAPTURE_PERMISSION_MESSAGE;
    return Error(std::string(message) + " (" + std::string(description) + ")");
}

std::optional<VideoFrame> convert_sample(const ScreenSample& sample) {
    // Audio samples and samples without a picture are dropped silently.
    if (sample.type != StreamOutputType::Screen || sample.image == nullptr) return std::nullopt;
    const PixelBuffer& buffer = *sample.image;
    if (buffer.pixel_format != PIXEL_FORMAT_420V && buffer.pixel_format != PIXEL_FORMAT_420F)
        return std::nullopt;
    if (!buffer.planar || buffer.plane_count < 2) return std::nullopt;
    const PixelPlane& luma = buffer.planes[0];
    const PixelPlane& chroma = buffer.planes[1];
    if (luma.base == nullptr || chroma.base == nullptr) return std::nullopt;
    // The readable size of each plane is rows times stride; each row's end is compared against it
    // below.
    const std::size_t luma_readable = luma.rows * luma.bytes_per_row;
    const std::size_t chroma_readable = chroma.rows * chroma.bytes_per_row;

    // An odd last column or row is left out.
    const std::size_t width = buffer.width & ~std::size_t{1};
    const std::size_t height = buffer.height & ~std::size_t{1};
    // Taken from the unrounded height, so 1081 rows give height 1080 and 540 chroma rows.
    const std::size_t chroma_rows = buffer.height / 2;

    // Check every row before copying any, so an unusable sample costs no allocation.
    if (height > 0 && !row_fits((height - 1) * luma.bytes_per_row, width, luma_readable)) return std::nullopt;
    // An interleaved chroma row holds width/2 Cb/Cr pairs, which is width bytes, the same length
    // as a luma row.
    if (chroma_rows > 0 && !row_fits((chroma_rows - 1) * chroma.bytes_per_row, width, chroma_readable)) {
        return std::nullopt;
    }

    VideoFrame frame;
    frame.width = width;
    frame.height = height;
    frame.y.resize(width * height);
    frame.u.resize((width / 2) * chroma_rows);
    frame.v.resize((width / 2) * chroma_rows);
    for (std::size_t r = 0; r < height; ++r) {
        // Copied row by row because the source stride may exceed width, while the destination is
        // tightly packed.
        std::memcpy(frame.y.data() + r * width, luma.base + r * luma.bytes_per_row, width);
    }
    // Chroma rows hold interleaved Cb/Cr pairs.
    if (width > 0 && chroma_rows > 0) {
        // half is both the number of pairs per row and the stride of each output plane.
        const int half = static_cast<int>(width / 2);
        libyuv::SplitUVPlane(chroma.base, static_cast<int>(chroma.bytes_per_row), frame.u.data(), half,
                             frame.v.data(), half, half, static_cast<int>(chroma_rows));
    }
    return frame;
}

Result<ShareableContent> check_capture_access(ScreenCaptureInterface& platform) {
    auto content = platform.shareable_content();
    // Only the failure path is rewritten; the chain text is searched for the timeout wording.
    if (!content) return access_error(content.error().chain());
    return content;
}

Status capture_access_task(ScreenCaptureInterface& platform) {
    auto content = check_capture_access(platform);
    // The display list is discarded; only whether the query succeeded matters.
    if (!content) return std::move(content).error();
    return {};
}

std::optional<DisplaySize> probe_display_size(ScreenCaptureInterface& platform) {
    auto content = check_capture_access(platform);
    // Both a failed query and too few displays give nullopt, with no detail.
    if (!content || content->displays.size() <= CAPTURED_DISPLAY_INDEX) return std::nullopt;
    const CaptureDisplay& display = content->displays[CAPTURED_DISPLAY_INDEX];
    return DisplaySize{static_cast<double>(display.width), static_cast<double>(display.height)};
}

Result<CaptureHandle> start_capture(ScreenCaptureInterface& platform, Sleeper& sleeper,
                                    SampleHandler on_sample, std::uint32_t fps, std::uint32_t max_width) {
    auto content = check_capture_access(platform);
    if (!content) return std::move(content).error();
    std::vector<CaptureDisplay> displays = std::move(content->displays);
    // The first query counts as number 1, so at most DISPLAY_RETRY_LIMIT queries run, with one
    // pause before each retry. Any failed query ends the wait with its error.
    for (int queries = 1; displays.size() <= CAPTURED_DISPLAY_INDEX && queries < DISPLAY_RETRY_LIMIT;
         ++queries) {
        sleeper.sleep_for(DISPLAY_RETRY_PAUSE);
        auto again = check_capture_access(platform);
        if (!again) return std::move(again).error();
        displays = std::move(again->displays);
    }
    if (displays.size() <= CAPTURED_DISPLAY_INDEX) {
        return Error("display " + std::to_string(CAPTURED_DISPLAY_INDEX) +
                     " not found; the screen may be asleep or locked");
    }
    const CaptureDisplay display = displays[CAPTURED_DISPLAY_INDEX];
    const CaptureSize size = capture_size(display.width, display.height, max_width);

    StreamConfiguration configuration;
    configuration.width = size.width;
    configuration.height = size.height;
    configuration.pixel_format = CAPTURE_PIXEL_FORMAT;
    configuration.shows_cursor = true;
    configuration.queue_depth = CAPTURE_QUEUE_DEPTH;
    configuration.minimum_frame_interval = minimum_frame_interval(fps);

    auto stream = platform.create_stream(display, configuration);
    if (!stream) return std::move(stream).error().context("create stream");
    // Registration must come before start(); each failure is wrapped with the name of the step
    // that failed.
    if (auto added = (*stream)->add_output(StreamOutputType::Screen, std::move(on_sample)); !added) {
        return std::move(added).error().context("add output handler");
    }
    if (auto started = (*stream)->start(); !started)
        return std::move(started).error().context("start capture");
    // From here the handle owns the stream, and with it the registered handler.
    return CaptureHandle(std::move(*stream));
}

void stop_capture(CaptureHandle& handle) {
    CaptureStream& stream = handle.stream();
    // Skips the stop when the stream reports it is not running.
    if (!stream.running()) return;
    if (auto stopped = stream.stop(); !stopped) {
        // A failed stop is only logged; the caller gets no status.
        LOG_WARN(LOG_TARGET, "failed to stop screen capture: " + stopped.error().chain());
    }
}

void on_screen_sample(rt::Sender<VideoFrame>& frames, const ScreenSample& sample, StreamCounters* counters) {
    auto frame = convert_sample(sample);
    // Unusable samples return before counting, so grabs counts converted pictures only.
    if (!frame) return;
    if (counters != nullptr) {
        StreamCounters::add(counters->grabs);
        stamp_once(counters->first_grab_us);
    }
    // Full or closed: the frame is discarded.
    const bool queued = frames.try_send(std::move(*frame)) == rt::SendStatus::sent;
    if (counters != nullptr)
        StreamCounters::add(queued ? counters->frames_queued : counters->frames_discarded);
}

Result<CaptureHandle> start_capture(ScreenCaptureInterface& platform, Sleeper& sleeper,
                                    rt::Sender<VideoFrame> frames, std::uint32_t fps, std::uint32_t max_width,
                                    std::shared_ptr<StreamCounters> counters) {
    // The lambda owns the sender and the counters; it is mutable because on_screen_sample takes
    // the sender by non-const reference.
    SampleHandler handler = [frames = std::move(frames),
                             counters = std::move(counters)](const ScreenSample& sample) mutable {
        on_screen_sample(frames, sample, counters.get());
    };
    return start_capture(platform, sleeper, std::move(handler), fps, max_width);
}

}  // namespace nimbrolan::capture
