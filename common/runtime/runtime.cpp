/*
 * Runs tasks on worker threads sharing one io_context, plus a separate pool sized by
 * blocking_threads, and keeps a registry of live tasks so shutdown can cancel them. shutdown emits
 * terminal cancellation to each task on its strand, waits up to the grace period for the registry
 * to empty, then stops and joins both pools.
 */
#include "common/runtime/runtime.h"

#include "common/log.h"

#include <boost/system/system_error.hpp>

#include <exception>
#include <string>

namespace nimbrolan::rt {

namespace detail {

// Returned by reference so each worker can set it on entry and clear it on exit; null on threads
// that are not workers.
Runtime*& current_runtime() {
    thread_local Runtime* runtime = nullptr;
    return runtime;
}

// Rethrows only to classify the exception; anything not derived from std::exception is logged as
// "unknown exception".
void report_task_failure(std::exception_ptr error) {
    if (!error) return;
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        // A task cancelled by shutdown or by its owner is not a failure.
        if (e.code() == boost::asio::error::operation_aborted) return;
        what = e.what();
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    LOG_ERROR("nimbrolan_runtime", "task failed", log::text("error", what));
}

}  // namespace detail

namespace {
std::size_t at_least(std::size_t value, std::size_t floor) {
    return value < floor ? floor : value;
}
}  // namespace

// For example, Runtime(0, 0) gets two workers and one blocking thread.
Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : io_(static_cast<int>(at_least(worker_threads, 2))),
      work_(boost::asio::make_work_guard(io_)),
      blocking_(at_least(blocking_threads, 1)) {
    // At least two workers: some steps block a worker by design (stopping a capture, say), and the
    // rest of the program must go on meanwhile.
    const std::size_t n = at_least(worker_threads, 2);
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        workers_.emplace_back([this] {
            detail::current_runtime() = this;
            io_.run();
            detail::current_runtime() = nullptr;
        });
    }
}

Runtime::~Runtime() {
    shutdown();
}

std::uint64_t Runtime::add_task(std::shared_ptr<TaskEntry> entry) {
    std::lock_guard lock(tasks_mutex_);
    const std::uint64_t id = next_task_id_++;
    // A task added once shutdown has begun is cancelled at once rather than left running.
    if (shutting_down_) {
        boost::asio::post(entry->strand,
                          [entry] { entry->cancel.emit(boost::asio::cancellation_type::terminal); });
    }
    tasks_.emplace(id, std::move(entry));
    return id;
}

void Runtime::remove_task(std::uint64_t id) {
    std::lock_guard lock(tasks_mutex_);
    tasks_.erase(id);
    // Wakes shutdown, which waits for the registry to empty.
    if (tasks_.empty()) tasks_done_.notify_all();
}

std::size_t Runtime::task_count() {
    std::lock_guard lock(tasks_mutex_);
    return tasks_.size();
}

void Runtime::shutdown(std::chrono::milliseconds grace) {
    assert(Runtime::current() != this && "shutdown from a worker would join itself");
    {
        std::unique_lock lock(tasks_mutex_);
        // A second call, such as the destructor's after an explicit shutdown, does nothing.
        if (stopped_) return;
        stopped_ = true;
        shutting_down_ = true;
        for (auto& [id, entry] : tasks_) {
            boost::asio::post(entry->strand, [entry = entry] {
                entry->cancel.emit(boost::asio::cancellation_type::terminal);
            });
        }
        // Returns after the grace period even if tasks remain; those are cut off when io_ stops.
        tasks_done_.wait_for(lock, grace, [this] { return tasks_.empty(); });
    }
    // Without the work guard, run() returns once no work is queued, so the workers can be joined.
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    blocking_.stop();
    blocking_.join();
}

}  // namespace nimbrolan::rt
