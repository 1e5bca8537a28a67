// The input thread: replays the viewer's input on the host.
//
// The session starts one thread per session with spawn_input_thread and keeps the returned sender in
// its control state; the control channel offers every input message to it with queue_input_event.
// The thread scales pointer positions to the shared display, maps keyboard-event codes to keys and
// posts them through an Injector. Nothing here includes platform headers: injector_x11.h provides the
// X11 injector.
#pragma once

#include <cstddef>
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

using InputSender = rt::Sender<protocol::Control>;
using InputReceiver = rt::Receiver<protocol::Control>;

// The body of the input thread: creates the injector, replays every message until the queue
// closes, then releases the injector.
void input_thread(std::optional<DisplaySize> display_size, InputReceiver receiver,
                  const InjectorFactory& create_injector);

// Creates the input queue, starts the detached thread "nimbrolan-input" on its receiving side and
// returns the sending side. A thread that cannot be started aborts the process.
InputSender spawn_input_thread(std::optional<DisplaySize> display_size, InjectorFactory create_injector);

// Offers one message without waiting. A full queue drops it with a warning; a queue whose thread has
// ended drops it silently.
void queue_input_event(InputSender& sender, protocol::Control message);

}  // namespace nimbrolan::input
