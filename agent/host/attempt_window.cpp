/*
 * Keeps the start times of admitted handshakes in a fixed ring, dropping the oldest as they age
 * past ATTEMPT_WINDOW, so the host can refuse a start while MAX_ATTEMPTS remain.
 */
#include "agent/host/attempt_window.h"

#include <cassert>

namespace nimbrolan::host {

MonotonicClock system_monotonic_clock() {
    return [] { return std::chrono::steady_clock::now(); };
}

bool AttemptWindow::full_after_expiry(Instant now) {
    while (size_ > 0) {
        // A clock reading earlier than a start gives an age of zero, so that start is kept.
        const auto age = now < starts_[head_] ? Instant::duration::zero() : now - starts_[head_];
        if (age < ATTEMPT_WINDOW) break;
        head_ = (head_ + 1) % MAX_ATTEMPTS;
        --size_;
    }
    return size_ == MAX_ATTEMPTS;
}

void AttemptWindow::record(Instant now) {
    assert(size_ < MAX_ATTEMPTS);
    starts_[(head_ + size_) % MAX_ATTEMPTS] = now;
    ++size_;
}

}  // namespace nimbrolan::host
