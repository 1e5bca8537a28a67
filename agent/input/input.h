// The input thread: replays the viewer's input on the host.
//
// The session starts one thread per session with spawn_input_thread and keeps the returned sender in
// its control state; the control channel offers every input message to it with queue_input_event.
// The thread scales pointer positions to the shared display, maps keyboard-event codes to keys and
// posts them through an Injector. Nothing here includes platform headers: injector_x11.h provides the
// X11 injector.
//
// The queue is bounded and never makes the control channel wait: a message that finds it full is
// dropped, except a key or button release. Losing a release whose press went through would leave
// that key held on the host, repeating, until the session ends, so a release that finds the queue
// full is held back beside it and the thread applies it exactly where it would have stood in the
// queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/input/injector.h"
#include "agent/protocol/control.h"
#include "common/named_thread.h"
#include "common/runtime/channel.h"

namespace nimbrolan::input {

inline constexpr std::string_view LOG_TARGET = "nimbrolan_agent::input";

inline constexpr std::size_t INPUT_QUEUE_CAPACITY = 256;

// "nimbrolan-input" already fits the kernel's 15 bytes.
inline constexpr ThreadName INPUT_THREAD_NAME{"nimbrolan-input", "nimbrolan-input"};

namespace detail {
struct HeldReleases;
}

struct InputQueue;

// The sending side of the input queue. Copies share the queue; it closes for the thread when the
// last copy is gone.
class InputSender {
  public:
    // An empty sender: every offer is dropped silently.
    InputSender() = default;

    explicit operator bool() const { return static_cast<bool>(queue_); }
    // True once the thread has let go of the queue: every offer from now on is dropped.
    bool is_closed() const { return queue_.is_closed(); }
    // Drops this sender now; the queue closes when it was the last one.
    void reset() {
        queue_.reset();
        held_.reset();
    }

  private:
    friend InputQueue make_input_queue();
    friend void queue_input_event(InputSender& sender, protocol::Control message);

    rt::Sender<protocol::Control> queue_;
    std::shared_ptr<detail::HeldReleases> held_;
};

// The receiving side: hands out the queued messages in order, with every held-back release in its
// place among them.
class InputReceiver {
  public:
    // An empty receiver: always closed.
    InputReceiver() = default;

    // Waits without a time limit; nothing once every sender is gone and nothing is left.
    std::optional<protocol::Control> blocking_recv();
    // A message, or timeout at `deadline`, or closed once every sender is gone and nothing is left.
    rt::RecvResult<protocol::Control> blocking_recv_until(rt::SteadyTime deadline);
    // A message without waiting, or empty, or closed.
    rt::RecvResult<protocol::Control> try_recv();

  private:
    friend InputQueue make_input_queue();
    template <class Take>
    rt::RecvResult<protocol::Control> next(Take take_queued);

    rt::Receiver<protocol::Control> queue_;
    std::shared_ptr<detail::HeldReleases> held_;
    std::uint64_t taken_ = 0;  // messages taken from the queue so far
};

struct InputQueue {
    InputSender sender;
    InputReceiver receiver;
};

// A new input queue of INPUT_QUEUE_CAPACITY messages.
InputQueue make_input_queue();

// The body of the input thread: creates the injector, replays every message until the queue
// closes, then releases the injector.
void input_thread(std::optional<DisplaySize> display_size, InputReceiver receiver,
                  const InjectorFactory& create_injector);

// Creates the input queue, starts the detached thread "nimbrolan-input" on its receiving side and
// returns the sending side. A thread that cannot be started aborts the process.
InputSender spawn_input_thread(std::optional<DisplaySize> display_size, InjectorFactory create_injector);

// Offers one message without waiting. A full queue drops it with a warning, unless it is a key or
// button release: that one is held back (also with a warning) and reaches the thread right after
// the messages queued before it. A queue whose thread has ended drops it silently.
void queue_input_event(InputSender& sender, protocol::Control message);

}  // namespace nimbrolan::input
