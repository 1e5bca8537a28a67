// How many pictures passed each stage of one session's screen stream: capture, the frame queue, the
// encoder and the writes to the video track. Every stage counts its own with relaxed atomics; the
// streaming loop reads them to log where a stream that stopped moving stopped.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/wall_clock.h"

namespace nimbrolan::capture {

struct StreamCounters {
    std::atomic<std::uint64_t> grabs{0};             // pictures the capture delivered
    std::atomic<std::uint64_t> frames_queued{0};     // put into the frame queue
    std::atomic<std::uint64_t> frames_discarded{0};  // frame queue full or closed
    std::atomic<std::uint64_t> encoded{0};           // access units out of the encoder
    std::atomic<std::uint64_t> keyframes{0};         // of those, IDR pictures
    std::atomic<std::uint64_t> skipped{0};           // pictures the encoder's rate control skipped
    std::atomic<std::uint64_t> samples_written{0};   // access units the video track took

    // When the stream's start passed its first stages (wall_clock_us(), stamped once; 0: not yet),
    // logged with the first frame's other stages.
    std::atomic<std::int64_t> start_begun_us{0};     // the stream's start was asked for
    std::atomic<std::int64_t> encoder_ready_us{0};   // the encoder created and sized
    std::atomic<std::int64_t> capture_started_us{0};  // the capture's start returned
    std::atomic<std::int64_t> first_grab_us{0};      // the capture's first picture
    std::atomic<std::int64_t> first_encoded_us{0};   // the encoder's first access unit

    struct Snapshot {
        std::uint64_t grabs = 0;
        std::uint64_t frames_queued = 0;
        std::uint64_t frames_discarded = 0;
        std::uint64_t encoded = 0;
        std::uint64_t keyframes = 0;
        std::uint64_t skipped = 0;
        std::uint64_t samples_written = 0;
    };

    Snapshot snapshot() const {
        constexpr auto relaxed = std::memory_order_relaxed;
        return {grabs.load(relaxed),          frames_queued.load(relaxed), frames_discarded.load(relaxed),
                encoded.load(relaxed),        keyframes.load(relaxed),     skipped.load(relaxed),
                samples_written.load(relaxed)};
    }

    static void add(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
};

}  // namespace nimbrolan::capture
