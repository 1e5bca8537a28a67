// handle_control_channel for a data channel of the WebRTC adapter.
#pragma once

#include <cstddef>
#include <memory>

#include "agent/control/control_channel.h"
#include "agent/rtc/data_channel.h"

namespace nimbrolan::control {

// What may wait between the connection's event thread and the control task, in messages and in
// bytes of message data. The event thread never waits for the task: it also carries the connection's
// state changes, candidates and sample-write completions. So messages that arrive while the task is
// busy (a block starting or stopping) wait here, in order, and none is lost. The bounds are far above
// what a viewer sends while a block starts (under a second); only a flood reaches them, and what does
// not fit is dropped like a message that finds the input queue full.
inline constexpr std::size_t CONTROL_CHANNEL_BACKLOG = 4096;
inline constexpr std::size_t CONTROL_CHANNEL_BACKLOG_BYTES = 1024 * 1024;

// Spawn this on the runtime for every data channel the peer opens.
boost::asio::awaitable<void> handle_control_channel(std::shared_ptr<ControlState> state,
                                                    std::shared_ptr<rtc::DataChannel> channel);

}  // namespace nimbrolan::control
