/*
 * Runs posted tasks on one named thread, one after another in the order posted. post queues a task
 * and wakes the thread until stop sets stopping. After that the thread drains what is queued and
 * returns. The queue lives in a shared State that the thread holds too, so a detached thread can
 * finish after the Dispatcher is gone.
 */
#include "agent/rtc/dispatcher.h"

#include <pthread.h>

namespace nimbrolan::rtc {

std::shared_ptr<Dispatcher> Dispatcher::start(const char* thread_name) {
    auto d = std::shared_ptr<Dispatcher>(new Dispatcher());
    std::string name(thread_name);
    // The thread keeps the state alive by itself, so it may outlive the dispatcher when detached.
    d->thread_ = std::thread([state = d->state_, name] {
        // Linux thread names are at most 15 bytes plus the terminator, and a longer name makes the
        // call fail.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        std::unique_lock lock(state->mutex);
        while (true) {
            state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
            // The thread returns only once stopping is set and the queue is empty, so tasks posted
            // before stop still run.
            if (state->tasks.empty()) return;
            auto task = std::move(state->tasks.front());
            state->tasks.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // destroy captures outside the lock
            lock.lock();
        }
    });
    d->thread_id_ = d->thread_.get_id();
    return d;
}

Dispatcher::~Dispatcher() {
    stop();
}

bool Dispatcher::post(std::function<void()> task) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return false;
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
    return true;
}

void Dispatcher::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    if (!thread_.joinable()) return;
    // A task that stops its own dispatcher cannot join its own thread. The thread is detached
    // instead and finishes the queue from the shared State.
    if (on_thread()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

}  // namespace nimbrolan::rtc
