/*
 * Runs the encode loop on its own thread: pictures come from the frame queue, pass through one
 * H264Encoder, and leave as access units on the encoded-frame queue. An optional StartGate holds
 * the loop once the first unit has been sent, and while held the loop keeps only the newest
 * picture. spawn_encoder_thread moves the queue ends into a shared box so that a copyable callable
 * can carry them to the new thread. is_idr_access_unit scans the Annex B bytes so the counters can
 * tally keyframes.
 */
#include "agent/encoder/encoder_thread.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/encoder/h264_encoder.h"
#include "common/log.h"

namespace nimbrolan::encoder {

// Tests the five low bits of the NAL header byte that follows each 00 00 01 start code, where type
// 5 is an IDR slice. For example, the bytes 00 00 00 01 65 match because 0x65 & 0x1f is 5. A unit
// shorter than four bytes never matches.
bool is_idr_access_unit(const std::vector<std::uint8_t>& unit) {
    // A NAL unit starts after 00 00 01 (a four-byte start code ends the same way).
    for (std::size_t i = 2; i + 1 < unit.size(); ++i) {
        if (unit[i] == 1 && unit[i - 1] == 0 && unit[i - 2] == 0 && (unit[i + 1] & 0x1f) == 5) return true;
    }
    return false;
}

void encoder_thread(rt::Receiver<capture::VideoFrame> frames, rt::Sender<EncodedFrame> encoded,
                    std::uint32_t bitrate_bps, std::uint32_t fps,
                    std::shared_ptr<capture::StreamCounters> counters, std::shared_ptr<const StartGate> gate,
                    std::optional<capture::CaptureSize> expected) {
    using capture::StreamCounters;
    using Clock = std::chrono::steady_clock;
    auto created = H264Encoder::create(bitrate_bps, fps);
    if (!created) {
        LOG_WARN(LOG_TARGET, "cannot create H.264 encoder: " + created.error().chain());
        return;
    }
    // The encoder is owned by `created` and lives until this function returns, whichever exit it
    // takes.
    H264Encoder& encoder = **created;
    // A size the encoder refuses is left to the first picture, which reports it.
    if (expected) static_cast<void>(encoder.prepare(expected->width, expected->height));
    // Stamped after creation and the optional prepare, so the recorded time includes the encoder's
    // setup.
    if (counters) stamp_once(counters->encoder_ready_us);
    EncoderStats stats(Clock::now());
    bool sent_any = false;
    std::optional<capture::VideoFrame> newest;  // the picture a held thread keeps
    while (true) {
        // The gate holds only after one unit has gone out, so the first picture is encoded at
        // once. Without a gate the thread is never held.
        const bool held = gate && sent_any && !gate->is_open();
        capture::VideoFrame picture;
        // A picture kept while held is encoded before anything new is read from the queue.
        if (!held && newest) {
            picture = std::move(*newest);
            newest.reset();
        } else {
            // While held, the loop wakes every HELD_WAIT to notice the gate opening quickly.
            // Otherwise FRAME_WAIT bounds how long a vanished consumer goes unnoticed.
            auto received = frames.blocking_recv_until(Clock::now() + (held ? HELD_WAIT : FRAME_WAIT));
            if (received.status == rt::RecvStatus::timeout) {
                if (encoded.is_closed()) return;
                continue;
            }
            if (!received.has_item()) return;  // the capture side is gone
            if (held) {
                // Each picture received while held replaces the previous one, so only the newest
                // is encoded after the gate opens.
                newest = std::move(*received.item);
                continue;
            }
            picture = std::move(*received.item);
        }

        // Every attempt is timed and recorded, including failed and skipped ones, because
        // stats.record runs before the result is checked.
        const auto started = Clock::now();
        auto unit = encoder.encode(picture);
        const auto now = Clock::now();
        if (auto report = stats.record(now - started, now)) log_encoder_stats(*report);
        if (!unit) {
            LOG_WARN(LOG_TARGET, "H.264 encode failed, stopping stream: " + unit.error().chain());
            return;
        }
        if (unit->empty()) {  // rate control skipped the picture
            if (counters) StreamCounters::add(counters->skipped);
            continue;
        }
        if (counters) {
            stamp_once(counters->first_encoded_us);
            StreamCounters::add(counters->encoded);
            if (is_idr_access_unit(*unit)) StreamCounters::add(counters->keyframes);
        }
        // Blocks while the encoded-frame queue is full. sent_any is set only after a successful
        // send, and that is what arms the gate.
        if (encoded.blocking_send(EncodedFrame{std::move(*unit)}) == rt::SendStatus::closed) return;
        sent_any = true;
    }
}

Status spawn_encoder_thread(rt::Receiver<capture::VideoFrame> frames, rt::Sender<EncodedFrame> encoded,
                            std::uint32_t bitrate_bps, std::uint32_t fps,
                            std::shared_ptr<capture::StreamCounters> counters,
                            std::shared_ptr<const StartGate> gate, std::optional<capture::CaptureSize> expected) {
    // std::function needs a copyable callable; the move-only receiver travels in a shared box.
    struct Ends {
        rt::Receiver<capture::VideoFrame> frames;
        rt::Sender<EncodedFrame> encoded;
    };
    // Copies of the lambda share this one box; the thread moves the ends out once, when it starts.
    auto ends = std::make_shared<Ends>(Ends{std::move(frames), std::move(encoded)});
    return try_spawn_named_thread(
        ENCODER_THREAD_NAME,
        [ends, bitrate_bps, fps, counters = std::move(counters), gate = std::move(gate), expected] {
            // Moving out leaves the box with empty ends, so the queue ends belong to this thread
            // alone and are released when encoder_thread returns.
            Ends taken = std::move(*ends);
            encoder_thread(std::move(taken.frames), std::move(taken.encoded), bitrate_bps, fps, counters, gate,
                           expected);
        });
}

}  // namespace nimbrolan::encoder
