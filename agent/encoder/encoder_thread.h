// The encoder thread: takes I420 pictures from the frame queue, encodes each into one H.264 access
// unit and hands the units to the streaming loop through the encoded-frame queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Runs until the frame queue closes, the encoded-frame queue's receiver goes away, or encoding
// fails; reports only through the log. `fps` is at least 1.
// `counters`, when given, counts the access units sent (and which are IDR pictures) and the pictures
// rate control skipped.
void encoder_thread(rt::Receiver<capture::VideoFrame> frames, rt::Sender<EncodedFrame> encoded,
                    std::uint32_t bitrate_bps, std::uint32_t fps,
                    std::shared_ptr<capture::StreamCounters> counters = nullptr);

// Starts encoder_thread on a detached thread named ENCODER_THREAD_NAME. A thread that cannot be
// started is the operating system's error; the queue ends given to it are released then.
Status spawn_encoder_thread(rt::Receiver<capture::VideoFrame> frames, rt::Sender<EncodedFrame> encoded,
                            std::uint32_t bitrate_bps, std::uint32_t fps,
                            std::shared_ptr<capture::StreamCounters> counters = nullptr);

// Whether an Annex B access unit holds an IDR slice.
bool is_idr_access_unit(const std::vector<std::uint8_t>& unit);

}  // namespace nimbrolan::encoder
