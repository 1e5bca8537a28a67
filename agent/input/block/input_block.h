// The local input block: while it runs, the host's own keyboard and mouse reach nobody, while the
// viewer's injected input still flows.
//
// start_input_block starts the thread "nimbrolan-input-block", which sets up an InputTap and serves it
// until the block is stopped. Nothing here includes platform headers: tap_x11.h provides the X11 tap.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/named_thread.h"

namespace nimbrolan::input {

inline constexpr std::string_view BLOCK_LOG_TARGET = "nimbrolan_agent::input::block";

// "nimbrolan-input-block" is too long for the kernel, and cut to 15 bytes it would read
// "nimbrolan-input", the input thread's name.
inline constexpr ThreadName INPUT_BLOCK_THREAD_NAME{"nimbrolan-input-block", "nimbrolan-block"};

inline constexpr std::string_view TAP_FAILED_MESSAGE =
    "could not create the event tap; grant Accessibility permission";

// What swallows local input. Creating one starts the block; destroying it ends the block and lets
// go of everything it holds. Both happen on the block thread.
class InputTap {
  public:
    virtual ~InputTap() = default;
    // Serves the block until `stop_fd` (an eventfd) becomes readable. A stop written before the call
    // is still seen.
    virtual void run(int stop_fd) = 0;
};

using InputTapFactory = std::function<Result<std::unique_ptr<InputTap>>()>;

// The block thread's loop, as the starter sees it: stopping it makes the thread leave run().
class TapRunLoop {
  public:
    static Result<std::shared_ptr<TapRunLoop>> create();
    ~TapRunLoop();
    TapRunLoop(const TapRunLoop&) = delete;
    TapRunLoop& operator=(const TapRunLoop&) = delete;

    int fd() const { return fd_; }
    void stop();

  private:
    explicit TapRunLoop(int fd) : fd_(fd) {}
    int fd_;
};

// The handle of one block: running from a successful start until stopped; stopped is final. A
// blocker from a failed start is stopped from the beginning, holds nothing, and stopping it does
// nothing. Destroying a blocker stops it.
class InputBlocker {
  public:
    InputBlocker() = default;
    ~InputBlocker();
    InputBlocker(InputBlocker&& other) noexcept;
    InputBlocker& operator=(InputBlocker&& other) noexcept;
    InputBlocker(const InputBlocker&) = delete;
    InputBlocker& operator=(const InputBlocker&) = delete;

    bool running() const { return running_.load(); }

  private:
    friend InputBlocker start_input_block(const InputTapFactory& make_tap);
    friend void stop_input_block(InputBlocker& blocker);
    InputBlocker(std::shared_ptr<TapRunLoop> loop, std::thread thread)
        : running_(true), loop_(std::move(loop)), thread_(std::move(thread)) {}

    std::atomic<bool> running_{false};
    std::shared_ptr<TapRunLoop> loop_;
    std::thread thread_;
};

// Starts a block and waits until the block thread reports. Never fails: a failed start logs a
// warning and returns a stopped blocker.
InputBlocker start_input_block(const InputTapFactory& make_tap);

// Ends the block and waits for its thread. Stopping a stopped blocker does nothing.
void stop_input_block(InputBlocker& blocker);

}  // namespace nimbrolan::input
