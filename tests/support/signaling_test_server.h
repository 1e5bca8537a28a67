// A small signalling server for tests and for trying the program by hand, bound to 127.0.0.1.
//
// Device endpoint "/device": sends a challenge with a random nonce, checks the hello's Ed25519
// signature over the device authentication label followed by the raw nonce, and answers welcome with a
// nine-digit ID (first digit not 0) or error bad_hello. Viewer endpoint "/view?device=ID": error
// device_offline when no device has that ID, device_busy when it already has a viewer, bad_hello for a
// request it refuses; otherwise peer_joined to both sides, and peer_left to the side that stays when
// the other goes. A viewer stays connected when its device goes: when a device registers under that ID
// again (also while the old connection is still open, which the new registration closes), both get
// peer_joined again. A signal is relayed as the text of its "signal" member exactly as it came, so the
// receiver reads the sender's own bytes. ICE server lists and any raw frame can be sent at any time, and
// fault switches script the device endpoint.
//
// A plain GET of "/devices" answers the IDs registered now as a JSON array, for tests that drive the
// server from another process.
//
// Everything the server sends or receives is recorded in a Timeline (before a frame is written, after it
// is read), so a test sees one merged order of frames and whatever else it records there.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/timeline.h"

namespace nimbrolan::testing {

inline constexpr char kTestDeviceAuthLabel[] = "nimbrolan-device-auth-v1:";

// One frame or action the server performs on a connection.
struct ServerAction {
    enum class Kind {
        Text,            // a text frame holding `text`
        Binary,          // a binary frame holding `text`
        Ping,            // a ping frame
        Close,           // a close frame (status 1000), the client's answer awaited, then the end
        Drop,            // the TCP connection is cut without a close frame
        CloseThenDrop,   // a close frame, then the TCP connection cut at once, the answer not awaited
        CloseThenReset,  // a close frame, then the TCP connection reset (RST)
        CloseKeepOpen,   // a close frame, then nothing more read or sent, the TCP connection left open
    };
    Kind kind = Kind::Text;
    std::string text;

    static ServerAction frame(std::string text) { return {Kind::Text, std::move(text)}; }
    static ServerAction binary(std::string data) { return {Kind::Binary, std::move(data)}; }
    static ServerAction ping() { return {Kind::Ping, {}}; }
    static ServerAction close() { return {Kind::Close, {}}; }
    static ServerAction drop() { return {Kind::Drop, {}}; }
    static ServerAction close_then_drop() { return {Kind::CloseThenDrop, {}}; }
    static ServerAction close_then_reset() { return {Kind::CloseThenReset, {}}; }
    static ServerAction close_keep_open() { return {Kind::CloseKeepOpen, {}}; }

    // Whether the connection ends with this action (no frame goes out after it).
    bool ends() const { return kind != Kind::Text && kind != Kind::Binary && kind != Kind::Ping; }
};

// How the device endpoint treats the next device connections (fault switches).
struct DeviceScript {
    // Sent right after the WebSocket upgrade, before the challenge. An action that ends the connection
    // (a close or a drop) ends it early, and nothing further is sent.
    std::vector<ServerAction> before_challenge{};
    // A raw frame sent in place of the challenge (a malformed or wrong first message).
    std::optional<std::string> challenge_text{};
    // The base64 nonce of the challenge; default 32 random bytes.
    std::optional<std::string> nonce{};

    enum class Reply {
        Welcome,  // welcome when the signature verifies, else error bad_hello
        Refuse,   // error bad_hello with `refuse_message`, whatever the hello holds
        Silent,   // no reply at all (pings every `ping_interval` when that is set)
        Raw,      // `raw_reply` as the reply
        End,      // `end` in place of the reply: one of the ways of closing or dropping the connection
    };
    Reply reply = Reply::Welcome;
    std::string raw_reply{};
    ServerAction end = ServerAction::close();
    std::string refuse_message = "signature does not verify";
    std::optional<std::chrono::milliseconds> ping_interval{};
    // Sent after a welcome (an ice_servers list, for one).
    std::vector<ServerAction> after_welcome{};
    // The device ID to assign; default a random one, the same for the same public key.
    std::optional<std::string> device_id{};
};

class SignalingTestServer {
  public:
    // Listens on 127.0.0.1:port (0 picks a free port) and serves on a thread of its own.
    explicit SignalingTestServer(std::uint16_t port = 0, std::shared_ptr<Timeline> timeline = nullptr);
    ~SignalingTestServer();
    SignalingTestServer(const SignalingTestServer&) = delete;
    SignalingTestServer& operator=(const SignalingTestServer&) = delete;

    std::uint16_t port() const;
    // "ws://127.0.0.1:PORT"
    std::string url() const;
    Timeline& timeline() { return *timeline_; }
    std::shared_ptr<Timeline> shared_timeline() { return timeline_; }

    // Applies to device connections accepted from now on.
    void set_device_script(DeviceScript script);
    // When set, every viewer request is refused with error bad_hello.
    void set_refuse_viewers(bool refuse);

    // Waits until a device is registered and answers its ID (the latest registered one).
    std::optional<std::string> wait_for_device(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<std::string> registered_devices() const;
    // The last hello a device sent, as received (empty before any).
    std::string last_hello() const;

    // Performs an action on the device with this ID, or on that device's viewer. False when there is
    // no such connection.
    bool to_device(const std::string& device_id, ServerAction action);
    bool to_viewer(const std::string& device_id, ServerAction action);
    // Sends {"type":"ice_servers","servers":servers_json} to the device.
    bool send_ice_servers_to_device(const std::string& device_id, const std::string& servers_json);
    bool send_ice_servers_to_viewer(const std::string& device_id, const std::string& servers_json);

    // Whether a device connection with this ID is open (the server has not seen it end).
    bool device_connected(const std::string& device_id) const;
    // Waits until the device connection with this ID has ended.
    bool wait_device_gone(const std::string& device_id,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
    std::shared_ptr<Timeline> timeline_;
};

// {"type":"ice_servers","servers":servers_json}
std::string ice_servers_frame(const std::string& servers_json);

}  // namespace nimbrolan::testing
