// Pictures and Annex B parsing for the encoder tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "agent/capture/capture.h"

namespace nimbrolan::testing {

// NAL unit types of an Annex B access unit, in order.
inline std::vector<int> nal_types(const std::vector<std::uint8_t>& access_unit) {
    std::vector<int> types;
    const std::size_t n = access_unit.size();
    // The loop looks for the three-byte start code 00 00 01, which also matches the tail of a
    // four-byte code. The loop stops three bytes before the end so that i + 3 stays in range.
    for (std::size_t i = 0; i + 3 < n; ++i) {
        if (access_unit[i] == 0 && access_unit[i + 1] == 0 && access_unit[i + 2] == 1) {
            // The NAL unit type is the low five bits of the header byte after the start code.
            // Skipping past the code keeps a header byte from being read as the start of the next
            // match.
            types.push_back(access_unit[i + 3] & 0x1f);
            i += 3;
        }
    }
    return types;
}

inline bool has_idr(const std::vector<std::uint8_t>& access_unit) {
    for (int type : nal_types(access_unit))
        if (type == 5) return true;
    return false;
}

// A soft diagonal gradient that drifts by `step` pixels per frame, like scrolling desktop content.
inline capture::VideoFrame smooth_frame(std::size_t width, std::size_t height, int step) {
    capture::VideoFrame frame;
    frame.width = width;
    frame.height = height;
    frame.y.resize(width * height);
    // Chroma is 4:2:0: each plane is half width by half height, rounded down, so for odd sizes the
    // last row and column have no chroma.
    frame.u.assign((width / 2) * (height / 2), 128);
    frame.v.assign((width / 2) * (height / 2), 128);
    for (std::size_t r = 0; r < height; ++r)
        for (std::size_t c = 0; c < width; ++c)
            frame.y[r * width + c] =
                static_cast<std::uint8_t>(16 + ((r + c + static_cast<std::size_t>(step)) / 4) % 200);
    // Only U gets a pattern, which changes every 97 samples. V stays flat at 128.
    for (std::size_t i = 0; i < frame.u.size(); ++i)
        frame.u[i] = static_cast<std::uint8_t>(100 + (i / 97) % 50);
    return frame;
}

inline capture::VideoFrame noise_frame(std::size_t width, std::size_t height, std::mt19937& rng) {
    capture::VideoFrame frame;
    frame.width = width;
    frame.height = height;
    std::uniform_int_distribution<int> byte(0, 255);
    frame.y.resize(width * height);
    frame.u.resize((width / 2) * (height / 2));
    frame.v.resize(frame.u.size());
    // Every byte of all three planes is drawn uniformly at random, so the picture has no structure
    // the encoder can use.
    for (auto* plane : {&frame.y, &frame.u, &frame.v})
        for (auto& b : *plane) b = static_cast<std::uint8_t>(byte(rng));
    return frame;
}

}  // namespace nimbrolan::testing
