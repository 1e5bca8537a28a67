// A WebSocket client for ws and wss addresses, on the program's runtime.
//
//   auto client = co_await WebSocketClient::connect("wss://example.net/device");
//   if (!client) ... client.error() ...
//   co_await (*client)->send_text("{...}");
//   while (auto event = co_await (*client)->incoming().recv()) { ... }
//   co_await (*client)->close();
//
// One reader coroutine reads frames for the whole life of the connection and hands them over through
// a bounded channel, so waiting for the next frame can be raced against other sources and cancelled
// without harming the stream (a read in flight cannot be cancelled without killing the connection).
// Reader, writer and close share one strand. A close frame from the server ends the connection at
// once (it is answered, then the connection is cut), and sends and the close are bounded in time, so
// no server can hold the owner. For wss the server's certificate must chain to the
// system's trust store (or to extra CA files given in the options) and must name the host; the host
// name goes out as SNI.
#pragma once

#include "common/error.h"
#include "common/runtime/channel.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrolan::signaling {

// A parsed ws or wss address.
struct WsUrl {
    bool secure = false;
    std::string host;  // without brackets for an IPv6 literal
    std::uint16_t port = 0;
    std::string target;  // path and query, at least "/"

    friend bool operator==(const WsUrl&, const WsUrl&) = default;
};

// Accepts ws:// and wss:// (scheme in any case), a host name, IPv4 or bracketed IPv6 literal, an
// optional port (default 80 or 443) and an optional path and query. User information and fragments
// are refused.
Result<WsUrl> parse_ws_url(std::string_view url);

struct WsOptions {
    // Name lookup, TCP connect, TLS handshake and WebSocket upgrade together.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // How long close() waits for the server's close frame before cutting the connection.
    std::chrono::milliseconds close_timeout{std::chrono::seconds(3)};
    // How long one send may wait for the server to take the message; past it the connection is cut.
    std::chrono::milliseconds send_timeout{std::chrono::seconds(5)};
    // Larger incoming messages are read to their end, discarded and reported as oversized.
    std::size_t max_message_size = 1024 * 1024;
    // Frames waiting for the owner; the reader stops reading while this many wait.
    std::size_t incoming_capacity = 16;
    // PEM files of further trusted CAs, beside the system's trust store (tests use their own CA).
    std::vector<std::string> extra_ca_files;
};

// What the reader hands over, in order. closed, ended and failed are the last event; after it the
// channel reports "sender gone".
struct WsEvent {
    enum class Kind {
        text,       // a text message; `data` holds it
        binary,     // a binary message; `data` holds it
        oversized,  // a message beyond max_message_size, discarded; `data` is empty
        closed,     // the server's close frame, whatever came after it; `data` holds its reason text
        ended,      // the stream ended without a close frame
        failed,     // a transport error; `error` says which
    };
    Kind kind = Kind::text;
    std::string data;
    std::optional<Error> error;
};

class WebSocketClient {
  public:
    // Connects on the caller's execution context. Errors: an unusable address, a failed name
    // lookup, a refused connection, a TLS failure (untrusted or misnamed certificate), a refused
    // upgrade, or the connect time-out.
    static boost::asio::awaitable<Result<std::unique_ptr<WebSocketClient>>> connect(std::string url,
                                                                                    WsOptions options = {});

    // Cuts the connection at once if close() has not run.
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Sends one text message and returns once it is written out. One send at a time. A send that the
    // server does not take within the send time-out fails and cuts the connection.
    boost::asio::awaitable<Status> send_text(std::string text);

    // The frames as the reader delivers them. The receiver is the client's own; take from it with
    // recv(), try_recv() or through rt::first_ready.
    rt::Receiver<WsEvent>& incoming();

    // Sends a close frame without a status code, waits up to the close time-out for the server's
    // close frame, and ends the connection in any case. Never fails; calling it again does nothing.
    boost::asio::awaitable<void> close();

    struct Impl;

  private:
    explicit WebSocketClient(std::shared_ptr<Impl> impl, rt::Receiver<WsEvent> incoming);

    std::shared_ptr<Impl> impl_;
    rt::Receiver<WsEvent> incoming_;
};

}  // namespace nimbrolan::signaling
