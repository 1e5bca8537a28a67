#include "desktop/core/hosting.h"

#include "agent/protocol/json_writer.h"

namespace nimbrolan::desktop {

using boost::asio::awaitable;

std::string host_status_payload(std::string_view state, const std::optional<std::string>& detail) {
    std::string out = "{\"state\":";
    protocol::json::append_string(out, state);
    out += ",\"detail\":";
    if (detail) {
        protocol::json::append_string(out, *detail);
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

Hosting::Hosting(rt::Runtime& runtime, EventEmitter emit, CommandTableOptions options)
    : runtime_(runtime), emit_(std::move(emit)), options_(std::move(options)) {}

void Hosting::emit_host_status(std::uint64_t generation, std::string_view state,
                               const std::optional<std::string>& detail) {
    std::lock_guard lock(events_mutex_);
    if (generation != shown_ || !emit_) return;
    emit_(HOST_STATUS_EVENT, host_status_payload(state, detail));
}

awaitable<Status> Hosting::host_start(std::string server, bool allow_block_input, std::uint64_t page) {
    std::shared_ptr<const auth::DeviceSigningKey> key;
    {
        auto identity = co_await identity_mutex_.lock();
        if (!identity_) {
            // The store blocks on D-Bus: on the blocking pool, with the lock held so that the key is
            // loaded or created once however many starts wait here.
            auto load = [store = options_.device_key_store()]() mutable {
                return auth::load_or_create_device_key(std::move(store));
            };
            auto loaded = co_await rt::run_blocking(runtime_.blocking_executor(), std::move(load));
            if (!loaded.ok()) co_return std::move(loaded).error();
            identity_ = std::move(*loaded);
        }
        key = identity_;
    }

    auto [sender, receiver] = rt::make_channel<std::uint8_t>(host::HOST_CONTROL_CAPACITY);
    std::uint64_t generation = 0;
    {
        auto guard = co_await commands_mutex_.lock();
        {
            std::lock_guard lock(events_mutex_);
            if (page != page_) co_return Error("the page that asked for this host has gone");
            // From here on the host that runs now is replaced: its events are no longer the page's.
            generation = ++generations_;
            shown_ = generation;
        }
        commands_page_ = page;
        auto old = std::exchange(commands_, std::move(sender));
        if (old) {
            // The old host may have ended already: then the send fails, which is fine.
            (void)co_await old->send(static_cast<std::uint8_t>(host::HostControl::Stop));
        }
    }

    host::SessionConfig session_template;
    session_template.allow_block_input = allow_block_input;
    host::HostConfig config{
        .status_sink =
            [this, generation](host::HostStatus status) {
                emit_host_status(generation, host::state_name(status.kind), status.detail);
            },
        .device_name = options_.device_name(),
        .signing_key = std::move(key),
        .server_address = std::move(server),
        .command_receiver = std::move(receiver),
        .session_template = std::move(session_template),
        .sessions = options_.sessions,
    };
    auto task = [this, config = std::move(config), generation]() mutable {
        return host_task(std::move(config), generation);
    };
    runtime_.spawn(std::move(task));
    co_return Status{};
}

awaitable<void> Hosting::host_task(host::HostConfig config, std::uint64_t generation) {
    const Status result = co_await host::run_host(std::move(config));
    if (result.ok()) {
        emit_host_status(generation, "stopped", std::nullopt);
    } else {
        emit_host_status(generation, "error", result.error().chain());
    }
}

void Hosting::page_gone(std::uint64_t page) {
    {
        std::lock_guard lock(events_mutex_);
        page_ = page;
        // Only a start made for `page` can be shown now, and none has been made yet.
        shown_ = 0;
    }
    runtime_.spawn([this, page] { return stop_hosts_before(page); });
}

awaitable<void> Hosting::stop_hosts_before(std::uint64_t page) {
    auto guard = co_await commands_mutex_.lock();
    // A start made for the new page may have come first; it replaced the old host itself.
    if (!commands_ || commands_page_ >= page) co_return;
    (void)co_await commands_->send(static_cast<std::uint8_t>(host::HostControl::Stop));
    commands_.reset();
}

awaitable<void> Hosting::send_host_control(host::HostControl value) {
    auto guard = co_await commands_mutex_.lock();
    // A host that has ended refuses the send; the command still succeeds.
    if (commands_) (void)co_await commands_->send(static_cast<std::uint8_t>(value));
}

awaitable<void> Hosting::host_stop() {
    co_await send_host_control(host::HostControl::Stop);
    auto guard = co_await commands_mutex_.lock();
    commands_.reset();
}

}  // namespace nimbrolan::desktop
