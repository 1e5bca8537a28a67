// The hosting commands: start, stop and steer the one host loop, and report its status to the page as
// "host-status" events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
//
// The page sees one host at a time: the one started last. Each host_start gives its host a new
// generation, and a host's events reach the page only while its generation is the current one, so a
// replaced host's late "stopped" or "error" never lands after its successor's "online". A host ended by
// host_stop stays current and still reports its "stopped".
//
// Each call carries the page it came from (a number that grows each time the page goes away, see
// CommandTable::page_gone). A page that has gone takes its host with it, and a start it asked for but
// that had not started yet starts nothing.
class Hosting {
  public:
    Hosting(rt::Runtime& runtime, EventEmitter emit, CommandTableOptions options);

    // Loads the device key once per process, replaces a running host and starts the new one; answers
    // before the new host has registered. The error is the device key's whole chain, or a text saying
    // that `page` has gone.
    boost::asio::awaitable<Status> host_start(std::string server, bool allow_block_input, std::uint64_t page);
    boost::asio::awaitable<void> host_stop();
    boost::asio::awaitable<void> send_host_control(host::HostControl value);

    // Every page before `page` has gone: from now on no event of a host they started is delivered, and
    // that host is stopped (by a task on the runtime, which this does not wait for).
    void page_gone(std::uint64_t page);

  private:
    boost::asio::awaitable<void> host_task(host::HostConfig config, std::uint64_t generation);
    boost::asio::awaitable<void> stop_hosts_before(std::uint64_t page);
    // Emits the status if `generation` is the host the page sees.
    void emit_host_status(std::uint64_t generation, std::string_view state, const std::optional<std::string>& detail);

    rt::Runtime& runtime_;
    EventEmitter emit_;
    CommandTableOptions options_;

    rt::AsyncMutex commands_mutex_;
    std::optional<rt::Sender<std::uint8_t>> commands_;  // guarded by commands_mutex_
    std::uint64_t commands_page_ = 0;                   // the page that started that host; same guard
    rt::AsyncMutex identity_mutex_;
    std::shared_ptr<const auth::DeviceSigningKey> identity_;  // guarded by identity_mutex_

    // Held while an event is checked and handed on, so that a host replaced meanwhile cannot slip one in
    // after its successor's.
    std::mutex events_mutex_;
    std::uint64_t generations_ = 0;  // the last generation given out; guarded by events_mutex_
    std::uint64_t shown_ = 0;        // the generation whose events are delivered, 0 for none; same guard
    std::uint64_t page_ = 0;         // the current page; same guard
};

}  // namespace nimbrolan::desktop
