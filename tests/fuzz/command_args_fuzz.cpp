// Calls the command table's commands with arbitrary argument text: the first byte picks the command,
// the rest is the JSON the page would send. Besides "never crashes", checks that every recognised call
// answers exactly once, that a refusal is the argument error naming that command (or a text of the
// command's own), in valid UTF-8, and that a success is valid JSON. Nothing reaches the machine: the key
// store always fails and no session can start.
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "agent/protocol/json_reader.h"
#include "common/text.h"
#include "desktop/core/command_table.h"
#include "desktop/core/command_table_options.h"

namespace {

using namespace nimbrolan;

void check(bool condition) {
    if (!condition) std::abort();
}

class RefusingStore final : public auth::DeviceKeyStore {
  public:
    Result<std::optional<auth::DeviceKey>> load() override { return Error("no store while fuzzing"); }
    Status save(const auth::DeviceKey&) override { return Error("no store while fuzzing"); }
};

class NoSessions final : public host::SessionStarter {
  public:
    boost::asio::awaitable<Result<host::StartedSession>> start_session(std::string, host::SessionConfig,
                                                                       rt::Sender<protocol::Signal>) override {
        co_return Error("no sessions while fuzzing");
    }
};

constexpr std::string_view kCommands[] = {
    "host_start",        "host_stop",            "host_new_password", "host_disconnect_viewer", "selfview_start",
    "selfview_stop",     "dev_autostart",        "log_viewer_stats",  "viewer_auth_start",      "viewer_auth_finish",
    "viewer_sign_offer", "viewer_verify_answer", "viewer_auth_end",
};

// Texts a command may answer besides the argument error.
constexpr std::string_view kOwnTexts[] = {
    "no store while fuzzing", "no sessions while fuzzing", "no handshake in progress", "wrong_password",
    "handshake not complete", "SDP has no DTLS fingerprint",
    "DTLS fingerprint is not authenticated",
};

desktop::CommandTable& table() {
    static auto instance = [] {
        desktop::CommandTableOptions options;
        options.device_key_store = [] { return std::make_unique<RefusingStore>(); };
        options.sessions = std::make_shared<NoSessions>();
        options.device_name = [] { return std::string("fuzz"); };
        return desktop::make_command_table([](std::string_view, std::string) {}, std::move(options));
    }();
    return *instance;
}

desktop::CommandReply call(std::string_view name, std::string_view args) {
    auto promise = std::make_shared<std::promise<desktop::CommandReply>>();
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto future = promise->get_future();
    const bool recognised = table().handle_invoke(name, args, [promise, answers](desktop::CommandReply reply) {
        check(answers->fetch_add(1) == 0);
        promise->set_value(std::move(reply));
    });
    check(recognised);
    return future.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view command = kCommands[data[0] % std::size(kCommands)];
    const std::string_view args(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto reply = call(command, args);
    check(text::is_valid_utf8(reply.body));
    if (reply.ok) {
        check(protocol::json::parse_strict(reply.body).ok());
        if (command == "viewer_auth_start") {
            // Keeps the table's handshakes from piling up over millions of inputs.
            auto started = protocol::json::parse_strict(reply.body);
            const auto handle = std::to_string(started->items.at(0).unsigned_number);
            check(call("viewer_auth_end", "{\"handle\":" + handle + "}").ok);
        }
    } else {
        bool known = reply.body.starts_with("invalid args ") &&
                     reply.body.find("for command `" + std::string(command) + "`: ") != std::string::npos;
        for (const auto own : kOwnTexts) known = known || reply.body == own;
        check(known);
    }
    return 0;
}
