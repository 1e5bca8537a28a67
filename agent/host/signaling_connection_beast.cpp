// The signalling connection over a Beast WebSocket (ws addresses). One reader task feeds every frame
// into a channel, so the host loop can wait on it beside its other sources without ever cancelling a
// read; reads, writes and the close run on the connection's strand.
#include <chrono>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "agent/host/signaling_connection.h"

namespace nimbrolan::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kFrameQueueCapacity = 16;
// The close waits for the server's close frame; past this the socket is simply closed.
constexpr std::chrono::seconds kCloseTimeout{5};

struct Stream {
    explicit Stream(asio::strand<asio::any_io_executor> s) : strand(s), ws(s) {}
    asio::strand<asio::any_io_executor> strand;
    websocket::stream<beast::tcp_stream> ws;
    rt::Sender<Frame> frames;

    void cut() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }
};

Frame end_frame(const beast::error_code& ec) {
    Frame frame;
    if (ec == websocket::error::closed) {
        frame.kind = Frame::Kind::Close;
    } else if (ec == beast::http::error::end_of_stream || ec == asio::error::eof) {
        frame.kind = Frame::Kind::End;
    } else {
        frame.kind = Frame::Kind::TransportError;
        frame.error = Error(ec.message());
    }
    return frame;
}

asio::awaitable<void> read_frames(std::shared_ptr<Stream> stream) {
    for (;;) {
        beast::flat_buffer buffer;
        auto [ec, size] = co_await stream->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        Frame frame;
        if (ec) {
            frame = end_frame(ec);
        } else {
            frame.kind = stream->ws.got_text() ? Frame::Kind::Text : Frame::Kind::Binary;
            frame.text = beast::buffers_to_string(buffer.data());
        }
        // A receiver that is gone no longer wants frames.
        if (co_await stream->frames.send(std::move(frame)) != rt::SendStatus::sent || ec) break;
    }
    stream->frames.reset();
}

asio::awaitable<beast::error_code> write_text(std::shared_ptr<Stream> stream, std::string text) {
    stream->ws.text(true);
    auto [ec, size] =
        co_await stream->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    // When the reader meets the end of the connection while a write is finishing, the stream fails
    // the write as aborted even if every byte went out (a server that reads the frame and then hangs
    // up causes exactly that). The end itself is what happened, and the reader delivers it as the
    // next frame, so the write is not made to report a failure of its own.
    if (ec == asio::error::operation_aborted && !stream->ws.is_open()) co_return beast::error_code{};
    co_return ec;
}

asio::awaitable<void> close_without_status(std::shared_ptr<Stream> stream) {
    asio::steady_timer guard(stream->strand, kCloseTimeout);
    guard.async_wait([stream](const beast::error_code& ec) {
        if (!ec) stream->cut();
    });
    const websocket::close_reason no_status;  // a close frame without a status code
    co_await stream->ws.async_close(no_status, asio::as_tuple(asio::use_awaitable));
    guard.cancel();
}

asio::awaitable<beast::error_code> open(std::shared_ptr<Stream> stream, std::string host, std::string port,
                                        std::string target) {
    tcp::resolver resolver(stream->strand);
    auto [resolve_ec, endpoints] =
        co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (resolve_ec) co_return resolve_ec;
    auto [connect_ec, endpoint] = co_await beast::get_lowest_layer(stream->ws)
                                      .async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_ec) co_return connect_ec;
    const std::string host_header = host + ":" + port;
    auto [handshake_ec] =
        co_await stream->ws.async_handshake(host_header, target, asio::as_tuple(asio::use_awaitable));
    co_return handshake_ec;
}

class BeastConnection final : public SignalingConnection {
  public:
    BeastConnection(std::shared_ptr<Stream> stream, rt::Receiver<Frame> frames)
        : stream_(std::move(stream)), frames_(std::move(frames)) {}
    ~BeastConnection() override { drop(); }

    rt::Receiver<Frame>& frames() override { return frames_; }

    asio::awaitable<Status> send_text(std::string text) override {
        auto ec = co_await asio::co_spawn(stream_->strand, write_text(stream_, std::move(text)),
                                          asio::use_awaitable);
        if (ec) co_return Error(ec.message());
        co_return Status{};
    }

    asio::awaitable<void> close() override {
        co_await asio::co_spawn(stream_->strand, close_without_status(stream_), asio::use_awaitable);
    }

    void drop() override {
        asio::post(stream_->strand, [stream = stream_] { stream->cut(); });
    }

  private:
    std::shared_ptr<Stream> stream_;
    rt::Receiver<Frame> frames_;
};

struct Address {
    std::string host;
    std::string port;
    std::string target;
};

Result<Address> parse_ws_address(const std::string& address) {
    constexpr std::string_view scheme = "ws://";
    if (address.rfind(scheme, 0) != 0) {
        const auto end = address.find("://");
        if (end == std::string::npos) return Error("invalid URL: " + address);
        return Error("unsupported URL scheme: " + address.substr(0, end));
    }
    const std::string rest = address.substr(scheme.size());
    const auto path = rest.find_first_of("/?");
    const std::string authority = rest.substr(0, path);
    Address out{authority, "80", path == std::string::npos ? "/" : rest.substr(path)};
    if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');
    if (!authority.empty() && authority.front() == '[') {  // [v6 address]:port
        const auto close = authority.find(']');
        if (close == std::string::npos) return Error("invalid URL: " + address);
        out.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return Error("invalid URL: " + address);
            out.port = authority.substr(close + 2);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
        out.host = authority.substr(0, colon);
        out.port = authority.substr(colon + 1);
    }
    if (out.host.empty() || out.port.empty()) return Error("invalid URL: " + address);
    return out;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<SignalingConnection>>> connect_signaling(std::string address) {
    auto parsed = parse_ws_address(address);
    if (!parsed) co_return std::move(parsed).error();
    auto stream = std::make_shared<Stream>(asio::make_strand(co_await asio::this_coro::executor));
    auto [frames_tx, frames_rx] = rt::make_channel<Frame>(kFrameQueueCapacity);
    stream->frames = std::move(frames_tx);
    auto ec = co_await asio::co_spawn(
        stream->strand, open(stream, parsed->host, parsed->port, parsed->target), asio::use_awaitable);
    if (ec) {
        stream->cut();
        co_return Error(ec.message());
    }
    asio::co_spawn(stream->strand, read_frames(stream), asio::detached);
    co_return std::unique_ptr<SignalingConnection>(
        std::make_unique<BeastConnection>(stream, std::move(frames_rx)));
}

}  // namespace nimbrolan::host
