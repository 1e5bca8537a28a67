// Waiting for the first of several sources, fairly.
//
//   switch (co_await rt::first_ready(&server_rx, candidates ? &*candidates : nullptr, &commands)) {
//       case 0: ... server_rx.try_recv() ...
//
// A source is anything with `bool ready() const` and `async_wait_ready(handler)` (every Receiver);
// a null pointer stands for a source that is never ready. The wait consumes nothing: it waits for
// readiness of all sources, cancels the other waits when one is ready, and then picks the first
// ready source starting at a random index, so a busy source cannot starve the others. The caller
// takes the item itself, with try_recv, which cannot fail to find it: the receiver is its own.
#pragma once

#include "common/runtime/channel.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <random>

namespace nimbrolan::rt {

namespace detail {

inline std::size_t random_index(std::size_t n) {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

template <class Source>
bool source_ready(const Source* source) {
    return source != nullptr && source->ready();
}

template <std::size_t N>
std::optional<std::size_t> first_set_from(const std::array<bool, N>& ready, std::size_t start) {
    for (std::size_t k = 0; k < N; ++k) {
        const std::size_t i = (start + k) % N;
        if (ready[i]) return i;
    }
    return std::nullopt;
}

// The parallel group's handler for each wait has no executor of its own; the channel would complete
// it on asio's system pool, a second set of threads started on first use. It completes on the
// waiting coroutine's executor instead.
template <class Source, class Executor>
auto wait_ready_or_never(Source* source, Receiver<Unit>& never, const Executor& executor) {
    return boost::asio::async_initiate<const boost::asio::deferred_t&, void(boost::system::error_code)>(
        [source, &never, executor](auto handler) {
            auto bound = boost::asio::bind_executor(executor, std::move(handler));
            if (source != nullptr) {
                source->async_wait_ready(std::move(bound));
            } else {
                never.async_wait_ready(std::move(bound));
            }
        },
        boost::asio::deferred);
}

}  // namespace detail

// Like first_ready, with the first index to check given (for tests and callers with their own
// generator).
template <class... Sources>
boost::asio::awaitable<std::size_t> first_ready_from(std::size_t start, Sources*... sources) {
    static_assert(sizeof...(Sources) >= 1);
    constexpr std::size_t n = sizeof...(Sources);
    start %= n;
    if (auto i = detail::first_set_from<n>({detail::source_ready(sources)...}, start)) co_return *i;

    // Stands in for absent sources: its sender stays alive, so it is never ready.
    auto [never_tx, never_rx] = make_channel<Unit>(1);
    const auto executor = co_await boost::asio::this_coro::executor;
    auto group = boost::asio::experimental::make_parallel_group(
        detail::wait_ready_or_never(sources, never_rx, executor)...);
    co_await std::move(group).async_wait(boost::asio::experimental::wait_for_one(),
                                         boost::asio::use_awaitable);
    if (auto i = detail::first_set_from<n>({detail::source_ready(sources)...}, start)) co_return *i;
    // Readiness cannot be taken away by anybody but the caller, so nothing ready means the wait
    // was cancelled.
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// Waits until at least one source is ready and returns the index of one ready source: the first
// ready one when checking from a uniformly random index onwards, cyclically.
template <class... Sources>
boost::asio::awaitable<std::size_t> first_ready(Sources*... sources) {
    return first_ready_from(detail::random_index(sizeof...(Sources)), sources...);
}

}  // namespace nimbrolan::rt
