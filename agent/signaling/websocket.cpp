#include "agent/signaling/websocket.h"

#include "common/runtime/runtime.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <exception>
#include <type_traits>
#include <utility>

namespace nimbrolan::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bytes taken from the stream per read; a message is assembled from as many reads as it needs.
constexpr std::size_t kReadChunk = 64 * 1024;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// "host:port" as the Host header and error texts show it (brackets around IPv6 literals).
std::string host_and_port(const WsUrl& url) {
    const bool v6 = url.host.find(':') != std::string::npos;
    return (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
}

std::string host_header(const WsUrl& url) {
    const bool default_port = url.port == (url.secure ? 443 : 80);
    if (!default_port) return host_and_port(url);
    return url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
}

bool is_end_of_stream(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
           ec == beast::http::error::end_of_stream;
}

}  // namespace

struct WebSocketClient::Impl {
    explicit Impl(rt::Executor s) : strand(std::move(s)) {}
    virtual ~Impl() = default;

    // Each of these runs on the strand.
    virtual awaitable<Status> open(WsUrl url) = 0;
    virtual void start_reader(rt::Sender<WsEvent> events) = 0;
    virtual awaitable<Status> write(std::string text) = 0;
    virtual awaitable<void> close() = 0;
    virtual void cut() = 0;

    rt::Executor strand;
};

namespace {

template <class Stream>
class Connection final : public WebSocketClient::Impl,
                         public std::enable_shared_from_this<Connection<Stream>> {
  public:
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

    Connection(const rt::Executor& executor, WsOptions options, std::unique_ptr<asio::ssl::context> tls)
        : Impl(executor),
          options_(std::move(options)),
          tls_(std::move(tls)),
          ws_(make_stream(executor)),
          resolver_(executor),
          deadline_(executor) {}

    awaitable<Status> open(WsUrl url) override {
        // One deadline over every step; when it passes, whatever is in flight is cancelled.
        auto self = this->shared_from_this();
        connecting_ = true;
        deadline_.expires_after(options_.connect_timeout);
        deadline_.async_wait([self](boost::system::error_code ec) {
            if (ec || !self->connecting_) return;
            self->timed_out_ = true;
            self->resolver_.cancel();
            self->cut();
        });
        Status result = co_await open_steps(url);
        connecting_ = false;
        deadline_.cancel();
        if (!result && timed_out_) {
            co_return Error("timed out after " + std::to_string(options_.connect_timeout.count()) + " ms");
        }
        co_return result;
    }

    void start_reader(rt::Sender<WsEvent> events) override {
        // A close frame from the server is its close, whatever it does next: the stream still answers
        // it, and the connection is cut right after, so neither a server that keeps TCP open nor one
        // that resets it can delay the end or turn it into a transport error.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close || close_received_) return;
            close_received_ = true;
            asio::post(strand, [self = this->shared_from_this()] { self->cut(); });
        });
        asio::co_spawn(strand, read_loop(this->shared_from_this(), std::move(events)),
                       asio::bind_cancellation_slot(reader_cancel_.slot(), [](std::exception_ptr) {}));
    }

    awaitable<Status> write(std::string text) override {
        if (closing_) co_return Error("the connection is closing");
        if (writing_) co_return Error("another send is in progress");
        if (send_timed_out_) co_return Error("the connection was cut after a send timed out");
        writing_ = true;
        // A server that takes nothing would hold the write for ever; past the send time-out the
        // connection is cut, which ends the write.
        const std::uint64_t serial = ++write_serial_;
        asio::steady_timer guard(strand, options_.send_timeout);
        guard.async_wait([self = this->shared_from_this(), serial](boost::system::error_code ec) {
            if (ec || !self->writing_ || self->write_serial_ != serial) return;
            self->send_timed_out_ = true;
            self->cut();
        });
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
        (void)n;
        writing_ = false;
        guard.cancel();
        if (send_timed_out_) {
            co_return Error("timed out after " + std::to_string(options_.send_timeout.count()) + " ms");
        }
        // When the reader meets the end of the connection while a write is finishing, the stream fails
        // the write as aborted even if every byte went out (a server that reads the message and then
        // hangs up causes exactly that). The end is what happened, and the reader delivers it as the
        // next event, so the write does not report a failure of its own.
        if (ec == asio::error::operation_aborted && !closing_ && !ws_.is_open()) co_return Status();
        if (ec) co_return Error(ec.message());
        co_return Status();
    }

    awaitable<void> close() override {
        if (closing_) co_return;
        closing_ = true;
        auto self = this->shared_from_this();
        if (ws_.is_open()) {
            // The closing handshake waits for the server's close frame; a server that never sends
            // one gets its connection cut when the guard fires. Cutting is not always enough: when
            // the server answers in the middle of a text message, the reader fails that message and
            // waits for the writing side, which the close holds while it waits for the reading
            // side, and neither has I/O left to fail. So the guard also cancels both waits.
            asio::steady_timer guard(strand, options_.close_timeout);
            guard.async_wait([self](boost::system::error_code ec) {
                if (ec) return;
                self->cut();
                self->close_cancel_.emit(asio::cancellation_type::terminal);
                self->reader_cancel_.emit(asio::cancellation_type::terminal);
            });
            auto [ec] = co_await ws_.async_close(websocket::close_reason(),
                                                 asio::bind_cancellation_slot(close_cancel_.slot(), kTuple));
            (void)ec;
            guard.cancel();
        }
        cut();
    }

    void cut() override {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

  private:
    Stream make_stream(const rt::Executor& executor) {
        if constexpr (kTls) {
            return Stream(executor, *tls_);
        } else {
            return Stream(executor);
        }
    }

    awaitable<Status> open_steps(const WsUrl& url) {
        auto [resolve_error, endpoints] =
            co_await resolver_.async_resolve(url.host, std::to_string(url.port), kTuple);
        if (resolve_error) co_return Error("cannot resolve " + url.host + ": " + resolve_error.message());

        auto& tcp_layer = beast::get_lowest_layer(ws_);
        auto [connect_error, endpoint] = co_await tcp_layer.async_connect(endpoints, kTuple);
        (void)endpoint;
        if (connect_error)
            co_return Error("cannot connect to " + host_and_port(url) + ": " + connect_error.message());

        if constexpr (kTls) {
            SSL* ssl = ws_.next_layer().native_handle();
            if (is_ip_literal(url.host)) {
                // No SNI for addresses; the certificate must list the address itself.
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
            } else {
                // SSL_set_tlsext_host_name, without the macro's C cast.
                SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                         const_cast<char*>(url.host.c_str()));
                SSL_set1_host(ssl, url.host.c_str());
            }
            auto [tls_error] =
                co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
            if (tls_error) {
                std::string why = tls_error.message();
                const long verify = SSL_get_verify_result(ssl);
                if (verify != X509_V_OK)
                    why += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
                co_return Error("TLS handshake with " + host_and_port(url) + " failed: " + why);
            }
        }

        ws_.read_message_max(0);  // our reader enforces max_message_size itself, without failing the stream
        auto [upgrade_error] = co_await ws_.async_handshake(host_header(url), url.target, kTuple);
        if (upgrade_error) co_return Error("WebSocket upgrade failed: " + upgrade_error.message());
        // The WebSocket layer's own clock from here on: it bounds a closing handshake (no pings, no
        // idle limit: an idle signalling connection is normal).
        ws_.set_option(
            websocket::stream_base::timeout{options_.close_timeout, websocket::stream_base::none(), false});
        co_return Status();
    }

    static awaitable<void> read_loop(std::shared_ptr<Connection> self, rt::Sender<WsEvent> events) {
        // A cancelled read still hands over its failure.
        co_await asio::this_coro::throw_if_cancelled(false);
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            bool oversized = false;
            boost::system::error_code ec;
            do {
                auto [read_error, n] = co_await self->ws_.async_read_some(buffer, kReadChunk, kTuple);
                (void)n;
                ec = read_error;
                if (ec) break;
                if (buffer.size() > self->options_.max_message_size) {
                    oversized = true;
                    buffer.clear();
                }
            } while (!self->ws_.is_message_done());

            WsEvent event;
            bool last = false;
            if (ec == websocket::error::closed || (ec && self->close_received_)) {
                // After a close frame any error is the cut that follows it.
                event.kind = WsEvent::Kind::closed;
                const auto& reason = self->ws_.reason().reason;
                event.data.assign(reason.data(), reason.size());
                last = true;
            } else if (is_end_of_stream(ec)) {
                event.kind = WsEvent::Kind::ended;
                last = true;
            } else if (ec) {
                event.kind = WsEvent::Kind::failed;
                event.error = Error(ec.message());
                last = true;
            } else if (oversized) {
                event.kind = WsEvent::Kind::oversized;
            } else {
                event.kind = self->ws_.got_text() ? WsEvent::Kind::text : WsEvent::Kind::binary;
                event.data = beast::buffers_to_string(buffer.data());
            }
            // Waits while the owner is behind; gives up when the owner is gone.
            if (co_await events.send(std::move(event)) != rt::SendStatus::sent || last) co_return;
        }
    }

    WsOptions options_;
    std::unique_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
    Stream ws_;
    tcp::resolver resolver_;
    asio::steady_timer deadline_;
    bool connecting_ = false;
    bool timed_out_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool close_received_ = false;  // the server's close frame was read
    bool send_timed_out_ = false;
    std::uint64_t write_serial_ = 0;  // tells the guard of one write from the next
    asio::cancellation_signal reader_cancel_;
    asio::cancellation_signal close_cancel_;
};

Result<std::unique_ptr<asio::ssl::context>> make_tls_context(const WsOptions& options) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1,
                         ec);
    context->set_default_verify_paths(ec);
    if (ec) return Error("cannot load the system's trusted certificates: " + ec.message());
    for (const auto& file : options.extra_ca_files) {
        context->load_verify_file(file, ec);
        if (ec) return Error("cannot load CA file " + file + ": " + ec.message());
    }
    context->set_verify_mode(asio::ssl::verify_peer);
    return context;
}

}  // namespace

awaitable<Result<std::unique_ptr<WebSocketClient>>> WebSocketClient::connect(std::string url_text,
                                                                             WsOptions options) {
    auto url = parse_ws_url(url_text);
    if (!url) co_return std::move(url).error();

    rt::Executor strand = asio::make_strand(co_await asio::this_coro::executor);
    std::shared_ptr<Impl> impl;
    if (url->secure) {
        auto tls = make_tls_context(options);
        if (!tls) co_return std::move(tls).error();
        impl = std::make_shared<Connection<TlsStream>>(strand, options, std::move(*tls));
    } else {
        impl = std::make_shared<Connection<PlainStream>>(strand, options, nullptr);
    }
    Status opened = co_await rt::run_on(strand, impl->open(*url));
    if (!opened) co_return std::move(opened).error();

    auto [tx, rx] = rt::make_channel<WsEvent>(options.incoming_capacity);
    asio::post(strand, [impl, tx = std::move(tx)]() mutable { impl->start_reader(std::move(tx)); });
    co_return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl), std::move(rx)));
}

WebSocketClient::WebSocketClient(std::shared_ptr<Impl> impl, rt::Receiver<WsEvent> incoming)
    : impl_(std::move(impl)), incoming_(std::move(incoming)) {}

WebSocketClient::~WebSocketClient() {
    if (impl_) asio::post(impl_->strand, [impl = impl_] { impl->cut(); });
}

awaitable<Status> WebSocketClient::send_text(std::string text) {
    co_return co_await rt::run_on(impl_->strand, impl_->write(std::move(text)));
}

rt::Receiver<WsEvent>& WebSocketClient::incoming() {
    return incoming_;
}

awaitable<void> WebSocketClient::close() {
    co_await rt::run_on(impl_->strand, impl_->close());
}

}  // namespace nimbrolan::signaling
