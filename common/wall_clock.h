// Wall-clock stamps for the stages of a stream's first frame: microseconds since the epoch, as the log
// and a browser's Date.now() count them, so that host and page stages can be set side by side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace nimbrolan {

inline std::int64_t wall_clock_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Stamps `stage` with the time now unless it is stamped already (0: not yet). Any thread may call it.
inline void stamp_once(std::atomic<std::int64_t>& stage) {
    if (stage.load(std::memory_order_relaxed) != 0) return;  // every later picture or packet: no clock read
    std::int64_t none = 0;
    stage.compare_exchange_strong(none, wall_clock_us(), std::memory_order_relaxed);
}

}  // namespace nimbrolan
