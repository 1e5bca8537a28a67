// The session's side of the viewer's "control" data channel: input messages go to the input
// thread's queue, block requests start and stop the local input block.
//
// Every session has one ControlState, shared by its event handler, every control-channel task and
// every release task. handle_control_channel runs once per data channel the viewer opens;
// end_remote_input runs when the connection goes down.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/input/block/input_block.h"
#include "agent/input/input.h"
#include "common/runtime/channel.h"

namespace nimbrolan::control {

inline constexpr std::string_view LOG_TARGET = "nimbrolan_agent::session";
inline constexpr std::string_view CONTROL_CHANNEL_LABEL = "control";

struct ControlState {
    // The input thread's queue. Closed when the connection ends for good (end_remote_input), or at
    // the latest when the last state goes; the thread then lets go of every key and button it holds
    // and ends.
    std::mutex input_mutex;
    input::InputSender input_tx;  // guarded by input_mutex
    // At most one blocker, running or stopped. Never held across an await.
    std::mutex blocker_mutex;
    std::optional<input::InputBlocker> blocker;
    // Whether the host's user allowed the viewer to lock local input.
    bool allow_block_input = false;
    // How a block starts; blocks the calling thread, so it runs on the blocking pool.
    std::function<input::InputBlocker()> start_block;
};

// A state whose blocks start with `start_block` (the X11 tap on $DISPLAY in the program).
std::shared_ptr<ControlState> make_control_state(input::InputSender input_tx, bool allow_block_input,
                                                 std::function<input::InputBlocker()> start_block);

// Reads one data channel's messages until it ends, then releases the block. `label` is the
// channel's label (nothing when it cannot be read); a channel not labelled exactly "control" is not
// read at all. `messages` carries each message's bytes, text and binary alike, and closes when the
// channel ends; `taken`, when set, hears the size of each message as it leaves the queue. Runs on
// the asynchronous runtime; block starts and stops go to its blocking pool.
boost::asio::awaitable<void> handle_control_channel(std::shared_ptr<ControlState> state,
                                                    std::optional<std::string> label,
                                                    rt::Receiver<std::vector<std::uint8_t>> messages,
                                                    std::function<void(std::size_t)> taken = {});

// Takes the blocker out of the slot, if any, and stops it on the blocking pool.
boost::asio::awaitable<void> release_input_block(std::shared_ptr<ControlState> state);

// The connection is over for good: closes the input queue, so that nothing the viewer still holds
// stays down while the session waits to be dropped, and releases the block. Later input messages
// are dropped silently.
boost::asio::awaitable<void> end_remote_input(std::shared_ptr<ControlState> state);

}  // namespace nimbrolan::control
