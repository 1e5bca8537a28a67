// The hosting commands: start, stop and steer the one host loop, and report its status to the page as
// "host-status" events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/host/host.h"
#include "auth/device_key.h"
#include "common/error.h"
#include "common/runtime/async_mutex.h"
#include "common/runtime/channel.h"
#include "common/runtime/runtime.h"
#include "desktop/core/command_table_options.h"

namespace nimbrolan::desktop {

inline constexpr std::string_view HOST_STATUS_EVENT = "host-status";

// {"state":...,"detail":...} written compactly; detail null when absent.
std::string host_status_payload(std::string_view state, const std::optional<std::string>& detail);

// The managed state Host and the commands that use it.
class Hosting {
  public:
    Hosting(rt::Runtime& runtime, EventEmitter emit, CommandTableOptions options);

    // Loads the device key once per process, replaces a running host and starts the new one; answers
    // before the new host has registered. The error is the device key's whole chain.
    boost::asio::awaitable<Status> host_start(std::string server, bool allow_block_input);
    boost::asio::awaitable<void> host_stop();
    boost::asio::awaitable<void> send_host_control(host::HostControl value);

  private:
    boost::asio::awaitable<void> host_task(host::HostConfig config);
    void emit_host_status(std::string_view state, const std::optional<std::string>& detail);

    rt::Runtime& runtime_;
    EventEmitter emit_;
    CommandTableOptions options_;

    rt::AsyncMutex commands_mutex_;
    std::optional<rt::Sender<std::uint8_t>> commands_;  // guarded by commands_mutex_
    rt::AsyncMutex identity_mutex_;
    std::shared_ptr<const auth::DeviceSigningKey> identity_;  // guarded by identity_mutex_
};

}  // namespace nimbrolan::desktop
