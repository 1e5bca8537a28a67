// Encodes a known test picture to H.264 access units (GStreamer's OpenH264 encoder): four quadrants,
// red, green, blue and white, so a viewer can check what it decoded by reading four pixels.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace nimbrolan::testing {

struct Rgb {
    int r, g, b;
};

// Top left, top right, bottom left, bottom right.
inline constexpr std::array<Rgb, 4> kPatternColours = {Rgb{230, 30, 30}, Rgb{30, 200, 30}, Rgb{30, 30, 230},
                                                       Rgb{235, 235, 235}};

class H264PatternEncoder {
  public:
    // Throws std::runtime_error when the encoder pipeline cannot start. With `animate`, the top 64 rows
    // get fresh noise every frame (away from the pixels the quadrant check reads, for pictures at
    // least 256 rows high), so every access unit carries as much data as a busy screen's.
    H264PatternEncoder(int width, int height, int fps, bool animate = false);
    ~H264PatternEncoder();
    H264PatternEncoder(const H264PatternEncoder&) = delete;
    H264PatternEncoder& operator=(const H264PatternEncoder&) = delete;

    // The next access unit (Annex B); a key frame every `fps` frames.
    std::vector<std::uint8_t> next();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrolan::testing
