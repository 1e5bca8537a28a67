#include "agent/control/control_channel_rtc.h"

#include <atomic>
#include <functional>
#include <utility>
#include <variant>

#include "common/log.h"

namespace nimbrolan::control {

boost::asio::awaitable<void> handle_control_channel(std::shared_ptr<ControlState> state,
                                                    std::shared_ptr<rtc::DataChannel> channel) {
    if (channel->label() != CONTROL_CHANNEL_LABEL) {
        // Not read: let the adapter throw its events away instead of keeping them for us.
        channel->on_event([](rtc::DataChannelEvent) {});
        co_return;
    }
    auto [tx, rx] = rt::make_channel<std::vector<std::uint8_t>>(CONTROL_CHANNEL_BACKLOG);
    // Bytes handed over and not yet taken by the task.
    auto backlog_bytes = std::make_shared<std::atomic<std::size_t>>(0);
    // On the connection's event thread: hand over and return, whatever the task is doing.
    channel->on_event([tx = std::move(tx), backlog_bytes](rtc::DataChannelEvent event) mutable {
        auto* message = std::get_if<rtc::DataChannelMessage>(&event);
        if (message == nullptr) {
            tx.reset();  // the channel has ended: the task sees its queue close after the last message
            return;
        }
        const std::size_t size = message->data.size();
        // Counted before the send, so that the task's count-down can never run ahead of it.
        if (backlog_bytes->fetch_add(size) + size <= CONTROL_CHANNEL_BACKLOG_BYTES) {
            const rt::SendStatus status = tx.try_send(std::move(message->data));
            if (status == rt::SendStatus::sent) return;
            backlog_bytes->fetch_sub(size);
            if (status == rt::SendStatus::closed) return;  // the task is gone: nobody reads any more
        } else {
            backlog_bytes->fetch_sub(size);
        }
        LOG_WARN(input::LOG_TARGET, "input queue full, dropping an event");
    });
    std::function<void(std::size_t)> taken = [backlog_bytes](std::size_t size) {
        backlog_bytes->fetch_sub(size);
    };
    co_await handle_control_channel(std::move(state), channel->label(), std::move(rx), std::move(taken));
}

}  // namespace nimbrolan::control
