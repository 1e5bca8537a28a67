// A WebSocket client for tests: connects to ws://127.0.0.1, reads every frame on a thread of its own
// into a queue, and sends text frames in order. The viewer side of the signalling tests uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace nimbrolan::testing {

class WsTestClient {
  public:
    // Connects to ws://127.0.0.1:port + target; throws std::runtime_error when that fails.
    WsTestClient(std::uint16_t port, const std::string& target);
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    void send(const std::string& text);
    // The next text frame; none when the time-out passes or the connection has ended and nothing is left.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether the connection has ended (a close frame or the end of the stream was read).
    bool ended() const;
    // Sends a close frame and waits (bounded) for the end.
    void close();

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace nimbrolan::testing
