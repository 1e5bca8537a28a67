#include "common/named_thread.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <pthread.h>

namespace nimbrolan {
namespace {

std::string current_kernel_name() {
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Runs `name` on a spawned thread and reports the kernel name the body saw.
std::string name_seen_by_body(ThreadName name) {
    std::mutex mutex;
    std::condition_variable done;
    std::string seen;
    bool finished = false;
    spawn_named_thread(name, [&] {
        std::lock_guard lock(mutex);
        seen = current_kernel_name();
        finished = true;
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
    return seen;
}

TEST(NamedThreadTest, KernelGetsTheShortNameAndARefusedNameIsNotAFailedStart) {
    EXPECT_EQ(name_seen_by_body({"nimbrolan-encoder", "nimbrolan-enc"}), "nimbrolan-enc");
    // Linux refuses names longer than 15 bytes; the thread still runs, under its inherited name.
    const std::string inherited = current_kernel_name();
    EXPECT_EQ(name_seen_by_body({"nimbrolan-input-block", "nimbrolan-input-block"}), inherited);
    EXPECT_FALSE(set_current_thread_name("nimbrolan-input-block"));
    EXPECT_EQ(current_kernel_name(), inherited);
}

}  // namespace
}  // namespace nimbrolan
