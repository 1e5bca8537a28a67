// The dispatcher: the thirteen commands by exact name, their arguments, and the states behind them.
#include "desktop/core/command_table.h"

#include <array>
#include <atomic>
#include <exception>
#include <string>
#include <utility>

#include "agent/protocol/json_writer.h"
#include "agent/session/session.h"
#include "auth/constants.h"
#include "auth/credential_key_store.h"
#include "auth/sdp.h"
#include "common/runtime/async_mutex.h"
#include "common/runtime/runtime.h"
#include "desktop/core/arguments.h"
#include "desktop/core/command_table_options.h"
#include "desktop/core/device_name.h"
#include "desktop/core/hosting.h"
#include "desktop/core/sync_commands.h"
#include "desktop/core/viewer_auth.h"

namespace nimbrolan::desktop {
namespace {

using boost::asio::awaitable;

CommandReply success(std::string json) { return {true, std::move(json)}; }
CommandReply null_reply() { return {true, "null"}; }
CommandReply failure(const Error& error) { return {false, error.chain()}; }

std::string json_string(std::string_view s) {
    std::string out;
    protocol::json::append_string(out, s);
    return out;
}

// The managed state SelfView: at most one self-view session.
struct SelfView {
    rt::AsyncMutex mutex;
    std::unique_ptr<host::Session> session;  // guarded by mutex
    std::uint64_t page = 0;                  // the page that started it; same guard
};

constexpr std::string_view kPageGone = "the page that made this call has gone";

class Table final : public CommandTable {
  public:
    Table(EventEmitter emit, CommandTableOptions options)
        : options_(with_defaults(std::move(options))), hosting_(runtime_, std::move(emit), options_) {}

    // Tasks still running end at their next wait, before the states they use go away; calls they
    // leave unanswered stay so (the page is going away with the table).
    ~Table() override {
        closing_ = true;
        runtime_.shutdown();
    }

    bool handle_invoke(std::string_view name, std::string_view args_json, Responder respond) override;
    void page_gone() override;

  private:
    using Sync = CommandReply (Table::*)(std::string_view command, const json::Value& args);
    // `page` is the page the call came from.
    using Async = awaitable<CommandReply> (Table::*)(std::string_view command, const json::Value& args,
                                                     std::uint64_t page);
    struct Command {
        std::string_view name;
        Sync sync = nullptr;
        Async async = nullptr;
    };
    static const std::array<Command, 13> kCommands;

    // Hosting.
    awaitable<CommandReply> host_start(std::string_view command, const json::Value& args, std::uint64_t page);
    awaitable<CommandReply> host_stop(std::string_view command, const json::Value& args, std::uint64_t page);
    awaitable<CommandReply> host_new_password(std::string_view command, const json::Value& args, std::uint64_t page);
    awaitable<CommandReply> host_disconnect_viewer(std::string_view command, const json::Value& args, std::uint64_t page);
    // Self-view.
    awaitable<CommandReply> selfview_start(std::string_view command, const json::Value& args, std::uint64_t page);
    awaitable<CommandReply> selfview_stop(std::string_view command, const json::Value& args, std::uint64_t page);
    // Synchronous.
    CommandReply dev_autostart(std::string_view command, const json::Value& args);
    CommandReply log_viewer_stats(std::string_view command, const json::Value& args);
    CommandReply viewer_auth_start(std::string_view command, const json::Value& args);
    CommandReply viewer_auth_finish(std::string_view command, const json::Value& args);
    CommandReply viewer_sign_offer(std::string_view command, const json::Value& args);
    CommandReply viewer_verify_answer(std::string_view command, const json::Value& args);
    CommandReply viewer_auth_end(std::string_view command, const json::Value& args);

    awaitable<void> run_async(const Command& command, std::string args_json, Responder respond, std::uint64_t page);
    awaitable<void> close_selfview_before(std::uint64_t page);

    std::atomic<bool> closing_{false};
    // The current page: 0 for the first, one more each time a page goes. Written on the calling thread.
    std::atomic<std::uint64_t> page_{0};
    rt::Runtime runtime_;
    CommandTableOptions options_;
    SelfView selfview_;
    ViewerAuth viewer_auth_;
    Hosting hosting_;
};

// Matched by exact name: a different letter case or one character more is not a command.
const std::array<Table::Command, 13> Table::kCommands = {{
    {"host_start", nullptr, &Table::host_start},
    {"host_stop", nullptr, &Table::host_stop},
    {"host_new_password", nullptr, &Table::host_new_password},
    {"host_disconnect_viewer", nullptr, &Table::host_disconnect_viewer},
    {"selfview_start", nullptr, &Table::selfview_start},
    {"selfview_stop", nullptr, &Table::selfview_stop},
    {"dev_autostart", &Table::dev_autostart, nullptr},
    {"log_viewer_stats", &Table::log_viewer_stats, nullptr},
    {"viewer_auth_start", &Table::viewer_auth_start, nullptr},
    {"viewer_auth_finish", &Table::viewer_auth_finish, nullptr},
    {"viewer_sign_offer", &Table::viewer_sign_offer, nullptr},
    {"viewer_verify_answer", &Table::viewer_verify_answer, nullptr},
    {"viewer_auth_end", &Table::viewer_auth_end, nullptr},
}};

bool Table::handle_invoke(std::string_view name, std::string_view args_json, Responder respond) {
    const Command* command = nullptr;
    for (const auto& candidate : kCommands) {
        if (candidate.name == name) command = &candidate;
    }
    if (command == nullptr) return false;

    if (command->sync != nullptr) {
        auto args = parse_arguments(command->name, args_json);
        respond(args.ok() ? (this->*command->sync)(command->name, *args) : failure(args.error()));
        return true;
    }
    // The task decodes the arguments itself; nothing keeps or awaits it.
    auto task = [this, command, args = std::string(args_json), respond = std::move(respond),
                 page = page_.load()]() mutable { return run_async(*command, std::move(args), std::move(respond), page); };
    runtime_.spawn(std::move(task));
    return true;
}

void Table::page_gone() {
    const std::uint64_t page = page_.fetch_add(1) + 1;
    viewer_auth_.forget_all();
    hosting_.page_gone(page);
    runtime_.spawn([this, page] { return close_selfview_before(page); });
}

awaitable<void> Table::run_async(const Command& command, std::string args_json, Responder respond,
                                 std::uint64_t page) {
    CommandReply reply;
    try {
        auto args = parse_arguments(command.name, args_json);
        if (args.ok()) {
            reply = co_await (this->*command.async)(command.name, *args, page);
        } else {
            reply = failure(args.error());
        }
    } catch (const std::exception& e) {
        if (closing_) throw;
        reply = failure(Error(e.what()));
    }
    respond(std::move(reply));
}

// ---- hosting ----

awaitable<CommandReply> Table::host_start(std::string_view, const json::Value& json_args, std::uint64_t page) {
    auto args = decode_host_start(json_args);
    if (!args.ok()) co_return failure(args.error());
    const Status started = co_await hosting_.host_start(std::move(args->server), args->allow_block_input, page);
    co_return started.ok() ? null_reply() : failure(started.error());
}

awaitable<CommandReply> Table::host_stop(std::string_view, const json::Value&, std::uint64_t) {
    co_await hosting_.host_stop();
    co_return null_reply();
}

awaitable<CommandReply> Table::host_new_password(std::string_view, const json::Value&, std::uint64_t) {
    co_await hosting_.send_host_control(host::HostControl::NewPassword);
    co_return null_reply();
}

awaitable<CommandReply> Table::host_disconnect_viewer(std::string_view, const json::Value&, std::uint64_t) {
    co_await hosting_.send_host_control(host::HostControl::DisconnectViewer);
    co_return null_reply();
}

// ---- self-view ----

awaitable<CommandReply> Table::selfview_start(std::string_view, const json::Value& json_args, std::uint64_t page) {
    auto args = decode_selfview_start(json_args);
    if (!args.ok()) co_return failure(args.error());

    // Held across the close of the old session and the whole start: calls meanwhile wait their turn.
    auto guard = co_await selfview_.mutex.lock();
    // A page that has gone neither ends the next page's session nor starts one.
    if (page != page_.load()) co_return failure(Error(std::string(kPageGone)));
    if (auto old = std::move(selfview_.session)) {
        (void)co_await old->close();  // a failed close does not stop the new start
    }
    // No STUN or TURN and no candidate queue: the answer waits for gathering and carries every
    // candidate; the viewer may not block local input here.
    host::SessionConfig config;
    config.allow_block_input = false;
    // The offer comes from the app's own page over the bridge, not over the signalling path: its own
    // fingerprint is the one its DTLS certificate must match.
    std::string fingerprint = auth::sdp_fingerprint(args->offer_sdp).value_or("");
    auto started =
        co_await options_.sessions->start_session(std::move(args->offer_sdp), std::move(fingerprint), config, {});
    if (!started.ok()) co_return failure(started.error());
    if (page != page_.load()) {
        // The page went while the session started: nobody will stop it, so it ends here.
        (void)co_await started->session->close();
        co_return failure(Error(std::string(kPageGone)));
    }
    selfview_.session = std::move(started->session);
    selfview_.page = page;
    co_return success(json_string(started->answer_sdp));
}

awaitable<void> Table::close_selfview_before(std::uint64_t page) {
    auto guard = co_await selfview_.mutex.lock();
    // A start made for the new page may have come first; its session stays.
    if (!selfview_.session || selfview_.page >= page) co_return;
    auto session = std::move(selfview_.session);
    (void)co_await session->close();
}

awaitable<CommandReply> Table::selfview_stop(std::string_view, const json::Value&, std::uint64_t) {
    auto guard = co_await selfview_.mutex.lock();
    auto session = std::move(selfview_.session);
    if (!session) co_return null_reply();
    const Status closed = co_await session->close();
    session.reset();
    co_return closed.ok() ? null_reply() : failure(closed.error());
}

// ---- synchronous ----

CommandReply Table::dev_autostart(std::string_view, const json::Value&) { return success(desktop::dev_autostart()); }

CommandReply Table::log_viewer_stats(std::string_view, const json::Value& json_args) {
    auto stats = decode_log_viewer_stats(json_args);
    if (!stats.ok()) return failure(stats.error());
    desktop::log_viewer_stats(*stats);
    return null_reply();
}

CommandReply Table::viewer_auth_start(std::string_view, const json::Value& json_args) {
    auto args = decode_viewer_auth_start(json_args);
    if (!args.ok()) return failure(args.error());
    const auto started = viewer_auth_.start(args->device_id, args->password);
    return success("{\"handle\":" + std::to_string(started.handle) + ",\"message\":" + json_string(started.message) +
                   "}");
}

CommandReply Table::viewer_auth_finish(std::string_view, const json::Value& json_args) {
    auto args = decode_viewer_auth_finish(json_args);
    if (!args.ok()) return failure(args.error());
    auto viewer_proof = viewer_auth_.finish(args->handle, args->message, args->proof);
    return viewer_proof.ok() ? success(json_string(*viewer_proof)) : failure(viewer_proof.error());
}

CommandReply Table::viewer_sign_offer(std::string_view, const json::Value& json_args) {
    auto args = decode_viewer_sign_offer(json_args);
    if (!args.ok()) return failure(args.error());
    auto tag = viewer_auth_.sign_offer(args->handle, args->sdp);
    return tag.ok() ? success(json_string(*tag)) : failure(tag.error());
}

CommandReply Table::viewer_verify_answer(std::string_view, const json::Value& json_args) {
    auto args = decode_viewer_verify_answer(json_args);
    if (!args.ok()) return failure(args.error());
    const Status verified = viewer_auth_.verify_answer(args->handle, args->sdp, args->auth);
    return verified.ok() ? null_reply() : failure(verified.error());
}

CommandReply Table::viewer_auth_end(std::string_view, const json::Value& json_args) {
    auto args = decode_viewer_auth_end(json_args);
    if (!args.ok()) return failure(args.error());
    viewer_auth_.end(args->handle);
    return null_reply();
}

}  // namespace

CommandTableOptions with_defaults(CommandTableOptions options) {
    if (!options.device_key_store) {
        options.device_key_store = [] {
            return std::make_unique<auth::CredentialKeyStore>(std::string(auth::APPLICATION_IDENTIFIER));
        };
    }
    if (!options.sessions) options.sessions = session::webrtc_sessions();
    if (!options.device_name) options.device_name = kernel_device_name;
    return options;
}

std::unique_ptr<CommandTable> make_command_table(EventEmitter emit, CommandTableOptions options) {
    return std::make_unique<Table>(std::move(emit), std::move(options));
}

std::unique_ptr<CommandTable> make_command_table(EventEmitter emit) {
    return make_command_table(std::move(emit), CommandTableOptions{});
}

}  // namespace nimbrolan::desktop
