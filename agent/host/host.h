// The host: registers the device with the signalling server, then runs the host loop on the same
// connection until it is stopped or fails. One run_host call uses exactly one connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/host/attempt_window.h"
#include "agent/host/session.h"
#include "auth/device_key.h"
#include "common/error.h"
#include "common/runtime/channel.h"

namespace nimbrolan::host {

inline constexpr std::string_view LOG_TARGET = "nimbrolan_agent::host";

// What the host reports, in the order it happens.
struct HostStatus {
    enum class Kind : std::uint8_t {
        Online,    // detail: the device ID
        Password,  // detail: the new session password
        Waiting,
        ViewerJoined,
        ViewerAuthenticated,
        AuthFailed,
        LockedOut,
        Answered,
        SessionFailed,  // detail: the error text of the failed start
    };
    Kind kind;
    std::optional<std::string> detail;

    static HostStatus online(std::string device_id) { return {Kind::Online, std::move(device_id)}; }
    static HostStatus password(std::string password) { return {Kind::Password, std::move(password)}; }
    static HostStatus session_failed(std::string text) { return {Kind::SessionFailed, std::move(text)}; }
    static HostStatus of(Kind kind) { return {kind, std::nullopt}; }

    friend bool operator==(const HostStatus&, const HostStatus&) = default;
};

// "online", "password", "waiting", "viewer_joined", ...: the state names the page sees.
std::string_view state_name(HostStatus::Kind kind);

// Receives every status inline, in order; must not wait.
using StatusSink = std::function<void(HostStatus)>;

// One-byte commands from the desktop. Any other value acts as Stop.
enum class HostControl : std::uint8_t { NewPassword = 0, DisconnectViewer = 1, Stop = 2 };
inline constexpr std::size_t HOST_CONTROL_CAPACITY = 8;

struct HostConfig {
    StatusSink status_sink;
    std::string device_name;
    std::shared_ptr<const auth::DeviceSigningKey> signing_key;
    // Exactly as the user gave it; trailing slashes are removed only to build the endpoint.
    std::string server_address;
    rt::Receiver<std::uint8_t> command_receiver;
    SessionConfig session_template;

    // The sessions this build can start, and the clock of the attempt window.
    std::shared_ptr<SessionStarter> sessions;
    MonotonicClock clock = system_monotonic_clock();
};

inline constexpr std::chrono::seconds REGISTRATION_TIMEOUT{10};
inline constexpr std::string_view DEVICE_ENDPOINT_PATH = "/device";
inline constexpr std::string_view PLATFORM_NAME = "macos";

// The server address without its trailing slashes, followed by "/device".
std::string device_endpoint(std::string_view server_address);

// Runs one host to its end: nothing after Stop or a closed command queue, else the error.
boost::asio::awaitable<Status> run_host(HostConfig config);

}  // namespace nimbrolan::host
