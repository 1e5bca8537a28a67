#include "agent/encoder/encoder_thread.h"

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/agent/encoder/h264_test_support.h"
#include "tests/agent/log_capture.h"

namespace nimbrolan::encoder {
namespace {

using namespace std::chrono_literals;
using capture::VideoFrame;
using testing::has_idr;
using testing::nal_types;

// A running encoder thread with the test holding the other end of both queues.
struct RunningEncoder {
    rt::Sender<VideoFrame> frames;
    rt::Receiver<EncodedFrame> encoded;
    std::shared_ptr<capture::StreamCounters> counters = std::make_shared<capture::StreamCounters>();

    explicit RunningEncoder(std::uint32_t bitrate = 4'000'000, std::uint32_t fps = 30,
                            std::shared_ptr<const StartGate> gate = nullptr,
                            std::optional<capture::CaptureSize> expected = std::nullopt) {
        auto [frame_tx, frame_rx] = rt::make_channel<VideoFrame>(capture::FRAME_QUEUE_CAPACITY);
        auto [encoded_tx, encoded_rx] = rt::make_channel<EncodedFrame>(ENCODED_QUEUE_CAPACITY);
        frames = std::move(frame_tx);
        encoded = std::move(encoded_rx);
        EXPECT_TRUE(spawn_encoder_thread(std::move(frame_rx), std::move(encoded_tx), bitrate, fps, counters,
                                         std::move(gate), expected)
                        .ok());
    }

    // Sends every picture from a feeding thread (the queues are short), closes the frame queue
    // and collects everything the encoder sends until it closes its queue.
    std::vector<EncodedFrame> encode_all(std::vector<VideoFrame> pictures) {
        std::thread feeder([this, pictures = std::move(pictures)]() mutable {
            for (auto& picture : pictures) {
                if (frames.blocking_send(std::move(picture)) != rt::SendStatus::sent) break;
            }
            frames.reset();
        });
        auto units = drain();
        feeder.join();
        return units;
    }

    // Everything the thread sends until it closes the queue.
    std::vector<EncodedFrame> drain() {
        std::vector<EncodedFrame> out;
        while (true) {
            auto next = encoded.blocking_recv_until(std::chrono::steady_clock::now() + 10s);
            if (!next.has_item()) {
                EXPECT_EQ(next.status, rt::RecvStatus::closed);
                return out;
            }
            out.push_back(std::move(*next.item));
        }
    }

    // Whether the thread let go of the frame queue within `wait`.
    bool ended_within(std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!frames.is_closed() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return frames.is_closed();
    }
};

TEST(EncoderThreadTest, EncodesEveryPictureUntilTheCaptureSideCloses) {
    RunningEncoder encoder;
    std::vector<VideoFrame> pictures;
    for (int i = 0; i < 10; ++i) pictures.push_back(testing::smooth_frame(320, 240, i));
    const auto units = encoder.encode_all(std::move(pictures));
    ASSERT_EQ(units.size(), 10u);
    const auto first = nal_types(units[0].data);
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ((std::vector<int>(first.begin(), first.begin() + 3)), (std::vector<int>{7, 8, 5}));
    for (std::size_t i = 1; i < units.size(); ++i) EXPECT_FALSE(has_idr(units[i].data)) << i;
    const auto counted = encoder.counters->snapshot();
    EXPECT_EQ(counted.encoded, 10u);
    EXPECT_EQ(counted.keyframes, 1u);
    EXPECT_EQ(counted.skipped, 0u);
}

// Configuring ahead for the size the pictures will have changes nothing in the stream; a wrong or
// impossible size is put right by the first picture, which still comes out as the stream's one IDR picture.
TEST(EncoderThreadTest, AnExpectedSizeIsConfiguredAheadAndThePicturesSizeWins) {
    const auto pictures = [] {
        std::vector<VideoFrame> out;
        for (int i = 0; i < 10; ++i) out.push_back(testing::smooth_frame(320, 240, i));
        return out;
    };
    const auto plain = RunningEncoder().encode_all(pictures());
    ASSERT_EQ(plain.size(), 10u);
    const std::vector<std::pair<const char*, capture::CaptureSize>> cases = {
        {"the pictures' size", {320, 240}},
        {"another size", {640, 480}},
        {"an impossible size", {0, 0}},
        {"beyond the encoder's limits", {20000, 20000}},
    };
    for (const auto& [name, size] : cases) {
        RunningEncoder encoder(4'000'000, 30, nullptr, size);
        const auto units = encoder.encode_all(pictures());
        ASSERT_EQ(units.size(), 10u) << name;
        const auto first = nal_types(units[0].data);
        ASSERT_GE(first.size(), 3u) << name;
        EXPECT_EQ((std::vector<int>(first.begin(), first.begin() + 3)), (std::vector<int>{7, 8, 5})) << name;
        for (std::size_t i = 1; i < units.size(); ++i) EXPECT_FALSE(has_idr(units[i].data)) << name << " " << i;
        EXPECT_EQ(encoder.counters->snapshot().keyframes, 1u) << name;
        if (size == capture::CaptureSize{320, 240}) {
            for (std::size_t i = 0; i < units.size(); ++i) EXPECT_EQ(units[i].data, plain[i].data) << name << " " << i;
        }
    }
}

TEST(EncoderThreadTest, SkippedNoisyPicturesSendNothing) {
    RunningEncoder encoder(300'000, 30);
    std::mt19937 rng(11);
    const int sent = 30;
    std::vector<VideoFrame> pictures;
    for (int i = 0; i < sent; ++i) pictures.push_back(testing::noise_frame(640, 480, rng));
    const auto units = encoder.encode_all(std::move(pictures));
    EXPECT_LT(units.size(), static_cast<std::size_t>(sent));
    for (const auto& unit : units) EXPECT_FALSE(unit.data.empty());
    const auto counted = encoder.counters->snapshot();
    EXPECT_EQ(counted.encoded, units.size());
    EXPECT_EQ(counted.skipped, sent - units.size());
}

TEST(EncoderThreadTest, OversizedPictureStopsTheThreadWithAWarning) {
    testing::LogCapture log;
    RunningEncoder encoder;
    ASSERT_EQ(encoder.frames.blocking_send(testing::smooth_frame(320, 240, 0)), rt::SendStatus::sent);
    ASSERT_EQ(encoder.frames.blocking_send(testing::smooth_frame(2200, 2200, 0)), rt::SendStatus::sent);
    EXPECT_EQ(encoder.drain().size(), 1u);
    EXPECT_TRUE(encoder.ended_within(2s));
    const std::string logged = log.take();
    EXPECT_NE(logged.find(" WARN nimbrolan_agent::session: H.264 encode failed, stopping stream: Encoder max "
                          "resolution 3840x2160 horizontal or 2160x3840 vertical\n"),
              std::string::npos)
        << logged;
}

TEST(EncoderThreadTest, EndsSoonAfterTheStreamingLoopLetsGo) {
    // Idle: the thread notices at its next receive deadline.
    RunningEncoder idle;
    std::this_thread::sleep_for(50ms);
    idle.encoded.close();
    EXPECT_TRUE(idle.ended_within(1s));

    // Blocked on a full encoded-frame queue: the waiting send fails. Seven pictures fit: four
    // units queued, one waiting to be sent and two pictures in the frame queue.
    RunningEncoder blocked;
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(blocked.frames.blocking_send(testing::smooth_frame(160, 120, i)), rt::SendStatus::sent);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(blocked.frames.is_closed());
    blocked.encoded.close();
    EXPECT_TRUE(blocked.ended_within(1s));
}

// A session's encoder starts before its connection is up: it sends the first picture as an IDR unit,
// then holds. While held it keeps taking pictures, so the capture side never finds the queue full,
// but encodes none; once the gate opens it encodes only the newest.
TEST(EncoderThreadTest, HeldAtItsGateItSendsTheFirstUnitThenOnlyTheNewestPicture) {
    auto gate = std::make_shared<StartGate>();
    RunningEncoder encoder(4'000'000, 30, gate);
    ASSERT_EQ(encoder.frames.blocking_send(testing::smooth_frame(320, 240, 0)), rt::SendStatus::sent);
    auto first = encoder.encoded.blocking_recv_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(first.has_item());
    EXPECT_TRUE(has_idr(first.item->data));
    // More pictures than the frame queue holds; the newest has another size, so its unit can only be
    // an IDR picture if it is the one encoded next.
    for (int i = 1; i <= 4; ++i) {
        ASSERT_EQ(encoder.frames.blocking_send(testing::smooth_frame(320, 240, i)), rt::SendStatus::sent);
    }
    ASSERT_EQ(encoder.frames.blocking_send(testing::smooth_frame(160, 120, 5)), rt::SendStatus::sent);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(encoder.encoded.try_recv().status, rt::RecvStatus::empty);

    gate->open();
    auto next = encoder.encoded.blocking_recv_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(next.has_item());
    EXPECT_TRUE(has_idr(next.item->data));
    std::this_thread::sleep_for(200ms);
    encoder.frames.reset();
    EXPECT_TRUE(encoder.drain().empty());
    EXPECT_EQ(encoder.counters->snapshot().encoded, 2u);

    // A held thread whose consumer goes away ends too.
    auto never = std::make_shared<StartGate>();
    RunningEncoder held(4'000'000, 30, never);
    ASSERT_EQ(held.frames.blocking_send(testing::smooth_frame(160, 120, 0)), rt::SendStatus::sent);
    ASSERT_TRUE(held.encoded.blocking_recv_until(std::chrono::steady_clock::now() + 10s).has_item());
    ASSERT_EQ(held.frames.blocking_send(testing::smooth_frame(160, 120, 1)), rt::SendStatus::sent);
    std::this_thread::sleep_for(50ms);
    held.encoded.close();
    EXPECT_TRUE(held.ended_within(1s));
}

}  // namespace
}  // namespace nimbrolan::encoder
