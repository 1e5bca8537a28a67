// What screen capture needs from the platform: the list of displays (which doubles as the access
// check), and a stream that delivers bi-planar 4:2:0 pictures of a configured size to a handler.
// The X11 implementation lives in capture_x11.cpp; tests use a fake.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/error.h"

namespace nimbrolan::capture {

constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d));
}

// Bi-planar 4:2:0, luma in video range (16..235).
inline constexpr std::uint32_t PIXEL_FORMAT_420V = fourcc('4', '2', '0', 'v');
// Bi-planar 4:2:0, full range.
inline constexpr std::uint32_t PIXEL_FORMAT_420F = fourcc('4', '2', '0', 'f');

// A time of value / timescale seconds.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    friend bool operator==(const MediaTime&, const MediaTime&) = default;
};

// One display, sized in points.
struct CaptureDisplay {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct ShareableContent {
    std::vector<CaptureDisplay> displays;
};

struct StreamConfiguration {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pixel_format = PIXEL_FORMAT_420V;
    bool shows_cursor = true;
    std::uint32_t queue_depth = 0;
    MediaTime minimum_frame_interval;
};

enum class StreamOutputType { Screen, Audio };

struct PixelPlane {
    const std::uint8_t* base = nullptr;
    std::size_t bytes_per_row = 0;
    std::size_t rows = 0;
};

// A view of one delivered picture, valid only while the handler runs.
struct PixelBuffer {
    std::uint32_t pixel_format = 0;
    std::size_t width = 0;
    std::size_t height = 0;
    bool planar = false;
    std::size_t plane_count = 0;
    std::array<PixelPlane, 3> planes{};
};

struct ScreenSample {
    StreamOutputType type = StreamOutputType::Screen;
    const PixelBuffer* image = nullptr;  // null: the sample carries no picture
};

using SampleHandler = std::function<void(const ScreenSample&)>;

// A configured stream. Errors carry the platform's description of the failure.
class CaptureStream {
  public:
    virtual ~CaptureStream() = default;
    // Registers the handler that receives every sample, called one at a time on the stream's own thread.
    virtual Status add_output(StreamOutputType type, SampleHandler handler) = 0;
    // Starts delivering; blocks until the platform confirms the start, for a bounded time.
    virtual Status start() = 0;
    // Stops delivering; blocks until the platform confirms the stop, for a bounded time.
    virtual Status stop() = 0;
    virtual bool running() const = 0;
};

class ScreenCaptureInterface {
  public:
    virtual ~ScreenCaptureInterface() = default;
    // The displays this process may record. Blocks for a bounded time; a wait that runs out is an
    // error whose description contains "did not fire".
    virtual Result<ShareableContent> shareable_content() = 0;
    virtual Result<std::unique_ptr<CaptureStream>> create_stream(
        const CaptureDisplay& display, const StreamConfiguration& configuration) = 0;
};

// Pauses between display queries; tests replace it to run the retry loop without waiting.
class Sleeper {
  public:
    virtual ~Sleeper() = default;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// std::this_thread::sleep_for, which resumes a sleep that a signal cut short.
Sleeper& real_sleeper();

}  // namespace nimbrolan::capture
