// The messages of the signalling protocol: what the server sends (ServerMessage), what a device
// sends (ClientMessage), and what device and viewer relay to each other through it (Signal).
//
// Each message is one JSON object whose "type" member holds the variant's tag in snake_case beside
// the variant's own members. Here every tagged union is a std::variant of one small struct per
// variant, named after the variant; the variants of ServerMessage and ClientMessage live in the
// namespaces `server` and `client` (both have a `Signal`, and the server's `Error` would hide
// nimbrolan::Error).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace nimbrolan::protocol {

// The `code` of a server `Error`.
enum class ErrorCode { BadHello, DeviceOffline, DeviceBusy };

// Why the device refused a handshake message or an offer.
enum class RejectReason { WrongPassword, TooManyAttempts, Protocol };

// "bad_hello", "device_offline", ...
std::string_view wire_name(ErrorCode code);
std::string_view wire_name(RejectReason reason);

struct IceServer {
    std::vector<std::string> urls;
    std::string username;    // "" when the server gave none
    std::string credential;  // "" when the server gave none; never shown in the text form
    friend bool operator==(const IceServer&, const IceServer&) = default;
};

// Signal variants, relayed unchanged between device and viewer.
struct PakeStart {
    std::string message;  // base64 of the viewer's key-exchange message
    friend bool operator==(const PakeStart&, const PakeStart&) = default;
};
struct PakeReply {
    std::string message;  // base64 of the device's key-exchange message
    std::string proof;    // base64 of the device's proof tag
    friend bool operator==(const PakeReply&, const PakeReply&) = default;
};
struct PakeConfirm {
    std::string proof;  // base64 of the viewer's proof tag
    friend bool operator==(const PakeConfirm&, const PakeConfirm&) = default;
};
struct Rejected {
    RejectReason reason = RejectReason::Protocol;
    friend bool operator==(const Rejected&, const Rejected&) = default;
};
struct Offer {
    std::string sdp;
    std::string auth;  // base64 of the tag over the offer's DTLS fingerprint
    friend bool operator==(const Offer&, const Offer&) = default;
};
struct Answer {
    std::string sdp;
    std::string auth;  // base64 of the tag over the answer's DTLS fingerprint
    friend bool operator==(const Answer&, const Answer&) = default;
};
struct IceCandidate {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};
struct Hangup {
    std::optional<std::string> reason;
    friend bool operator==(const Hangup&, const Hangup&) = default;
};

using Signal = std::variant<PakeStart, PakeReply, PakeConfirm, Rejected, Offer, Answer, IceCandidate, Hangup>;

namespace server {
struct Challenge {
    std::string nonce;  // base64 of the bytes the device signs
    friend bool operator==(const Challenge&, const Challenge&) = default;
};
struct Welcome {
    std::string device_id;
    friend bool operator==(const Welcome&, const Welcome&) = default;
};
struct Error {
    ErrorCode code = ErrorCode::BadHello;
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};
struct IceServers {
    std::vector<IceServer> servers;
    friend bool operator==(const IceServers&, const IceServers&) = default;
};
struct PeerJoined {
    friend bool operator==(const PeerJoined&, const PeerJoined&) = default;
};
struct PeerLeft {
    friend bool operator==(const PeerLeft&, const PeerLeft&) = default;
};
struct Signal {
    protocol::Signal signal;
    friend bool operator==(const Signal&, const Signal&) = default;
};
}  // namespace server

using ServerMessage = std::variant<server::Challenge, server::Welcome, server::Error, server::IceServers,
                                   server::PeerJoined, server::PeerLeft, server::Signal>;

namespace client {
struct Hello {
    std::string public_key;  // base64 of the device's Ed25519 public key
    std::string signature;   // base64 of the signature over the registration label and the nonce
    std::string name;        // the device name; any bytes, written as UTF-8
    std::string platform;
    friend bool operator==(const Hello&, const Hello&) = default;
};
struct Signal {
    protocol::Signal signal;
    friend bool operator==(const Signal&, const Signal&) = default;
};
}  // namespace client

using ClientMessage = std::variant<client::Hello, client::Signal>;

// Reads the text of one WebSocket text message strictly: exactly one JSON object with white space
// around it, every member of the variant present once and of its type, unknown members ignored,
// nesting at most 127 levels deep. The error names the fault; there is no partial result.
Result<ServerMessage> parse_server_message(std::string_view text);

// Whether `text` is a device ID as the server assigns them: nine ASCII digits, the first not 0. The
// host accepts no other form in `welcome`, and the viewer's page asks for none.
bool is_device_id(std::string_view text);

// The compact JSON text of a message: "type" first, the members in declaration order, absent
// optional members as null. Cannot fail.
std::string serialize_client_message(const ClientMessage& message);

// The text form for error texts, e.g. `Challenge { nonce: "abc" }` or `PeerLeft`. An IceServer's
// credential is always masked.
std::string debug_server_message(const ServerMessage& message);
std::string debug_signal(const Signal& signal);
std::string debug_ice_server(const IceServer& server);

// What stands for an IceServer's credential in the text form.
inline constexpr std::string_view kCredentialMask = "***";

}  // namespace nimbrolan::protocol
