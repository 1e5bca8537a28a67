// A bounded multi-producer, single-consumer queue for coroutines and plain threads alike.
//
//   auto [tx, rx] = rt::make_channel<Command>(8);
//
// Senders are copyable; the channel closes for the receiver when the last one is gone, and a
// receive then drains what is queued before it reports "sender gone". The one receiver is
// move-only; once it is gone (or closed) every send fails and queued items are dropped.
//
// Waiting receives never lose an item to cancellation: a coroutine's receive takes an item only
// at the moment it completes, and `async_wait_ready` consumes nothing, so racing it against other
// sources (rt::first_ready) or a timer is always safe.
#pragma once

#include "common/runtime/detail/wait_op.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cassert>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace nimbrolan::rt {

// Outcome of a send.
enum class SendStatus {
    sent,
    full,    // only from try_send: no room right now
    closed,  // the receiver is gone
};

// Outcome of a receive that can end without an item.
enum class RecvStatus {
    item,
    empty,    // only from try_recv: nothing queued, senders still there
    timeout,  // only from the deadline receives
    closed,   // every sender is gone and nothing is left
};

template <class T>
struct RecvResult {
    RecvStatus status;
    std::optional<T> item;  // set exactly when status == item

    bool has_item() const { return status == RecvStatus::item; }
};

// A message carrying no data (signals: "connected", "stop", ...).
struct Unit {
    friend bool operator==(Unit, Unit) = default;
};

using SteadyTime = std::chrono::steady_clock::time_point;

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState : ChannelCore {
    using ChannelCore::ChannelCore;
    std::deque<T> items;  // guarded by mutex; never more than capacity
};

}  // namespace detail

template <class T>
struct ChannelPair {
    Sender<T> sender;
    Receiver<T> receiver;
};

template <class T>
ChannelPair<T> make_channel(std::size_t capacity);

template <class T>
class Sender {
  public:
    // An empty sender: every send reports closed.
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) *this = Sender(other);
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { reset(); }

    // Drops this sender now; the channel closes for the receiver when it was the last one.
    void reset() {
        if (!state_) return;
        auto state = std::move(state_);
        detail::WaitList wake;
        {
            std::lock_guard lock(state->mutex);
            if (--state->senders > 0) return;
            detail::ChannelCore::take_all(state->readers, wake);
            if (state->blocked_receivers > 0) state->item_or_closed.notify_all();
        }
        detail::ChannelCore::complete_all(wake, {});
    }

    explicit operator bool() const { return state_ != nullptr; }

    // True once the receiver is gone: every send from now on fails.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

    // Offers an item without waiting. The item is moved from only when it was sent.
    template <class U>
    SendStatus try_send(U&& item) {
        if (!state_) return SendStatus::closed;
        detail::WaitList wake;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return SendStatus::closed;
            if (state_->items.size() >= state_->capacity) return SendStatus::full;
            push_locked(std::forward<U>(item), wake);
        }
        detail::ChannelCore::complete_all(wake, {});
        return SendStatus::sent;
    }

    // For plain threads: waits for room, or fails once the receiver goes away, also while waiting.
    // The item is moved from only when it was sent.
    template <class U>
    SendStatus blocking_send(U&& item) {
        if (!state_) return SendStatus::closed;
        detail::WaitList wake;
        {
            std::unique_lock lock(state_->mutex);
            while (state_->receiver_alive && state_->items.size() >= state_->capacity) {
                ++state_->blocked_senders;
                state_->room_or_closed.wait(lock);
                --state_->blocked_senders;
            }
            if (!state_->receiver_alive) return SendStatus::closed;
            push_locked(std::forward<U>(item), wake);
        }
        detail::ChannelCore::complete_all(wake, {});
        return SendStatus::sent;
    }

    // Waits for room and sends; `closed` when the receiver is gone (the item is then dropped).
    // Cancelled while waiting, it throws operation_aborted and nothing was sent.
    boost::asio::awaitable<SendStatus> send(T item) {
        for (;;) {
            SendStatus status = try_send(std::move(item));
            if (status != SendStatus::full) co_return status;
            co_await async_wait_room(boost::asio::use_awaitable);
        }
    }

    // Completes when the channel has room or the receiver is gone. Sends nothing.
    template <class Token>
    auto async_wait_room(Token&& token) {
        assert(state_ && "waiting on an empty sender");
        auto* s = state_.get();
        return detail::async_wait_until(
            state_, &detail::ChannelCore::writers,
            [s] { return !s->receiver_alive || s->items.size() < s->capacity; }, std::forward<Token>(token));
    }

  private:
    friend ChannelPair<T> make_channel<T>(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    template <class U>
    void push_locked(U&& item, detail::WaitList& wake) {
        state_->items.emplace_back(std::forward<U>(item));
        detail::ChannelCore::take_all(state_->readers, wake);
        if (state_->blocked_receivers > 0) state_->item_or_closed.notify_one();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    // An empty receiver: always closed.
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Drops the receiving end: queued items are destroyed, pending sends (waiting or blocked)
    // fail, and every later send reports closed. Pending readiness waits end with operation_aborted.
    void close() {
        if (!state_) return;
        auto state = std::move(state_);
        std::deque<T> dropped;
        detail::WaitList writers;
        detail::WaitList readers;
        {
            std::lock_guard lock(state->mutex);
            state->receiver_alive = false;
            dropped.swap(state->items);
            detail::ChannelCore::take_all(state->writers, writers);
            detail::ChannelCore::take_all(state->readers, readers);
            if (state->blocked_senders > 0) state->room_or_closed.notify_all();
        }
        detail::ChannelCore::complete_all(writers, {});
        detail::ChannelCore::complete_all(readers, boost::asio::error::operation_aborted);
    }

    explicit operator bool() const { return state_ != nullptr; }

    // True when a receive would complete at once: an item is queued or every sender is gone.
    bool ready() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->items.empty() || state_->senders == 0;
    }

    // Takes an item without waiting.
    RecvResult<T> try_recv() {
        if (!state_) return {RecvStatus::closed, std::nullopt};
        std::optional<T> item;
        detail::WaitList wake;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->items.empty()) {
                return {state_->senders == 0 ? RecvStatus::closed : RecvStatus::empty, std::nullopt};
            }
            item.emplace(std::move(state_->items.front()));
            state_->items.pop_front();
            made_room_locked(wake);
        }
        detail::ChannelCore::complete_all(wake, {});
        return {RecvStatus::item, std::move(item)};
    }

    // For plain threads: waits without a time limit; nullopt once every sender is gone.
    std::optional<T> blocking_recv() {
        auto result = blocking_recv_until(SteadyTime::max());
        return std::move(result.item);
    }

    // For plain threads: an item, or timeout at `deadline`, or closed once every sender is gone
    // and nothing is left.
    RecvResult<T> blocking_recv_until(SteadyTime deadline) {
        if (!state_) return {RecvStatus::closed, std::nullopt};
        std::optional<T> item;
        detail::WaitList wake;
        {
            std::unique_lock lock(state_->mutex);
            while (state_->items.empty() && state_->senders > 0) {
                if (deadline == SteadyTime::max()) {
                    ++state_->blocked_receivers;
                    state_->item_or_closed.wait(lock);
                    --state_->blocked_receivers;
                    continue;
                }
                if (std::chrono::steady_clock::now() >= deadline) return {RecvStatus::timeout, std::nullopt};
                ++state_->blocked_receivers;
                state_->item_or_closed.wait_until(lock, deadline);
                --state_->blocked_receivers;
            }
            if (state_->items.empty()) return {RecvStatus::closed, std::nullopt};
            item.emplace(std::move(state_->items.front()));
            state_->items.pop_front();
            made_room_locked(wake);
        }
        detail::ChannelCore::complete_all(wake, {});
        return {RecvStatus::item, std::move(item)};
    }

    // Completes (without consuming anything) once an item is queued or every sender is gone;
    // operation_aborted when cancelled or when the receiver is closed meanwhile.
    template <class Token>
    auto async_wait_ready(Token&& token) {
        assert(state_ && "waiting on an empty receiver");
        auto* s = state_.get();
        return detail::async_wait_until(
            state_, &detail::ChannelCore::readers, [s] { return !s->items.empty() || s->senders == 0; },
            std::forward<Token>(token));
    }

    // The next item, or nullopt once every sender is gone and nothing is left. Cancelled while
    // waiting, it throws operation_aborted and has taken nothing.
    boost::asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            auto result = try_recv();
            if (result.status == RecvStatus::item) co_return std::move(result.item);
            if (result.status == RecvStatus::closed) co_return std::nullopt;
            co_await async_wait_ready(boost::asio::use_awaitable);
            co_await throw_if_cancelled();
        }
    }

    // As recv, with a deadline: item, timeout or closed. Nothing is lost when the time runs out.
    boost::asio::awaitable<RecvResult<T>> recv_until(SteadyTime deadline) {
        using namespace boost::asio::experimental;
        const auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer timer(executor, deadline);
        for (;;) {
            auto result = try_recv();
            if (result.status != RecvStatus::empty) co_return result;
            if (std::chrono::steady_clock::now() >= deadline)
                co_return RecvResult<T>{RecvStatus::timeout, {}};
            // The group's handler has no executor: bound to ours, the wait does not complete on
            // asio's system pool (see first_ready).
            auto group =
                make_parallel_group(async_wait_ready(boost::asio::bind_executor(executor, boost::asio::deferred)),
                                    timer.async_wait(boost::asio::deferred));
            co_await std::move(group).async_wait(wait_for_one(), boost::asio::use_awaitable);
            co_await throw_if_cancelled();
        }
    }

    boost::asio::awaitable<RecvResult<T>> recv_for(std::chrono::steady_clock::duration timeout) {
        return recv_until(std::chrono::steady_clock::now() + timeout);
    }

  private:
    friend ChannelPair<T> make_channel<T>(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void made_room_locked(detail::WaitList& wake) {
        // Every waiting sender retries; one of them gets the slot, the rest wait again.
        detail::ChannelCore::take_all(state_->writers, wake);
        if (state_->blocked_senders > 0) state_->room_or_closed.notify_one();
    }

    // A wake-up and a cancellation can cross: when the coroutine was cancelled meanwhile, leave
    // the item queued for the next receive rather than hand it to a caller that stopped looking.
    static boost::asio::awaitable<void> throw_if_cancelled() {
        auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) {
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
ChannelPair<T> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(std::move(state))};
}

}  // namespace nimbrolan::rt
