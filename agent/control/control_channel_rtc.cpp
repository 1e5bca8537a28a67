#include "agent/control/control_channel_rtc.h"

#include <utility>
#include <variant>

namespace nimbrolan::control {

boost::asio::awaitable<void> handle_control_channel(std::shared_ptr<ControlState> state,
                                                    std::shared_ptr<rtc::DataChannel> channel) {
    if (channel->label() != CONTROL_CHANNEL_LABEL) {
        // Not read: let the adapter throw its events away instead of keeping them for us.
        channel->on_event([](rtc::DataChannelEvent) {});
        co_return;
    }
    auto [tx, rx] = rt::make_channel<std::vector<std::uint8_t>>(CONTROL_CHANNEL_BACKLOG);
    channel->on_event([tx = std::move(tx)](rtc::DataChannelEvent event) mutable {
        if (auto* message = std::get_if<rtc::DataChannelMessage>(&event)) {
            tx.blocking_send(std::move(message->data));
        } else {
            tx.reset();  // the channel has ended: the task sees its queue close
        }
    });
    co_await handle_control_channel(std::move(state), channel->label(), std::move(rx));
}

}  // namespace nimbrolan::control
