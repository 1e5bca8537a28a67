// nimbrolan-host-runner --server URL [--allow-block-input] [--key-file PATH] [--name NAME]
//
// Runs one host loop for tests and acceptance checks. Each host status goes to standard output as one
// JSON line {"state":...,"detail":...}; the log goes to standard error. Standard input takes one command
// per line: new-password, disconnect, stop; the end of input acts as stop. Exits 0 after "stopped" and
// 1 after "error".
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "agent/host/host.h"
#include "agent/session/session.h"
#include "auth/device_key.h"
#include "common/log.h"
#include "common/malloc_settings.h"
#include "common/runtime/runtime.h"
#include "tests/support/key_file_store.h"

namespace {

using namespace nimbrolan;

constexpr const char* kUsage =
    "usage: nimbrolan-host-runner --server URL [--allow-block-input] [--key-file PATH] [--name NAME]\n";
constexpr std::string_view kDeviceNameFallback = "Nimbrolan";

struct Options {
    std::string server;
    bool allow_block_input = false;
    std::optional<std::string> key_file;
    std::optional<std::string> name;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    bool have_server = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--server" && has_value) {
            options.server = argv[++i];
            have_server = true;
        } else if (arg == "--allow-block-input") {
            options.allow_block_input = true;
        } else if (arg == "--key-file" && has_value) {
            options.key_file = argv[++i];
        } else if (arg == "--name" && has_value) {
            options.name = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    if (!have_server) return std::nullopt;
    return options;
}

// The kernel host name, cut at its first zero byte; the fallback when it cannot be read or is not UTF-8.
std::string kernel_host_name() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::string(kDeviceNameFallback);
    std::string name(buffer, ::strnlen(buffer, sizeof buffer));
    nlohmann::json probe = name;
    try {
        (void)probe.dump();
    } catch (const nlohmann::json::exception&) {
        return std::string(kDeviceNameFallback);
    }
    return name;
}

// A store that never finds a key and keeps nothing: a fresh device key for every run.
class EphemeralKeyStore final : public auth::DeviceKeyStore {
  public:
    Result<std::optional<auth::DeviceKey>> load() override { return std::optional<auth::DeviceKey>{}; }
    Status save(const auth::DeviceKey&) override { return {}; }
};

std::mutex g_stdout_mutex;

void print_status(std::string_view state, const std::optional<std::string>& detail) {
    nlohmann::ordered_json line;
    line["state"] = state;
    line["detail"] = detail ? nlohmann::ordered_json(*detail) : nlohmann::ordered_json(nullptr);
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard lock(g_stdout_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    nimbrolan::configure_malloc();  // as the desktop program does: the host's memory is measured here
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    log::install(log::Filter::from_variable(std::getenv(std::string(log::kFilterVariable).c_str())), false,
                 stderr);

    rt::Runtime runtime;

    std::unique_ptr<auth::DeviceKeyStore> store;
    if (options->key_file) {
        store = std::make_unique<testing::KeyFileStore>(*options->key_file);
    } else {
        store = std::make_unique<EphemeralKeyStore>();
    }
    auto key = auth::load_or_create_device_key(std::move(store));
    if (!key) {
        print_status("error", key.error().chain());
        std::fflush(stderr);
        std::_Exit(1);
    }

    auto [commands, command_receiver] = rt::make_channel<std::uint8_t>(host::HOST_CONTROL_CAPACITY);
    host::HostConfig config{
        .status_sink =
            [](host::HostStatus status) { print_status(host::state_name(status.kind), status.detail); },
        .device_name = options->name ? *options->name : kernel_host_name(),
        .signing_key = std::move(*key),
        .server_address = options->server,
        .command_receiver = std::move(command_receiver),
        .session_template = host::SessionConfig{.allow_block_input = options->allow_block_input},
        .sessions = session::webrtc_sessions(),
    };

    // Commands from standard input; the end of input is a stop. The thread is left behind at exit.
    std::thread([commands = std::move(commands)]() mutable {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            host::HostControl command;
            if (line == "new-password") {
                command = host::HostControl::NewPassword;
            } else if (line == "disconnect") {
                command = host::HostControl::DisconnectViewer;
            } else if (line == "stop") {
                command = host::HostControl::Stop;
            } else {
                LOG_WARN("nimbrolan_host_runner", "unknown command", log::text("line", line));
                continue;
            }
            if (commands.blocking_send(static_cast<std::uint8_t>(command)) != rt::SendStatus::sent) return;
        }
        commands.blocking_send(static_cast<std::uint8_t>(host::HostControl::Stop));
    }).detach();

    Status result = runtime.block_on(host::run_host(std::move(config)));
    if (result) {
        print_status("stopped", std::nullopt);
    } else {
        print_status("error", result.error().chain());
    }
    std::fflush(stderr);
    std::_Exit(result ? 0 : 1);
}
