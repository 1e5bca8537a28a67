// handle_control_channel for a data channel of the WebRTC adapter.
#pragma once

#include <memory>

#include "agent/control/control_channel.h"
#include "agent/rtc/data_channel.h"

namespace nimbrolan::control {

// How many messages may wait between the connection's event thread and the control task. When it is
// full the event thread waits: control messages are never dropped here (a lost key release would
// leave a key down on the host).
inline constexpr std::size_t CONTROL_CHANNEL_BACKLOG = 64;

// Spawn this on the runtime for every data channel the peer opens.
boost::asio::awaitable<void> handle_control_channel(std::shared_ptr<ControlState> state,
                                                    std::shared_ptr<rtc::DataChannel> channel);

}  // namespace nimbrolan::control
