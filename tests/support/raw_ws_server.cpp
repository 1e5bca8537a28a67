/*
 * Runs a loopback WebSocket server for tests: every accepted connection runs the script on its own
 * thread through a RawWsPeer. The peer speaks the handshake and the framing by hand over the raw
 * socket. RawWsPeer::buffer_ collects received bytes; fill() appends to it and accept_upgrade()
 * and read_frame() consume from its front. The server guards its list of open descriptors, the
 * stopping_ flag and the stopped_ condition with mutex_. This lets the destructor shut every
 * connection down and wake any peer blocked in a poll or in hold().
 */
#include "tests/support/raw_ws_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace nimbrolan::testing {

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A frame larger than this is taken as a fault rather than read.
constexpr std::uint64_t kMaxFrame = 16 * 1024 * 1024;

// Takes the SHA-1 of the client key joined with the fixed handshake GUID and base64-encodes it;
// the 20-byte digest becomes 28 characters, well within 64.
std::string accept_key(std::string_view client_key) {
    const std::string input = std::string(client_key) + std::string(kAcceptGuid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
    unsigned char encoded[64];
    const int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

// The value of a header in an HTTP request, names compared without case; empty when absent.
std::string header_value(const std::string& request, std::string_view name) {
    // Starts after the request line and stops at the blank line. The name matches only when the
    // colon sits exactly at its length, so "Name :" is not found. Only spaces are trimmed from the
    // value.
    std::size_t line = request.find("\r\n");
    while (line != std::string::npos && line + 2 < request.size()) {
        const std::size_t start = line + 2;
        const std::size_t end = request.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        const std::string_view text(request.data() + start, end - start);
        const std::size_t colon = text.find(':');
        if (colon == name.size() && std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            std::string_view value = text.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
            return std::string(value);
        }
        line = end;
    }
    return {};
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamping at 0 keeps poll from receiving a negative timeout, which poll would take as "wait
    // forever".
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

}  // namespace

bool RawWsPeer::fill(std::size_t size, std::chrono::steady_clock::time_point deadline) {
    while (buffer_.size() < size) {
        if (fd_ < 0 || server_.stopping()) return false;
        pollfd wait{fd_, POLLIN, 0};
        // Waiting in slices of at most 100 ms lets a stopping server be noticed within that time
        // even under a long deadline.
        if (::poll(&wait, 1, std::min(remaining_ms(deadline), 100)) < 0) return false;
        if (!(wait.revents & (POLLIN | POLLHUP | POLLERR))) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            continue;
        }
        char chunk[16384];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        // Hangup and error readiness lead here too, where recv returns 0 or -1. On failure, bytes
        // already received stay in buffer_.
        if (got <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

bool RawWsPeer::accept_upgrade() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        // Asks for at least one byte more each round; recv may bring up to 16384, and anything
        // past the blank line stays in buffer_ for read_frame.
        if (!fill(buffer_.size() + 1, deadline)) return false;
    }
    // Keeps the CRLF that ends the last header line, so header_value can find that line's end.
    const std::string request = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    const std::size_t first_space = request.find(' ');
    const std::size_t second_space = request.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) return false;
    // For example, "GET /signal HTTP/1.1" gives target_ "/signal".
    target_ = request.substr(first_space + 1, second_space - first_space - 1);
    const std::string key = header_value(request, "Sec-WebSocket-Key");
    if (key.empty()) return false;
    return send_raw(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept_key(key) + "\r\n\r\n");
}

bool RawWsPeer::send_raw(std::string_view bytes, std::chrono::milliseconds timeout) {
    while (!bytes.empty()) {
        if (fd_ < 0 || server_.stopping()) return false;
        pollfd wait{fd_, POLLOUT, 0};
        // The timeout applies to each wait, not to the whole send. A peer that stops reading for
        // that long makes the send return false.
        if (::poll(&wait, 1, static_cast<int>(timeout.count())) <= 0) return false;
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string RawWsPeer::text_header(std::uint64_t length) {
    // 0x81 marks a final text frame; frames from this server are never masked. A 300-byte payload
    // gets 126, 0x01, 0x2C; lengths above 0xFFFF get 127 and eight bytes.
    std::string header(1, '\x81');
    if (length < 126) {
        header.push_back(static_cast<char>(length));
    } else if (length <= 0xFFFF) {
        header.push_back(static_cast<char>(126));
        header.push_back(static_cast<char>(length >> 8));
        header.push_back(static_cast<char>(length & 0xFF));
    } else {
        header.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            header.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    return header;
}

bool RawWsPeer::send_text(std::string_view text, std::chrono::milliseconds timeout) {
    return send_raw(text_header(text.size()) + std::string(text), timeout);
}

bool RawWsPeer::send_close(std::uint16_t code, std::string_view reason) {
    // Cutting the reason at 123 keeps two code bytes plus the reason within one length byte of at
    // most 125.
    reason = reason.substr(0, 123);  // a control frame holds at most 125 bytes
    std::string frame = {'\x88', static_cast<char>(2 + reason.size()), static_cast<char>(code >> 8),
                         static_cast<char>(code & 0xFF)};
    frame.append(reason);
    return send_raw(frame);
}

// fill() is called again once the extended length is known. On a timeout or an oversized length,
// nothing is removed from buffer_. The FIN bit is not checked, so fragments come back one frame at
// a time.
std::optional<RawWsPeer::Frame> RawWsPeer::read_frame(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!fill(2, deadline)) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
    Frame frame;
    frame.opcode = byte(0) & 0x0F;
    const bool masked = byte(1) & 0x80;
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
        if (!fill(4, deadline)) return std::nullopt;
        length = (std::uint64_t{byte(2)} << 8) | byte(3);
        header = 4;
    } else if (length == 127) {
        if (!fill(10, deadline)) return std::nullopt;
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
        header = 10;
    }
    if (length > kMaxFrame) return std::nullopt;
    const std::size_t key_at = header;
    if (masked) header += 4;
    const std::size_t total = header + static_cast<std::size_t>(length);
    if (!fill(total, deadline)) return std::nullopt;
    frame.payload = buffer_.substr(header, static_cast<std::size_t>(length));
    if (masked) {
        // Byte i of the payload is XORed with mask key byte i % 4.
        for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= buffer_[key_at + i % 4];
    }
    buffer_.erase(0, total);
    return frame;
}

bool RawWsPeer::register_device(const std::string& device_id) {
    // Sends the challenge, takes any text frame as the reply without reading it, then sends the
    // welcome; device_id is inserted into the JSON as given.
    if (!send_text(R"({"type":"challenge","nonce":"AAAA"})")) return false;
    auto hello = read_frame();
    if (!hello || hello->opcode != 0x1) return false;
    return send_text(R"({"type":"welcome","device_id":")" + device_id + "\"}");
}

bool RawWsPeer::wait_for_end(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fd_ < 0 || server_.stopping()) return false;
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, std::min(remaining_ms(deadline), 100)) <= 0) continue;
        char chunk[16384];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        // Received data is thrown away; only an orderly close (recv returns 0) or a hard error
        // counts as the end.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
}

bool RawWsPeer::wait_for_hangup(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fd_ < 0 || server_.stopping()) return false;
        // Nothing is read here, so pending data does not count; only a peer shutdown, hangup or
        // error makes this true.
        pollfd wait{fd_, POLLRDHUP, 0};
        if (::poll(&wait, 1, std::min(remaining_ms(deadline), 100)) > 0 &&
            (wait.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            return true;
    }
    return false;
}

void RawWsPeer::drop() {
    // Holding the server mutex keeps the destructor's shutdown pass from touching a descriptor
    // while it is closed and reused. Calling drop again does nothing.
    std::lock_guard lock(server_.mutex_);
    if (fd_ < 0) return;
    std::erase(server_.fds_, fd_);
    ::close(fd_);
    fd_ = -1;
}

void RawWsPeer::reset() {
    // Zero linger makes close reset the connection instead of sending an orderly FIN.
    const linger abort{1, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    drop();
}

void RawWsPeer::hold() {
    std::unique_lock lock(server_.mutex_);
    // Keeps the connection open until the destructor sets stopping_ and notifies.
    server_.stopped_.wait(lock, [&] { return server_.stopping(); });
}

RawWsServer::RawWsServer(Script script, int receive_buffer) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    // Set on the listener, so accepted connections advertise the small window from their first segment.
    if (receive_buffer > 0)
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // A zeroed address has port 0, so the kernel picks a free port, which getsockname reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(listener_);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // The acceptor starts last, after port_ is known.
    acceptor_ = std::thread([this] { accept_loop(); });
}

RawWsServer::~RawWsServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Shutting the sockets down under the lock wakes peers blocked in poll or recv, whose next
        // check then sees stopping.
        for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    stopped_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    // Once the acceptor has been joined, threads_ no longer grows, so every peer thread is joined
    // here.
    for (auto& thread : threads_) thread.join();
}

std::string RawWsServer::url() const {
    return "ws://127.0.0.1:" + std::to_string(port_);
}

void RawWsServer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        // Checked under the lock, so no descriptor is added after the destructor's shutdown pass.
        if (stopping_) {
            ::close(fd);
            return;
        }
        fds_.push_back(fd);
        // Counts every connection accepted over the server's lifetime.
        ++accepted_;
        threads_.emplace_back([this, fd] {
            RawWsPeer peer(*this, fd);
            script_(peer);
            peer.drop();
        });
    }
}

// Floods the connection with text frames until one send waits 2 s without progress, then signals
// ready and keeps the connection open.
void RawWsPeer::stop_reading_while_flooding(std::promise<void>& ready) {
    const std::string forged = R"({"type":"signal","signal":{"type":"pake_confirm","proof":"AAAA"}})";
    // Until a send has waited 2 s: the host has stopped reading, not merely fallen behind on a busy machine.
    while (send_text(forged, std::chrono::seconds(2))) {
    }
    ready.set_value();
    hold();
}

void RawWsPeer::half_send_a_huge_frame(std::promise<void>& ready) {
    // The header announces 2^30 (1073741824) bytes but only 11 follow. The peer then waits up to
    // 30 s per frame for a close and answers it with code 1000.
    send_raw(text_header(std::uint64_t{1} << 30) + "eleven byte");
    ready.set_value();
    while (auto frame = read_frame(std::chrono::seconds(30))) {
        if (frame->opcode == 0x8) {
            send_close(1000);
            break;
        }
    }
    hold();
}

}  // namespace nimbrolan::testing
