// The encoder thread: takes I420 pictures from the frame queue, encodes each into one H.264 access
// unit and hands the units to the streaming loop through the encoded-frame queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "agent/capture/capture.h"
#include "common/error.h"
#include "common/named_thread.h"
#include "common/runtime/channel.h"

namespace nimbrolan::encoder {

// One access unit: every NAL unit of one encoded picture, each with its Annex B start code.
struct EncodedFrame {
    std::vector<std::uint8_t> data;
};

inline constexpr std::size_t ENCODED_QUEUE_CAPACITY = 4;
// How long one receive waits before the thread checks whether its consumer is still there.
inline constexpr std::chrono::milliseconds FRAME_WAIT{250};
inline constexpr ThreadName ENCODER_THREAD_NAME{"nimbrolan-encoder", "nimbrolan-enc"};
// How often a thread held at its start gate looks whether the gate has opened.
inline constexpr std::chrono::milliseconds HELD_WAIT{5};

// Holds an encoder thread after its first access unit until opened. A session starts its stream while
// the connection is still being set up: the first picture is encoded then (the slowest encode of a
// stream) and waits as an IDR picture in the encoded-frame queue, and nothing more is encoded until
// the connection is up. A held thread keeps only the newest picture, and encodes it first once the
// gate opens.
class StartGate {
  public:
    void open() { open_.store(true, std::memory_order_release); }
    bool is_open() const { return open_.load(std::memory_order_acquire); }

  private:
    std::atomic<bool> open_{false};
};

// Runs until the frame queue closes, the encoded-frame queue's receiver goes away, or encoding
// fails; reports only through the log. `fps` is at least 1.
// `counters`, when given, counts the access units sent (and which are IDR pictures) and the pictures
// rate control skipped. `gate`, when given, holds the thread after its first access unit until opened.
// `expected`, when given, is the size the pictures will have: the encoder is configured for it at once,
// while capture is still starting, rather than at the first picture.
void encoder_thread(rt::Receiver<capture::VideoFrame> frames, rt::Sender<EncodedFrame> encoded,
                    std::uint32_t bitrate_bps, std::uint32_t fps,
                    std::shared_ptr<capture::StreamCounters> counters = nullptr,
                    std::shared_ptr<const StartGate> gate = nullptr,
                    std::optional<capture::CaptureSize> expected = std::nullopt);

// Starts encoder_thread on a detached thread named ENCODER_THREAD_NAME. A thread that cannot be
// started is the operating system's error; the queue ends given to it are released then.
Status spawn_encoder_thread(rt::Receiver<capture::VideoFrame> frames, rt::Sender<EncodedFrame> encoded,
                            std::uint32_t bitrate_bps, std::uint32_t fps,
                            std::shared_ptr<capture::StreamCounters> counters = nullptr,
                            std::shared_ptr<const StartGate> gate = nullptr,
                            std::optional<capture::CaptureSize> expected = std::nullopt);

// Whether an Annex B access unit holds an IDR slice.
bool is_idr_access_unit(const std::vector<std::uint8_t>& unit);

}  // namespace nimbrolan::encoder
