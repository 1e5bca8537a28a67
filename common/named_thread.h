// Named operating-system threads.
//
// Linux keeps at most 15 bytes of a thread name, so every thread has two names: the full name the
// program uses in its texts and a short kernel name (at most 15 bytes, starting "nimbrolan-") that
// tools such as top and gdb show. Short names are distinct, so no two threads look alike.
#pragma once

#include <functional>
#include <string_view>

#include "common/error.h"

namespace nimbrolan {

struct ThreadName {
    std::string_view full;    // e.g. "nimbrolan-encoder"
    std::string_view kernel;  // e.g. "nimbrolan-enc"
};

// Starts a detached thread running `body`, named after `name`. A thread that cannot be started is
// treated as impossible: one line on standard error, then the process aborts. A rename that the
// kernel refuses leaves the inherited name and is otherwise ignored.
void spawn_named_thread(ThreadName name, std::function<void()> body);

// As spawn_named_thread, but a thread that cannot be started is an error carrying the operating
// system's text, for callers that can go on without it.
Status try_spawn_named_thread(ThreadName name, std::function<void()> body);

// Names the calling thread; false when the kernel refuses the name (e.g. longer than 15 bytes).
bool set_current_thread_name(std::string_view kernel_name);

}  // namespace nimbrolan
