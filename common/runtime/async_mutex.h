// A mutex for coroutines: lock() waits without blocking a thread, and may be held across waits.
//
//   auto guard = co_await mutex.lock();
//   ... co_await anything ...
//   // unlocked when `guard` goes away
//
// Waiters are woken in no particular order. A lock() cancelled while it waits takes nothing.
#pragma once

#include "common/runtime/channel.h"

#include <boost/asio/awaitable.hpp>

#include <cassert>
#include <utility>

namespace nimbrolan::rt {

class AsyncMutex {
  public:
    class Guard {
      public:
        Guard() = default;
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        // Unlocks early; the guard is empty afterwards.
        void unlock() {
            if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
        }
        explicit operator bool() const { return mutex_ != nullptr; }

      private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() {
        auto [tx, rx] = make_channel<Unit>(1);
        held_tx_ = std::move(tx);
        held_rx_ = std::move(rx);
    }
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // The held state is the one slot of a channel of capacity 1: taking the lock fills it (waiting
    // while it is full), releasing empties it.
    boost::asio::awaitable<Guard> lock() {
        co_await held_tx_.send(Unit{});
        co_return Guard(this);
    }

    // Takes the lock only if it is free at once.
    Guard try_lock() { return held_tx_.try_send(Unit{}) == SendStatus::sent ? Guard(this) : Guard(); }

  private:
    void release() {
        auto taken = held_rx_.try_recv();
        assert(taken.has_item() && "unlocking a mutex that is not locked");
        (void)taken;
    }

    Sender<Unit> held_tx_;
    Receiver<Unit> held_rx_;
};

}  // namespace nimbrolan::rt
