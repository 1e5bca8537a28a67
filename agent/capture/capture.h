// Screen capture: the access check, the display-size probe, starting and stopping the stream, and
// the conversion of every delivered picture into an I420 VideoFrame for the encoder thread.
// Nothing here includes platform headers; capture_x11.h provides the X11 implementation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/capture/capture_interface.h"
#include "agent/capture/stream_counters.h"
#include "common/error.h"
#include "common/runtime/channel.h"

namespace nimbrolan::capture {

inline constexpr std::string_view LOG_TARGET = "nimbrolan_agent::capture::macos";

// One picture in I420 order: `y` is width x height bytes, `u` (Cb) and `v` (Cr) are
// (width / 2) x (height / 2) bytes each, all tightly packed. Width and height are even.
struct VideoFrame {
    std::vector<std::uint8_t> y;
    std::vector<std::uint8_t> u;
    std::vector<std::uint8_t> v;
    std::size_t width = 0;
    std::size_t height = 0;
};

inline constexpr std::size_t FRAME_QUEUE_CAPACITY = 2;
inline constexpr std::uint32_t CAPTURE_PIXEL_FORMAT = PIXEL_FORMAT_420V;
inline constexpr std::uint32_t CAPTURE_QUEUE_DEPTH = 5;
inline constexpr int DISPLAY_RETRY_LIMIT = 12;
inline constexpr std::chrono::milliseconds DISPLAY_RETRY_PAUSE{250};
inline constexpr std::size_t CAPTURED_DISPLAY_INDEX = 0;

inline constexpr std::string_view CAPTURE_PERMISSION_MESSAGE =
    "Ekran kaydı izni yok. Sistem Ayarları > Gizlilik ve Güvenlik > Ekran ve Sistem Sesi Kaydı bölümünden "
    "uygulamaya izin verip uygulamayı yeniden başlatın.";
inline constexpr std::string_view CAPTURE_TIMEOUT_MESSAGE =
    "Ekran yakalama yanıt vermedi; macOS bir izin penceresinin yanıtlanmasını bekliyor olabilir. Pencereyi "
    "yanıtlayıp tekrar deneyin.";

// The captured display's size in points; the input thread scales pointer positions by it.
struct DisplaySize {
    double width = 0;
    double height = 0;
    friend bool operator==(const DisplaySize&, const DisplaySize&) = default;
};

struct CaptureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const CaptureSize&, const CaptureSize&) = default;
};

// The stream size for a display of width x height points: scaled down to `max_width` when wider,
// then both sides rounded down to even.
CaptureSize capture_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width);

// The shortest time between two delivered pictures: 1 / max(fps, 1) second, with the timescale 30
// when max(fps, 1) does not fit a signed 32-bit number.
MediaTime minimum_frame_interval(std::uint32_t fps);

// The error for a failed display query: the timeout message when the description says the
// completion "did not fire", the permission message otherwise, followed by the description.
Error access_error(std::string_view description);

// Splits one delivered picture into an I420 frame; nullopt when the sample is unusable
// (no picture, another pixel format, not bi-planar, or rows reaching past a plane).
std::optional<VideoFrame> convert_sample(const ScreenSample& sample);

// The running capture: the stream and its output registration. Releasing the handle releases both,
// and with them whatever the output handler holds (the frame queue's sending side).
class CaptureHandle {
  public:
    explicit CaptureHandle(std::unique_ptr<CaptureStream> stream) : stream_(std::move(stream)) {}
    CaptureStream& stream() { return *stream_; }

  private:
    std::unique_ptr<CaptureStream> stream_;
};

// The operations below block; callers run them on the blocking pool (stop_capture excepted).
Result<ShareableContent> check_capture_access(ScreenCaptureInterface& platform);
Status capture_access_task(ScreenCaptureInterface& platform);
std::optional<DisplaySize> probe_display_size(ScreenCaptureInterface& platform);
// Waits for display 0 (12 queries, 250 ms apart), then creates, registers `on_sample` on and starts
// a stream of the capture size. `on_sample` is released when the start fails.
Result<CaptureHandle> start_capture(ScreenCaptureInterface& platform, Sleeper& sleeper,
                                    SampleHandler on_sample, std::uint32_t fps, std::uint32_t max_width);
// Stops the stream if it runs; a failure is logged, nothing else.
void stop_capture(CaptureHandle& handle);

// The stream's output handler: converts the sample and offers the frame to the frame queue without
// waiting; when the queue is full or its receiver is gone the new frame is discarded silently.
// `counters`, when given, counts every converted picture and whether the queue took it.
void on_screen_sample(rt::Sender<VideoFrame>& frames, const ScreenSample& sample,
                      StreamCounters* counters = nullptr);
// start_capture with on_screen_sample bound to `frames` as the output handler. The sending side is
// dropped when the start fails, and released with the handle otherwise.
Result<CaptureHandle> start_capture(ScreenCaptureInterface& platform, Sleeper& sleeper,
                                    rt::Sender<VideoFrame> frames, std::uint32_t fps, std::uint32_t max_width,
                                    std::shared_ptr<StreamCounters> counters = nullptr);

// The same operations on the platform's own screen source (defined in nimbrolan_capture: the X11
// display named by DISPLAY).
ScreenCaptureInterface& system_capture_interface();
Result<ShareableContent> check_capture_access();
Status capture_access_task();
std::optional<DisplaySize> probe_display_size();
Result<CaptureHandle> start_capture(rt::Sender<VideoFrame> frames, std::uint32_t fps, std::uint32_t max_width,
                                    std::shared_ptr<StreamCounters> counters = nullptr);

}  // namespace nimbrolan::capture
