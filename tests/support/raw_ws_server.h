// A WebSocket server spoken byte by byte on 127.0.0.1, for tests against rude servers: it can announce
// a frame and send only part of it, stop reading, answer a close frame and keep the TCP connection
// open, or reset the connection, none of which a WebSocket library does. Each accepted connection runs
// the test's script on a thread of its own; destroying the server ends every connection (unblocking
// whatever a script waits on) and joins the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nimbrolan::testing {

class RawWsServer;

class RawWsPeer {
  public:
    struct Frame {
        std::uint8_t opcode = 0;  // 0x1 text, 0x2 binary, 0x8 close, 0x9 ping, 0xA pong
        std::string payload;      // unmasked
    };

    // Reads the upgrade request and answers 101; false when no valid upgrade came.
    bool accept_upgrade();
    // The request target of the upgrade ("/device").
    const std::string& target() const { return target_; }

    // Each send gives up (false) when the client takes nothing for `timeout`, or the connection failed.
    bool send_raw(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool send_text(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // A close frame with this status code and reason.
    bool send_close(std::uint16_t code = 1000, std::string_view reason = {});
    // The header of a text frame announcing `length` bytes of payload, none of which follows.
    static std::string text_header(std::uint64_t length);

    // The next frame the client sent; none at the end of the connection, on a fault or after the time-out.
    std::optional<Frame> read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Challenge, the hello read, welcome with this ID: the registration a device expects. The hello is
    // not checked. False when the client did not send one.
    bool register_device(const std::string& device_id = "123456789");
    // Discards what the client sends until it ends the TCP connection; true when it did within the time-out.
    bool wait_for_end(std::chrono::milliseconds timeout);
    // Reads nothing, and answers true once the client has ended the TCP connection (its FIN or RST), false
    // after the time-out or when the server stops.
    bool wait_for_hangup(std::chrono::milliseconds timeout);

    // Ends the TCP connection: with a FIN (drop) or a RST (reset).
    void drop();
    void reset();
    // Keeps the connection as it is, reading nothing, until the server is destroyed.
    void hold();

    // Two ways a registered server stops cooperating, both ending in hold(); `ready` is set once the
    // host has been put in the fix.
    // Sends forged confirmations, each answered with a refusal nobody reads, until the host's sends back
    // up and its loop stops taking frames.
    void stop_reading_while_flooding(std::promise<void>& ready);
    // Announces a 1 GiB text frame, sends 11 bytes of it, and answers the host's close frame.
    void half_send_a_huge_frame(std::promise<void>& ready);

  private:
    friend class RawWsServer;
    RawWsPeer(RawWsServer& server, int fd) : server_(server), fd_(fd) {}
    // Fills `buffer_` until it holds `size` bytes; false on end, fault or time-out.
    bool fill(std::size_t size, std::chrono::steady_clock::time_point deadline);

    RawWsServer& server_;
    int fd_;
    std::string buffer_;
    std::string target_;
};

class RawWsServer {
  public:
    using Script = std::function<void(RawWsPeer&)>;

    // Listens on 127.0.0.1 at a free port. A `receive_buffer` above 0 sets the accepted connections'
    // receive buffer in bytes, so a client's sends back up sooner once the script stops reading.
    explicit RawWsServer(Script script, int receive_buffer = 0);
    ~RawWsServer();
    RawWsServer(const RawWsServer&) = delete;
    RawWsServer& operator=(const RawWsServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "ws://127.0.0.1:PORT"
    std::string url() const;
    // Connections accepted so far.
    int accepted() const { return accepted_; }

  private:
    friend class RawWsPeer;
    void accept_loop();
    bool stopping() const { return stopping_; }

    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::condition_variable stopped_;
    std::vector<int> fds_;  // every accepted connection, closed at the end
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A script for a server that registers the device and then stops cooperating the way `rude` does (one
// of RawWsPeer's ways above), which sets `ready` once the host is in the fix.
inline RawWsServer::Script register_then(void (RawWsPeer::*rude)(std::promise<void>&), std::promise<void>& ready) {
    return [rude, &ready](RawWsPeer& peer) {
        if (!peer.accept_upgrade() || !peer.register_device()) return;
        (peer.*rude)(ready);
    };
}

}  // namespace nimbrolan::testing
