// The limit on viewer handshake starts: at most MAX_ATTEMPTS admitted starts within ATTEMPT_WINDOW.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>

namespace nimbrolan::host {

// The monotonic clock the limiter reads. On Linux steady_clock is CLOCK_MONOTONIC, which stands still
// while the machine sleeps, so a suspended laptop does not age the recorded starts.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
MonotonicClock system_monotonic_clock();

inline constexpr std::size_t MAX_ATTEMPTS = 5;
inline constexpr std::chrono::seconds ATTEMPT_WINDOW{600};

class AttemptWindow {
  public:
    using Instant = std::chrono::steady_clock::time_point;

    // Drops every recorded start whose age at `now` is at least ATTEMPT_WINDOW (an age below zero counts
    // as zero), then answers whether MAX_ATTEMPTS starts are still recorded.
    bool full_after_expiry(Instant now);
    // Records an admitted start. Only called when the window is not full.
    void record(Instant now);
    // A verified proof forgets every start.
    void clear() { size_ = 0; }
    std::size_t size() const { return size_; }

  private:
    std::array<Instant, MAX_ATTEMPTS> starts_{};  // circular, oldest at head_
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace nimbrolan::host
