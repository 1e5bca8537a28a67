// Timers and time-outs for coroutines. Time is the monotonic clock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>

namespace nimbrolan::rt {

using Duration = std::chrono::steady_clock::duration;

// Suspends the caller for `duration`.
inline boost::asio::awaitable<void> sleep_for(Duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<T>> into_optional(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}
inline boost::asio::awaitable<bool> into_optional(boost::asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
}

}  // namespace detail

// Runs `task` on the caller's executor for at most `timeout`. The result is the task's value, or
// nullopt when the time ran out first (for an awaitable<void>: true when it finished, false when
// it timed out). On time-out the task is cancelled at its current wait and abandoned; whatever it
// was doing is lost, so do not hand it a receive whose item matters: use recv_until for that.
// An exception of the task is rethrown.
template <class T>
auto with_timeout(boost::asio::awaitable<T> task, Duration timeout)
    -> boost::asio::awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> {
    using namespace boost::asio::experimental;
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, timeout);
    auto group = make_parallel_group(
        boost::asio::co_spawn(executor, detail::into_optional(std::move(task)), boost::asio::deferred),
        timer.async_wait(boost::asio::deferred));
    auto [order, error, value, timer_error] =
        co_await std::move(group).async_wait(wait_for_one(), boost::asio::use_awaitable);
    (void)timer_error;
    if (order[0] == 0) {
        if (error) std::rethrow_exception(error);
        if constexpr (std::is_void_v<T>) {
            co_return true;
        } else {
            co_return std::move(value);
        }
    }
    // The timer fired first. The task saw the cancellation; if it finished anyway, or failed with
    // something other than the cancellation, that is reported as the time-out it raced with.
    if constexpr (std::is_void_v<T>) {
        co_return false;
    } else {
        co_return std::nullopt;
    }
}

}  // namespace nimbrolan::rt
