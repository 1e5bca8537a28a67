// One OpenH264 encoder set up for real-time screen content, re-configured when the picture size
// changes, and the bookkeeping of its speed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/capture/capture.h"
#include "common/error.h"

class ISVCEncoder;

namespace nimbrolan::encoder {

inline constexpr std::string_view LOG_TARGET = "nimbrolan_agent::session";
inline constexpr std::string_view RESOLUTION_LIMIT_MESSAGE =
    "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical";

// The smaller side at most 2160 and the larger at most 3840.
Status check_resolution(std::size_t width, std::size_t height);

// Frames between IDR pictures: twice the frame rate.
std::uint32_t keyframe_period(std::uint32_t fps);

// Owns one ISVCEncoder for the life of the encoder thread.
class H264Encoder {
  public:
    static Result<std::unique_ptr<H264Encoder>> create(std::uint32_t bitrate_bps, std::uint32_t fps);
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // Encodes one picture into one access unit: every NAL unit (with its Annex B start code) of every
    // layer, in output order. Empty when rate control skipped the picture. The first picture, and
    // the first of each new size, configure the encoder and come out as IDR pictures.
    Result<std::vector<std::uint8_t>> encode(const capture::VideoFrame& frame);
    // Configures the encoder for pictures of this size ahead of the first one (configuring takes about
    // 0.1 s at 1920x1080, most of it memory). Pictures of another size configure it again.
    Status prepare(std::size_t width, std::size_t height);

  private:
    H264Encoder(ISVCEncoder* encoder, std::uint32_t bitrate_bps, std::uint32_t fps)
        : encoder_(encoder), bitrate_bps_(bitrate_bps), fps_(fps) {}
    Status configure(std::size_t width, std::size_t height);

    ISVCEncoder* encoder_;
    std::uint32_t bitrate_bps_;
    std::uint32_t fps_;
    std::optional<std::pair<std::size_t, std::size_t>> configured_;
};

// Encode times over a window of about five seconds.
class EncoderStats {
  public:
    static constexpr std::chrono::seconds STATS_INTERVAL{5};

    struct Report {
        std::uint32_t frames = 0;
        std::string avg_ms;    // one digit after the point
        std::string worst_ms;  // one digit after the point
    };

    explicit EncoderStats(std::chrono::steady_clock::time_point start) : start_(start) {}

    // Counts one attempt that took `elapsed`; at `now`, once 5 whole seconds have passed since the
    // window started, gives the window's report and starts a new window.
    std::optional<Report> record(std::chrono::nanoseconds elapsed, std::chrono::steady_clock::time_point now);

  private:
    std::chrono::steady_clock::time_point start_;
    std::uint32_t frames_ = 0;
    std::chrono::nanoseconds sum_{0};
    std::chrono::nanoseconds longest_{0};
};

// Writes the "encoder stats" line of one window.
void log_encoder_stats(const EncoderStats::Report& report);

}  // namespace nimbrolan::encoder
