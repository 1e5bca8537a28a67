// The program's asynchronous runtime: one io_context run by several threads, and a separate pool
// of threads for work that blocks (OS calls, key stores, capture start).
//
// Every spawned task gets a strand of its own: its code and everything it awaits on its own
// executor (timers, time-outs, child coroutines) run one at a time, while separate tasks run in
// parallel. Tasks talk to each other and to plain threads through channels.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace nimbrolan::rt {

using Executor = boost::asio::any_io_executor;
using BlockingExecutor = boost::asio::thread_pool::executor_type;

class Runtime;

namespace detail {
// Logs an exception that escaped a detached task; the task is over either way.
void report_task_failure(std::exception_ptr error);
Runtime*& current_runtime();
}  // namespace detail

class Runtime {
  public:
    static constexpr std::size_t kDefaultWorkerThreads = 2;
    static constexpr std::size_t kDefaultBlockingThreads = 4;

    explicit Runtime(std::size_t worker_threads = kDefaultWorkerThreads,
                     std::size_t blocking_threads = kDefaultBlockingThreads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The runtime whose worker or blocking thread calls this; null on other threads.
    static Runtime* current() { return detail::current_runtime(); }

    boost::asio::io_context& context() { return io_; }
    Executor executor() { return io_.get_executor(); }
    // A new strand on the workers, for a task of its own.
    Executor make_strand() { return boost::asio::make_strand(io_); }
    BlockingExecutor blocking_executor() { return blocking_.get_executor(); }

    // Starts a detached task on a strand of its own. `task` is an awaitable<void> or a callable
    // returning one; an exception escaping it is logged. Shutdown cancels it at its next wait.
    template <class Task>
    void spawn(Task&& task) {
        auto entry = std::make_shared<TaskEntry>(make_strand());
        const std::uint64_t id = add_task(entry);
        boost::asio::co_spawn(
            entry->strand, std::forward<Task>(task),
            boost::asio::bind_cancellation_slot(entry->cancel.slot(), [this, id](std::exception_ptr error) {
                detail::report_task_failure(error);
                remove_task(id);
            }));
    }

    // Runs an awaitable to its end from a thread that is not one of this runtime's, and returns
    // its result or rethrows its exception. For entry points and tests.
    template <class T>
    T block_on(boost::asio::awaitable<T> task) {
        assert(Runtime::current() != this && "block_on would deadlock on its own worker");
        std::promise<T> promise;
        auto future = promise.get_future();
        spawn([task = std::move(task), &promise]() mutable -> boost::asio::awaitable<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(task);
                    promise.set_value();
                } else {
                    promise.set_value(co_await std::move(task));
                }
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
        return future.get();
    }

    // Orderly end: cancels every spawned task at its current wait (terminal cancellation) and
    // waits up to `grace` for them to unwind, then stops the workers and joins every thread.
    // Blocking work in progress is waited for; queued blocking work is dropped. Called by the
    // destructor; a second call does nothing. Must not be called from the runtime's own threads.
    void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

    // Spawned tasks that have not ended yet.
    std::size_t task_count();

  private:
    struct TaskEntry {
        explicit TaskEntry(Executor s) : strand(std::move(s)) {}
        Executor strand;
        boost::asio::cancellation_signal cancel;  // emitted on the strand only
    };

    std::uint64_t add_task(std::shared_ptr<TaskEntry> entry);
    void remove_task(std::uint64_t id);

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    boost::asio::thread_pool blocking_;
    std::vector<std::thread> workers_;

    std::mutex tasks_mutex_;
    std::condition_variable tasks_done_;
    std::map<std::uint64_t, std::shared_ptr<TaskEntry>> tasks_;
    std::uint64_t next_task_id_ = 0;
    bool shutting_down_ = false;
    bool stopped_ = false;
};

namespace detail {

template <class F, class R = std::invoke_result_t<F&>>
struct BlockingCall {
    explicit BlockingCall(F f) : fn(std::move(f)) {}

    // Runs on the pool; an exception is kept for the caller.
    void run() noexcept {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
            } else {
                result.emplace(fn());
            }
        } catch (...) {
            error = std::current_exception();
        }
    }

    F fn;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    std::exception_ptr error;
};

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with fn's result (or
// its exception). The caller's wait cannot be cancelled: blocking work cannot be taken back.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingExecutor pool, F fn) {
    auto call = std::make_shared<detail::BlockingCall<F>>(std::move(fn));
    // Named, not a temporary in the co_await expression: g++ 12 destroys lambda temporaries of a
    // co_await expression twice, which would drop `call` one reference too many.
    auto start = [pool, call](auto handler) {
        auto work = boost::asio::make_work_guard(handler);
        boost::asio::post(pool, [call, handler = std::move(handler), work = std::move(work)]() mutable {
            call->run();
            boost::asio::post(std::move(handler));
            work.reset();
        });
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        start, boost::asio::use_awaitable);
    if (call->error) std::rethrow_exception(call->error);
    if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) co_return std::move(*call->result);
}

// The same, on the blocking pool of the runtime whose worker runs the caller.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    Runtime* runtime = Runtime::current();
    assert(runtime && "run_blocking outside a runtime worker needs the pool named");
    return run_blocking(runtime->blocking_executor(), std::move(fn));
}

// Runs `task` on `executor` (another strand, say) and waits for it, as co_spawn with use_awaitable
// would; a cancellation of the caller reaches the task on that executor. Unlike that plain
// co_spawn, whose forwarder hands the other executor a bare pointer into the caller's slot, the
// forwarded cancellation holds what it emits on: one that arrives there after the task has ended
// and the caller has moved on finds it still alive.
template <class T>
boost::asio::awaitable<T> run_on(Executor executor, boost::asio::awaitable<T> task) {
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    auto caller = co_await boost::asio::this_coro::cancellation_state;
    if (auto slot = caller.slot(); slot.is_connected()) {
        // Cleared from the caller's slot when the caller resumes, on the caller's executor.
        slot.assign([signal, executor](boost::asio::cancellation_type type) {
            boost::asio::post(executor, [signal, type] { signal->emit(type); });
        });
    }
    auto token = boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_awaitable);
    if constexpr (std::is_void_v<T>) {
        co_await boost::asio::co_spawn(executor, std::move(task), token);
    } else {
        co_return co_await boost::asio::co_spawn(executor, std::move(task), token);
    }
}

}  // namespace nimbrolan::rt
