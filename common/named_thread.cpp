/*
 * Starts detached threads that rename themselves before running their body: try_spawn_named_thread
 * turns a failed start into an error, spawn_named_thread aborts the process on that error, and
 * set_current_thread_name is the rename the new thread performs.
 */
#include "common/named_thread.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include <pthread.h>

namespace nimbrolan {

bool set_current_thread_name(std::string_view kernel_name) {
    // pthread_setname_np needs a null-terminated string, which a string_view does not promise.
    const std::string name(kernel_name);
    return ::pthread_setname_np(::pthread_self(), name.c_str()) == 0;
}

void spawn_named_thread(ThreadName name, std::function<void()> body) {
    if (auto started = try_spawn_named_thread(name, std::move(body)); !started) {
        std::fprintf(stderr, "failed to spawn thread %.*s: %s\n", static_cast<int>(name.full.size()),
                     name.full.data(), started.error().chain().c_str());
        std::abort();
    }
}

Status try_spawn_named_thread(ThreadName name, std::function<void()> body) {
    try {
        // The thread keeps its own copy of the kernel name, so it does not rely on the view's
        // storage once this call returns.
        std::thread([kernel = std::string(name.kernel), body = std::move(body)] {
            set_current_thread_name(kernel);  // a refused name is not a failed start
            body();
        }).detach();
    } catch (const std::system_error& e) {
        return Error(e.code().message());
    }
    return {};
}

}  // namespace nimbrolan
