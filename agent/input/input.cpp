#include "agent/input/input.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "common/log.h"

namespace nimbrolan::input {
namespace {

// What a press takes hold of and a release lets go of: a key as the injector knows it (so that
// "ShiftLeft" and "ShiftRight" are the one Shift), or a pointer button.
using Holdable = std::variant<InjectorKey, protocol::PointerButton>;

struct PressOrRelease {
    Holdable what;
    bool pressed;
};

// Keys of unknown codes are left out: the thread ignores them anyway.
std::optional<PressOrRelease> press_or_release(const protocol::Control& message) {
    if (const auto* button = std::get_if<protocol::MouseButton>(&message)) {
        return PressOrRelease{button->button, button->pressed};
    }
    if (const auto* key = std::get_if<protocol::Key>(&message)) {
        if (const auto mapped = map_key_code(key->code)) return PressOrRelease{*mapped, key->pressed};
    }
    return std::nullopt;
}

}  // namespace

namespace detail {

// Releases that found the queue full, shared by the senders and the thread. Each one is stamped
// with the number of messages queued before it; the thread hands it out once it has taken that
// many. The senders offer and count under the one mutex, so a stamp always names the exact place
// in the queue: the queue was full, so the thread has at least a whole queue still to take before
// it gets there, and it looks here after every message it takes.
//
// Only the newest release of a key or button is open: another release of it adds nothing, until a
// press of it goes into the queue, after which a release must be applied again. While the thread
// is stuck no press gets in, so the list holds at most one release per key and button; when it
// moves, each further one needs a press in the queue between, so the list never holds more than
// that plus the queue's capacity.
struct HeldReleases {
    struct Held {
        std::uint64_t after;  // messages queued before it
        protocol::Control message;
        Holdable what;
        bool open;
    };

    std::mutex mutex;
    std::uint64_t queued = 0;  // messages that went into the queue
    std::deque<Held> releases;

    Held* newest_of(const Holdable& what) {
        for (auto it = releases.rbegin(); it != releases.rend(); ++it) {
            if (it->what == what) return &*it;
        }
        return nullptr;
    }

    // Under the mutex. False when an open release of the same key or button makes it needless.
    bool hold(Holdable what, protocol::Control&& message) {
        if (const Held* newest = newest_of(what); newest && newest->open) return false;
        releases.push_back(Held{queued, std::move(message), std::move(what), true});
        return true;
    }

    // Under the mutex: a press of `what` has gone into the queue after every release held so far.
    void pressed(const Holdable& what) {
        if (Held* newest = newest_of(what)) newest->open = false;
    }

    // The oldest held release due once `taken` messages have been taken from the queue.
    std::optional<protocol::Control> take_due(std::uint64_t taken) {
        std::lock_guard lock(mutex);
        if (releases.empty() || releases.front().after > taken) return std::nullopt;
        protocol::Control message = std::move(releases.front().message);
        releases.pop_front();
        return message;
    }
};

}  // namespace detail

InputQueue make_input_queue() {
    auto [sender, receiver] = rt::make_channel<protocol::Control>(INPUT_QUEUE_CAPACITY);
    auto held = std::make_shared<detail::HeldReleases>();
    InputQueue queue;
    queue.sender.queue_ = std::move(sender);
    queue.sender.held_ = held;
    queue.receiver.queue_ = std::move(receiver);
    queue.receiver.held_ = std::move(held);
    return queue;
}

template <class Take>
rt::RecvResult<protocol::Control> InputReceiver::next(Take take_queued) {
    using rt::RecvStatus;
    if (!held_) return {RecvStatus::closed, std::nullopt};
    if (auto due = held_->take_due(taken_)) return {RecvStatus::item, std::move(due)};
    auto result = take_queued(queue_);
    if (result.has_item()) {
        ++taken_;
    } else if (result.status == RecvStatus::closed) {
        // Every sender is gone, so nothing more is held back; whatever still is goes before the end.
        if (auto left = held_->take_due(std::numeric_limits<std::uint64_t>::max())) {
            return {RecvStatus::item, std::move(left)};
        }
    }
    return result;
}

std::optional<protocol::Control> InputReceiver::blocking_recv() {
    return blocking_recv_until(rt::SteadyTime::max()).item;
}

rt::RecvResult<protocol::Control> InputReceiver::blocking_recv_until(rt::SteadyTime deadline) {
    return next([deadline](auto& queue) { return queue.blocking_recv_until(deadline); });
}

rt::RecvResult<protocol::Control> InputReceiver::try_recv() {
    return next([](auto& queue) { return queue.try_recv(); });
}

void input_thread(std::optional<DisplaySize> display_size, InputReceiver receiver,
                  const InjectorFactory& create_injector) {
    auto created = create_injector();
    if (!created) {
        LOG_WARN(LOG_TARGET, "cannot control input on this machine: " + created.error().chain());
        return;  // drops the receiver: later offers find the queue disconnected
    }
    std::unique_ptr<Injector> injector = std::move(*created);
    while (auto message = receiver.blocking_recv()) {
        if (auto status = dispatch_control(*injector, *message, display_size); !status) {
            LOG_WARN(LOG_TARGET, "input event failed: " + status.error().chain());
        }
    }
    injector->release();
}

InputSender spawn_input_thread(std::optional<DisplaySize> display_size, InjectorFactory create_injector) {
    auto [sender, receiver] = make_input_queue();
    try {
        std::thread([display_size, receiver = std::move(receiver),
                     create_injector = std::move(create_injector)]() mutable {
            set_current_thread_name(INPUT_THREAD_NAME.kernel);  // a refused name is not a failed start
            input_thread(display_size, std::move(receiver), create_injector);
        }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "spawn input thread: %s\n", e.what());
        std::abort();
    }
    return std::move(sender);
}

void queue_input_event(InputSender& sender, protocol::Control message) {
    if (!sender.held_) return;  // an empty sender is a closed queue
    const auto press_release = press_or_release(message);
    detail::HeldReleases& held = *sender.held_;
    std::unique_lock lock(held.mutex);
    switch (sender.queue_.try_send(std::move(message))) {  // moved from only when sent
        case rt::SendStatus::sent:
            ++held.queued;
            if (press_release && press_release->pressed) held.pressed(press_release->what);
            return;
        case rt::SendStatus::closed:
            return;
        case rt::SendStatus::full:
            break;
    }
    // A release already held back for the same key or button stands for this one too.
    const bool held_back =
        press_release && !press_release->pressed && held.hold(press_release->what, std::move(message));
    lock.unlock();
    // One warning per message that finds the queue full, as ever; the key itself is never named.
    LOG_WARN(LOG_TARGET,
             held_back ? "input queue full, holding back a release" : "input queue full, dropping an event");
}

}  // namespace nimbrolan::input
