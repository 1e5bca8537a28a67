#include "agent/input/input.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/log.h"

namespace nimbrolan::input {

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
    auto [sender, receiver] = rt::make_channel<protocol::Control>(INPUT_QUEUE_CAPACITY);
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
    if (sender.try_send(std::move(message)) == rt::SendStatus::full) {
        LOG_WARN(LOG_TARGET, "input queue full, dropping an event");
    }
}

}  // namespace nimbrolan::input
