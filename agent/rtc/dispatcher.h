// The event thread of one connection: tasks run one after another in the order posted.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace nimbrolan::rtc {

class Dispatcher {
  public:
    static std::shared_ptr<Dispatcher> start(const char* thread_name);
    ~Dispatcher();

    // False once stopped: the task is not run.
    bool post(std::function<void()> task);
    bool on_thread() const { return std::this_thread::get_id() == thread_id_; }
    // Runs what is queued, then ends the thread. Joins, or detaches when called on the thread itself.
    void stop();

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
    std::thread::id thread_id_;
};

}  // namespace nimbrolan::rtc
