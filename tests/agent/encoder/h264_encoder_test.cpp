/*
 * Checks the H.264 encoder's limits and behaviour: the resolution check and keyframe period as
 * plain functions, the five-second statistics window and its log line, and a real encoder fed
 * synthetic pictures from the test-support header. The encoder tests split each returned access
 * unit into NAL unit types to see where parameter sets and IDR pictures fall, and count an empty
 * unit as a skipped picture. make_encoder builds a fresh encoder for each test, so no picture
 * history carries from one test into another.
 */
#include "agent/encoder/h264_encoder.h"

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/agent/encoder/h264_test_support.h"
#include "tests/agent/log_capture.h"

namespace nimbrolan::encoder {
namespace {

using namespace std::chrono_literals;
using testing::has_idr;
using testing::nal_types;
using testing::noise_frame;
using testing::smooth_frame;

// Each orientation has its own bounds: landscape up to 3840x2160, portrait up to 2160x3840.
// 2200x2200 is refused although its area is below 3840x2160, so the check goes by dimension in
// each orientation, not by pixel count.
TEST(EncoderLimitsTest, ResolutionLimits) {
    const struct {
        std::size_t width, height;
        bool accepted;
    } cases[] = {
        {3840, 2160, true},  {2160, 3840, true},  {1920, 1080, true},  {2160, 2160, true},
        {3840, 2, true},     {3842, 2160, false}, {2160, 3842, false}, {2200, 2200, false},
        {3840, 2162, false}, {4000, 100, false},
    };
    for (const auto& c : cases) {
        const Status status = check_resolution(c.width, c.height);
        EXPECT_EQ(status.ok(), c.accepted) << c.width << "x" << c.height;
        if (!status.ok()) {
            EXPECT_EQ(status.error().chain(),
                      "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
        }
    }
    // The period is expected to be twice the frame rate: 30 fps gives 60 and 1 fps gives 2. The
    // sixty-frame IDR test below relies on this.
    EXPECT_EQ(keyframe_period(30), 60u);
    EXPECT_EQ(keyframe_period(1), 2u);
}

// Reports come from record, not from a timer. The first call at or after start + 5 s returns the
// window's frame count, mean and worst time as one-decimal strings. Here 2, 4 and 3 ms give a mean
// of 3.0 and a worst of 4.0.
TEST(EncoderStatsTest, ReportsAtTheFirstFrameAfterFiveWholeSeconds) {
    const auto start = std::chrono::steady_clock::time_point{} + 100s;
    EncoderStats stats(start);
    EXPECT_FALSE(stats.record(2ms, start + 10ms).has_value());
    EXPECT_FALSE(stats.record(4ms, start + 4999ms).has_value());
    auto report = stats.record(3ms, start + 5s);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->frames, 3u);
    EXPECT_EQ(report->avg_ms, "3.0");
    EXPECT_EQ(report->worst_ms, "4.0");

    // A new window starts at the report.
    EXPECT_FALSE(stats.record(1ms, start + 9999ms).has_value());
    // 7260 microseconds checks rounding: 7.26 ms prints as 7.3 for the worst time.
    report = stats.record(std::chrono::microseconds(7260), start + 10s);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->frames, 2u);
    EXPECT_EQ(report->avg_ms, "4.1");  // (1 + 7.26) / 2 = 4.13
    EXPECT_EQ(report->worst_ms, "7.3");
}

TEST(EncoderStatsTest, OneHundredFiftyFramesOfThreeMilliseconds) {
    const auto start = std::chrono::steady_clock::time_point{};
    EncoderStats stats(start);
    std::optional<EncoderStats::Report> report;
    // Frames 1 to 149 are stamped at 10 ms steps, reaching only 1.49 s. Frame 150 alone is stamped
    // at exactly 5 s, so the one report counts all 150 frames.
    for (int i = 1; i <= 150; ++i) report = stats.record(3ms, start + (i == 150 ? 5s : i * 10ms));
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->frames, 150u);
    EXPECT_EQ(report->avg_ms, "3.0");
}

TEST(EncoderStatsTest, LogLine) {
    testing::LogCapture log;
    // The report is given as (frames, avg, worst). The expected line quotes the two time strings
    // but not the count.
    log_encoder_stats({150, "3.0", "12.5"});
    const std::string line = log.take();
    EXPECT_NE(
        line.find(
            "  INFO nimbrolan_agent::session: encoder stats frames=150 avg_ms=\"3.0\" worst_ms=\"12.5\"\n"),
        std::string::npos)
        << line;
}

// EXPECT is used rather than ASSERT because gtest's ASSERT macros cannot be used in a function
// that returns a value.
std::unique_ptr<H264Encoder> make_encoder(std::uint32_t bitrate = 4'000'000, std::uint32_t fps = 30) {
    auto encoder = H264Encoder::create(bitrate, fps);
    EXPECT_TRUE(encoder.ok());
    return std::move(*encoder);
}

TEST(H264EncoderTest, FirstAccessUnitIsSpsPpsIdr) {
    auto encoder = make_encoder();
    auto first = encoder->encode(smooth_frame(320, 240, 0));
    ASSERT_TRUE(first.ok()) << first.error().chain();
    const auto types = nal_types(*first);
    // The unit needs at least three NAL units: SPS (7), PPS (8) and an IDR slice (5), in that
    // order. More may follow.
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], 7);
    EXPECT_EQ(types[1], 8);
    EXPECT_EQ(types[2], 5);
    // The access unit starts with a start code: the bytes go out exactly as OpenH264 wrote them.
    EXPECT_TRUE((*first)[0] == 0 && (*first)[1] == 0 &&
                ((*first)[2] == 1 || ((*first)[2] == 0 && (*first)[3] == 1)));

    auto second = encoder->encode(smooth_frame(320, 240, 1));
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(has_idr(*second));
}

// Eight frames per size. IDRs are expected at 0 and at the first frame of each group whose size
// differs from the group before, which gives 8 and 24.
TEST(H264EncoderTest, SizeChangeGivesOneIdrPicture) {
    auto encoder = make_encoder();
    std::vector<int> idr_at;
    const std::size_t sizes[][2] = {{320, 240}, {640, 360}, {640, 360}, {320, 240}};
    int index = 0;
    for (const auto& size : sizes) {
        for (int i = 0; i < 8; ++i, ++index) {
            auto unit = encoder->encode(smooth_frame(size[0], size[1], index));
            ASSERT_TRUE(unit.ok()) << unit.error().chain();
            if (has_idr(*unit)) idr_at.push_back(index);
        }
    }
    // The third group has the second group's size: no IDR picture there.
    EXPECT_EQ(idr_at, (std::vector<int>{0, 8, 24}));
}

TEST(H264EncoderTest, SmoothContentGetsAnIdrPictureEverySixtyFrames) {
    auto encoder = make_encoder(4'000'000, 30);
    std::vector<int> idr_at;
    for (int i = 0; i < 125; ++i) {
        auto unit = encoder->encode(smooth_frame(320, 240, i));
        ASSERT_TRUE(unit.ok()) << unit.error().chain();
        // An empty unit here would mean a skipped picture. Smooth content at 4 Mbit/s must never
        // be skipped.
        ASSERT_FALSE(unit->empty()) << i;
        if (has_idr(*unit)) idr_at.push_back(i);
    }
    EXPECT_EQ(idr_at, (std::vector<int>{0, 60, 120}));
}

TEST(H264EncoderTest, RateControlSkipsNoisyPictures) {
    // 300 kbit/s is far too little for 640x480 random noise, which cannot be compressed, so rate
    // control must drop at least one of the 30 pictures. Seed 7 makes the noise the same on every
    // run.
    auto encoder = make_encoder(300'000, 30);
    std::mt19937 rng(7);
    int skipped = 0;
    for (int i = 0; i < 30; ++i) {
        auto unit = encoder->encode(noise_frame(640, 480, rng));
        ASSERT_TRUE(unit.ok()) << unit.error().chain();
        if (unit->empty()) ++skipped;
    }
    EXPECT_GT(skipped, 0);
}

TEST(H264EncoderTest, PicturesBeyondTheLimitFail) {
    auto encoder = make_encoder();
    auto unit = encoder->encode(smooth_frame(3842, 2160, 0));
    ASSERT_FALSE(unit.ok());
    EXPECT_EQ(unit.error().chain(), "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");

    // Each boundary size gets a fresh encoder, so its first picture must be an IDR.
    for (const auto& size : {std::pair<std::size_t, std::size_t>{3840, 2160}, {2160, 3840}}) {
        auto accepted = make_encoder()->encode(smooth_frame(size.first, size.second, 0));
        ASSERT_TRUE(accepted.ok()) << accepted.error().chain();
        EXPECT_TRUE(has_idr(*accepted));
    }
}

}  // namespace
}  // namespace nimbrolan::encoder
