/*
 * Tests parse_ws_url against tables of good and bad addresses, and tests WebSocketClient against
 * two kinds of local server. TestServer is built on Beast and plays scripted behaviours on its own
 * io_context thread. RawWsServer misbehaves at the byte level. Client coroutines run to completion
 * on an rt::Runtime through WebSocketTest::run, and their results are returned and checked on the
 * test thread. What the server saw (messages, close reason, SNI, Host header) is written to
 * Observed on the server thread and read under its mutex. TestPki uses the openssl command line to
 * make a CA and leaf certificates for the wss cases.
 */
#include "agent/signaling/websocket.h"

#include "common/runtime/runtime.h"
#include "common/runtime/time.h"
#include "tests/support/raw_ws_server.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbrolan::signaling {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Completion token that returns the error code inside a tuple instead of throwing, so every server
// step checks ec itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Upper bound for waits that should never run out. Reaching it shows up as a failed event or a
// timeout status instead of a test that never ends.
constexpr auto kHang = 10s;

// ---------------------------------------------------------------------------------------------
// Addresses

TEST(WsUrlTest, Parses) {
    struct Case {
        const char* url;
        WsUrl expected;
    };
    // The cases pin the defaults and normalisation. Ports are 80 for ws and 443 for wss. The
    // scheme is matched without case, but the host keeps its case. An empty path becomes "/", and
    // a bare query becomes "/?x=1". IPv6 brackets are stripped from the host.
    const Case cases[] = {
        {"ws://example.net", {false, "example.net", 80, "/"}},
        {"wss://example.net", {true, "example.net", 443, "/"}},
        {"WSS://Example.net:8443/device", {true, "Example.net", 8443, "/device"}},
        {"ws://127.0.0.1:8080/view?device=123%20456", {false, "127.0.0.1", 8080, "/view?device=123%20456"}},
        {"ws://[::1]:9000/a/b", {false, "::1", 9000, "/a/b"}},
        {"wss://[2001:db8::1]", {true, "2001:db8::1", 443, "/"}},
        {"ws://host?x=1", {false, "host", 80, "/?x=1"}},
        {"ws://host:65535/", {false, "host", 65535, "/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = parse_ws_url(c.url);
        ASSERT_TRUE(parsed.ok()) << parsed.error().chain();
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(WsUrlTest, Refuses) {
    struct Case {
        const char* url;
        const char* why;
    };
    // Each refusal must begin with the common "invalid WebSocket address " prefix and contain the
    // case's reason. The port rules shown are that it must be 1 to 65535 in plain digits, with no
    // sign and not empty.
    const Case cases[] = {
        {"example.net/device", "no scheme"},
        {"http://example.net", "unsupported scheme \"http\""},
        {"https://example.net", "unsupported scheme \"https\""},
        {"ws://", "no host"},
        {"ws://:80/x", "no host"},
        {"ws://user:pw@example.net", "user information is not allowed"},
        {"ws://example.net/a#frag", "fragments are not allowed"},
        {"ws://example.net:0", "invalid port \"0\""},
        {"ws://example.net:65536", "invalid port \"65536\""},
        {"ws://example.net:+80", "invalid port \"+80\""},
        {"ws://example.net:", "invalid port \"\""},
        {"ws://example.net:80x", "invalid port \"80x\""},
        {"ws://[::1", "unterminated IPv6 address"},
        {"ws://[nope]:80", "invalid IPv6 address"},
        {"ws://[::1]x", "unexpected text after the IPv6 address"},
        {"ws://exa mple.net", "forbidden character"},
        {"ws://example.net/\x01", "forbidden character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = parse_ws_url(c.url);
        ASSERT_FALSE(parsed.ok());
        const std::string text = parsed.error().chain();
        // rfind(prefix, 0) == 0 is a starts-with test: the search may only match at position 0.
        EXPECT_EQ(text.rfind("invalid WebSocket address ", 0), 0u) << text;
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
    }
}

// ---------------------------------------------------------------------------------------------
// A small WebSocket server on 127.0.0.1 (plain or TLS), on a thread of its own.

enum class Behaviour {
    echo,               // echoes text, answers the close handshake
    hold_after_first,   // echoes one message, then never reads again (never answers a close)
    close_with_reason,  // sends a close frame "going away" after the first message
    drop_after_first,   // cuts TCP after the first message
    oversized_then_ok,  // answers the first message with an oversized text, a binary, then "ok"
    no_upgrade,         // accepts TCP and never says a word
};

// Shared between the server's thread and the test thread, so every field is read and written under
// mutex.
struct Observed {
    std::mutex mutex;
    std::vector<std::string> received;
    std::optional<websocket::close_reason> close;  // as the server read it
    std::string sni;
    // Host header of the HTTP upgrade request, as the server received it.
    std::string upgrade_host;
};

class TestServer {
  public:
    explicit TestServer(Behaviour behaviour, asio::ssl::context* tls = nullptr)
        : behaviour_(behaviour),
          tls_(tls),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        if (tls_) {
            // Noted while the client's hello is read, so before the client can have judged the
            // certificate: a refused handshake has its name recorded too.
            SSL_CTX* ctx = tls_->native_handle();
            // Installs note_sni as the server-name callback and passes observed_ as its argument,
            // through the raw OpenSSL controls on the context's native handle.
            SSL_CTX_callback_ctrl(ctx, SSL_CTRL_SET_TLSEXT_SERVERNAME_CB, reinterpret_cast<void (*)()>(&note_sni));
            SSL_CTX_ctrl(ctx, SSL_CTRL_SET_TLSEXT_SERVERNAME_ARG, 0, &observed_);
        }
        // The accept loop is spawned before the thread starts. Its pending accept keeps io_.run()
        // busy until stop().
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // stop() makes run() return so the thread can be joined. Members such as held sockets and
    // streams are destroyed only after that.
    ~TestServer() {
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    Observed& observed() { return observed_; }
    std::string url(const std::string& host = "127.0.0.1", const std::string& target = "/device") const {
        return std::string(tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + target;
    }

  private:
    // Always returns OK, so the handshake goes on whether or not a name was sent.
    // SSL_get_servername gives null when none was.
    static int note_sni(SSL* ssl, int*, void* arg) {
        auto* observed = static_cast<Observed*>(arg);
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard lock(observed->mutex);
        if (name) observed->sni = name;
        return SSL_TLSEXT_ERR_OK;
    }

    awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
            // Any accept error, for example once io_ is stopped, ends the loop for good.
            if (ec) co_return;
            if (behaviour_ == Behaviour::no_upgrade) {
                // The socket is kept open in held_ but never read, so the client's upgrade or TLS
                // hello goes unanswered and only its connect timeout ends the attempt.
                held_.push_back(std::move(socket));
                continue;
            }
            if (tls_) {
                asio::co_spawn(io_, tls_session(std::move(socket)), asio::detached);
            } else {
                asio::co_spawn(io_, session(websocket::stream<beast::tcp_stream>(std::move(socket))),
                               asio::detached);
            }
        }
    }

    // Completes the server side of the TLS handshake, then runs the same session as a plain
    // connection. A failed handshake ends the coroutine without touching Observed.
    awaitable<void> tls_session(tcp::socket socket) {
        websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), *tls_);
        auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
        if (ec) co_return;
        co_await session(std::move(ws));
    }

    template <class Stream>
    awaitable<void> session(Stream ws) {
        // The upgrade request is read by hand instead of through a plain async_accept, so its Host
        // header can be recorded. async_accept(request) then answers that same request.
        beast::http::request<beast::http::string_body> request;
        beast::flat_buffer handshake_buffer;
        auto [read_error, n] =
            co_await beast::http::async_read(ws.next_layer(), handshake_buffer, request, kTuple);
        if (read_error) co_return;
        {
            std::lock_guard lock(observed_.mutex);
            observed_.upgrade_host = std::string(request[beast::http::field::host]);
        }
        auto [accept_error] = co_await ws.async_accept(request, kTuple);
        if (accept_error) co_return;
        for (int count = 0;; ++count) {
            beast::flat_buffer buffer;
            auto [ec, size] = co_await ws.async_read(buffer, kTuple);
            if (ec) {
                // Only a clean close handshake stores the reason. A cut connection or other error
                // leaves close empty.
                if (ec == websocket::error::closed) {
                    std::lock_guard lock(observed_.mutex);
                    observed_.close = ws.reason();
                }
                co_return;
            }
            const std::string text = beast::buffers_to_string(buffer.data());
            {
                std::lock_guard lock(observed_.mutex);
                observed_.received.push_back(text);
            }
            switch (behaviour_) {
                case Behaviour::echo:
                    co_await ws.async_write(asio::buffer(text), kTuple);
                    break;
                case Behaviour::hold_after_first:
                    co_await ws.async_write(asio::buffer(text), kTuple);
                    // The stream moves into a shared_ptr kept in held_streams_, so it outlives
                    // this coroutine. No read is ever started again, so the client's close frame
                    // is never answered.
                    held_streams_.push_back(std::make_shared<Stream>(std::move(ws)));
                    co_return;  // the stream stays open and unread
                case Behaviour::close_with_reason:
                    co_await ws.async_close(
                        websocket::close_reason(websocket::close_code::going_away, "going away"), kTuple);
                    co_return;
                case Behaviour::drop_after_first:
                    // Closes the TCP socket with no close frame, which the client should report as
                    // ended.
                    beast::get_lowest_layer(ws).socket().close();
                    co_return;
                case Behaviour::oversized_then_ok: {
                    // 4096 bytes is over the 1024-byte max_message_size set in
                    // EventsForWhatTheServerDoes. binary(true) and text(true) set the message type
                    // for the writes after them, giving oversized, then binary, then text "ok".
                    const std::string big(4096, 'x');
                    co_await ws.async_write(asio::buffer(big), kTuple);
                    ws.binary(true);
                    co_await ws.async_write(asio::buffer(std::string("\x01\x02")), kTuple);
                    ws.text(true);
                    co_await ws.async_write(asio::buffer(std::string("ok")), kTuple);
                    break;
                }
                // accept_loop never starts a session for no_upgrade, so this branch only completes
                // the switch.
                case Behaviour::no_upgrade:
                    co_return;
            }
        }
    }

    Behaviour behaviour_;
    asio::ssl::context* tls_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<tcp::socket> held_;
    // shared_ptr<void> holds both the plain and the TLS stream type in one vector.
    std::vector<std::shared_ptr<void>> held_streams_;
    Observed observed_;
    std::thread thread_;
};

class WebSocketTest : public ::testing::Test {
  protected:
    template <class T>
    T run(awaitable<T> task) {
        // Blocks the test thread until the coroutine finishes and returns its value.
        return runtime_.block_on(std::move(task));
    }

    rt::Runtime runtime_{2, 1};
};

// The URL and options are taken by value, so they live in the coroutine frame for the whole
// connect.
awaitable<Result<std::unique_ptr<WebSocketClient>>> connect_to(std::string url, WsOptions options = {}) {
    co_return co_await WebSocketClient::connect(std::move(url), std::move(options));
}

awaitable<WsEvent> next_event(WebSocketClient& client) {
    // Both a timeout and a closed channel leave no item. Both become a failed event with "no
    // event", so the tests compare kinds instead of hanging.
    auto event = co_await client.incoming().recv_for(kHang);
    if (!event.has_item()) co_return WsEvent{WsEvent::Kind::failed, "", Error("no event")};
    co_return std::move(*event.item);
}

TEST_F(WebSocketTest, TextRoundTripAndBoundedCloseWithoutStatusCode) {
    TestServer server(Behaviour::echo);
    // Inputs are passed as coroutine parameters, not captures, so they are copied into the
    // coroutine frame. This pattern recurs in each test below.
    auto observed = run([](std::string url) -> awaitable<std::vector<std::string>> {
        auto client = co_await connect_to(url);
        EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().chain());
        if (!client.ok()) co_return std::vector<std::string>();
        std::vector<std::string> echoes;
        // The empty string checks that a zero-length text message is echoed as itself.
        for (const char* text : {"{\"type\":\"hello\"}", "second", ""}) {
            Status sent = co_await (*client)->send_text(text);
            EXPECT_TRUE(sent.ok());
            WsEvent event = co_await next_event(**client);
            EXPECT_EQ(event.kind, WsEvent::Kind::text);
            echoes.push_back(event.data);
        }
        co_await (*client)->close();
        co_await (*client)->close();  // a second close does nothing
        // After the close the reader has ended: "sender gone", once any last event is taken.
        for (;;) {
            auto rest = co_await (*client)->incoming().recv_for(kHang);
            EXPECT_NE(rest.status, rt::RecvStatus::timeout);
            if (rest.status != rt::RecvStatus::item) break;
        }
        // A send after close must fail instead of being queued.
        Status after = co_await (*client)->send_text("late");
        EXPECT_FALSE(after.ok());
        co_return echoes;
    }(server.url("127.0.0.1", "/device?x=1")));
    EXPECT_EQ(observed, (std::vector<std::string>{"{\"type\":\"hello\"}", "second", ""}));
    // The server records the close frame once its own read ends, which may be just after ours.
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    std::unique_lock lock(server.observed().mutex);
    // The lock is dropped while sleeping so the server thread can take it to record the close.
    while (!server.observed().close && std::chrono::steady_clock::now() < deadline) {
        lock.unlock();
        std::this_thread::sleep_for(1ms);
        lock.lock();
    }
    ASSERT_TRUE(server.observed().close.has_value());
    EXPECT_EQ(server.observed().close->code,
              websocket::close_code::none);  // a close frame without a status code
    // The Host header carries the port because it is not the scheme's default.
    EXPECT_EQ(server.observed().upgrade_host, "127.0.0.1:" + std::to_string(server.port()));
}

// The server echoes one message, then never reads again. The close therefore waits the full 200 ms
// close_timeout for an answer and then gives up, well before kHang.
TEST_F(WebSocketTest, CloseIsBoundedWhenTheServerNeverAnswers) {
    TestServer server(Behaviour::hold_after_first);
    WsOptions options;
    options.close_timeout = 200ms;
    const auto elapsed =
        run([](std::string url, WsOptions opts) -> awaitable<std::chrono::steady_clock::duration> {
            auto client = co_await connect_to(url, opts);
            EXPECT_TRUE(client.ok());
            if (!client.ok()) co_return std::chrono::steady_clock::duration::max();
            EXPECT_TRUE((co_await (*client)->send_text("hold")).ok());
            EXPECT_EQ((co_await next_event(**client)).data, "hold");
            const auto start = std::chrono::steady_clock::now();
            co_await (*client)->close();
            co_return std::chrono::steady_clock::now() - start;
        }(server.url(), options));
    EXPECT_GE(elapsed, 200ms);  // it did wait for the server's close frame first
    EXPECT_LT(elapsed, kHang);
}

TEST_F(WebSocketTest, EventsForWhatTheServerDoes) {
    struct Case {
        const char* name;
        Behaviour behaviour;
        std::vector<WsEvent::Kind> kinds;  // after the first send
        std::string last_data;
    };
    using K = WsEvent::Kind;
    // Each case lists the event kinds expected after sending "go", in order, and the data of the
    // last one. Closed carries the close reason, and ended carries no data.
    const Case cases[] = {
        {"close frame with reason", Behaviour::close_with_reason, {K::closed}, "going away"},
        {"connection cut", Behaviour::drop_after_first, {K::ended}, ""},
        {"oversized message is skipped, the stream goes on",
         Behaviour::oversized_then_ok,
         {K::oversized, K::binary, K::text},
         "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(c.behaviour);
        WsOptions options;
        options.max_message_size = 1024;
        auto events =
            run([](std::string url, WsOptions opts, std::size_t n) -> awaitable<std::vector<WsEvent>> {
                auto client = co_await connect_to(url, opts);
                EXPECT_TRUE(client.ok());
                if (!client.ok()) co_return std::vector<WsEvent>();
                EXPECT_TRUE((co_await (*client)->send_text("go")).ok());
                std::vector<WsEvent> out;
                // Reads exactly as many events as the case expects. If one never comes, next_event
                // turns it into a failed event after kHang, and the kind check fails instead of
                // the test hanging.
                for (std::size_t i = 0; i < n; ++i) out.push_back(co_await next_event(**client));
                co_return out;
            }(server.url(), options, c.kinds.size()));
        ASSERT_EQ(events.size(), c.kinds.size());
        for (std::size_t i = 0; i < events.size(); ++i)
            EXPECT_EQ(events[i].kind, c.kinds[i]) << "event " << i;
        EXPECT_EQ(events.back().data, c.last_data);
    }
}

// ---------------------------------------------------------------------------------------------
// Rude servers, spoken byte by byte.

using testing::RawWsPeer;
using testing::RawWsServer;

// A close frame from the server is its close at once, whatever it does with TCP afterwards: the close
// is not lost behind a failed answer, and no end of the stream is awaited.
TEST_F(WebSocketTest, CloseFrameIsTheServersCloseWhateverFollowsIt) {
    // What the server does with TCP after its close frame: cut at once, reset or close after
    // reading the client's answer, or keep the connection open. The client must report the same
    // closed event in every case.
    const struct {
        const char* name;
        std::function<void(RawWsPeer&)> after_close;
    } cases[] = {
        {"TCP cut at once", [](RawWsPeer& peer) { peer.drop(); }},
        {"TCP reset once the answer came",
         [](RawWsPeer& peer) {
             peer.read_frame();
             peer.reset();
         }},
        {"TCP kept open", [](RawWsPeer& peer) { peer.hold(); }},
        {"TCP closed once the answer came",
         [](RawWsPeer& peer) {
             peer.read_frame();
             peer.drop();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawWsServer server([&](RawWsPeer& peer) {
            // Waits for the client's first frame, then sends close code 1001 with reason "going
            // away" before the case's action.
            if (!peer.accept_upgrade() || !peer.read_frame()) return;
            peer.send_close(1001, "going away");
            c.after_close(peer);
        });
        auto events = run([](std::string url) -> awaitable<std::vector<WsEvent>> {
            auto client = co_await connect_to(url);
            EXPECT_TRUE(client.ok());
            if (!client.ok()) co_return std::vector<WsEvent>();
            EXPECT_TRUE((co_await (*client)->send_text("go")).ok());
            std::vector<WsEvent> out;
            out.push_back(co_await next_event(**client));
            // Nothing follows the close: the channel reports the reader gone.
            auto rest = co_await (*client)->incoming().recv_for(kHang);
            EXPECT_EQ(rest.status, rt::RecvStatus::closed);
            // close() is still called after the server's close and must return, whatever the TCP
            // side is doing.
            co_await (*client)->close();
            co_return out;
        }(server.url() + "/device"));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, WsEvent::Kind::closed) << (events[0].error ? events[0].error->chain() : "");
        EXPECT_EQ(events[0].data, "going away");
    }
}

// A server that stops reading: a send gives up after the send time-out and ends the connection, and a
// close after it does not wait either.
TEST_F(WebSocketTest, SendIsBoundedWhenTheServerStopsReading) {
    RawWsServer server(
        [](RawWsPeer& peer) {
            if (peer.accept_upgrade()) peer.hold();
        },
        4096);
    WsOptions options;
    // The 300 ms send timeout is what should end the blocked send. The 5 s close_timeout shows
    // that the fast close below does not come from that timeout.
    options.send_timeout = 300ms;
    options.close_timeout = 5s;
    struct Outcome {
        std::string error;
        std::chrono::steady_clock::duration failed_send{};
        std::chrono::steady_clock::duration close{};
        WsEvent::Kind last_event = WsEvent::Kind::text;
    };
    const auto outcome = run([](std::string url, WsOptions opts) -> awaitable<Outcome> {
        Outcome out;
        auto client = co_await connect_to(url, opts);
        EXPECT_TRUE(client.ok());
        if (!client.ok()) co_return out;
        // 256 KiB chunks, up to 200 of them (50 MiB), are meant to fill the buffers of a peer that
        // never reads, so that one send blocks. The loop stops at the first error.
        const std::string chunk(256 * 1024, 'x');
        for (int i = 0; i < 200 && out.error.empty(); ++i) {
            const auto start = std::chrono::steady_clock::now();
            // with_timeout returns an empty result if send_text itself does not come back within
            // kHang. That is recorded as "(send still blocked)" so the failure shows what went
            // wrong.
            auto sent = co_await rt::with_timeout((*client)->send_text(chunk), kHang);
            if (!sent) {
                out.error = "(send still blocked)";
            } else if (!sent->ok()) {
                out.error = sent->error().chain();
                out.failed_send = std::chrono::steady_clock::now() - start;
            }
        }
        // After the timed-out send has ended the connection, the reader's next event must be
        // failed.
        WsEvent event = co_await next_event(**client);
        out.last_event = event.kind;
        const auto start = std::chrono::steady_clock::now();
        co_await (*client)->close();
        out.close = std::chrono::steady_clock::now() - start;
        co_return out;
    }(server.url() + "/device", options));
    // The error text states the configured timeout in milliseconds.
    EXPECT_EQ(outcome.error, "timed out after 300 ms");
    EXPECT_GE(outcome.failed_send, 300ms);
    EXPECT_LT(outcome.failed_send, kHang);
    EXPECT_EQ(outcome.last_event, WsEvent::Kind::failed);
    EXPECT_LT(outcome.close, 1s);  // the connection is already cut: no close handshake to wait for
}

// A frame announced as 1 GiB of which a few bytes came: the close handshake cannot finish (the server's
// answer is read as part of that frame), so the close time-out ends it.
TEST_F(WebSocketTest, CloseIsBoundedInsideAHalfSentFrame) {
    RawWsServer server([](RawWsPeer& peer) {
        if (!peer.accept_upgrade()) return;
        // The header announces a 2^30-byte text frame, but only 11 bytes of payload follow. The
        // client's reader stays inside that frame, and everything after it, including the server's
        // close answer, is read as payload.
        peer.send_raw(RawWsPeer::text_header(std::uint64_t{1} << 30) + "eleven byte");
        for (;;) {
            auto frame = peer.read_frame();
            if (!frame) return;
            // Opcode 0x8 is the client's close frame. The server answers it with 1000 and then
            // holds the connection open.
            if (frame->opcode == 0x8) break;
        }
        peer.send_close(1000);
        peer.hold();
    });
    WsOptions options;
    options.close_timeout = 300ms;
    const auto elapsed =
        run([](std::string url, WsOptions opts) -> awaitable<std::chrono::steady_clock::duration> {
            auto client = co_await connect_to(url, opts);
            EXPECT_TRUE(client.ok());
            if (!client.ok()) co_return std::chrono::steady_clock::duration::max();
            // Let the reader get into the frame.
            auto nothing = co_await (*client)->incoming().recv_for(200ms);
            // No event may arrive during these 200 ms: the frame is unfinished, so nothing can be
            // delivered yet.
            EXPECT_EQ(nothing.status, rt::RecvStatus::timeout);
            const auto start = std::chrono::steady_clock::now();
            // kHang guards against close() never returning. closed is false only if that outer
            // limit fired.
            const bool closed = co_await rt::with_timeout((*client)->close(), kHang);
            EXPECT_TRUE(closed);
            co_return std::chrono::steady_clock::now() - start;
        }(server.url() + "/device", options));
    EXPECT_GE(elapsed, 300ms);
    // Ended by the 300 ms close timeout, not by kHang.
    EXPECT_LT(elapsed, 3s);
}

TEST_F(WebSocketTest, ConnectFailures) {
    // A port with nothing behind it: bind one, then let it go.
    std::uint16_t free_port = 0;
    {
        // The acceptor binds a free port and releases it when the block ends, leaving a port with
        // nothing listening.
        asio::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        free_port = probe.local_endpoint().port();
    }
    TestServer silent(Behaviour::no_upgrade);
    struct Case {
        std::string url;
        std::string expected;  // the error text starts with this
    };
    // Expected prefixes by case. The released port gives a refused connection. On the silent
    // server, plain ws hangs in the upgrade and wss hangs in the TLS handshake, so both hit the
    // 300 ms connect_timeout. The http scheme fails address parsing before any connection is
    // tried.
    const std::vector<Case> cases = {
        {"ws://127.0.0.1:" + std::to_string(free_port) + "/device",
         "cannot connect to 127.0.0.1:" + std::to_string(free_port) + ": Connection refused"},
        {"ws://127.0.0.1:" + std::to_string(silent.port()) + "/device", "timed out after 300 ms"},
        {"wss://127.0.0.1:" + std::to_string(silent.port()) + "/device", "timed out after 300 ms"},
        {"http://127.0.0.1/", "invalid WebSocket address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        WsOptions options;
        options.connect_timeout = 300ms;
        auto result = run(connect_to(c.url, options));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().chain().rfind(c.expected, 0), 0u) << result.error().chain();
    }
}

// ---------------------------------------------------------------------------------------------
// wss with certificates from a CA made for this test run.

class TestPki {
  public:
    TestPki() {
        char pattern[] = "/tmp/nimbrolan-ws-pki-XXXXXX";
        // mkdtemp replaces the XXXXXX in pattern in place and returns it, so dir_ holds the
        // created directory's path.
        dir_ = mkdtemp(pattern);
        write("good.ext",
              "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage="
              "serverAuth\n");
        write("wrong.ext",
              "subjectAltName=DNS:wrong.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        const std::string d = dir_.string();
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
        // The && chain stops at the first failing command, leaving ok_ false.
        ok_ = sh("openssl req -x509" + key + "-keyout " + d + "/ca.key -out " + d +
                 "/ca.pem -days 2 -subj '/CN=Nimbrolan Test CA'") &&
              issue("good", "localhost") && issue("wrong", "wrong.test");
    }
    // Removes the directory and every key and certificate in it.
    ~TestPki() { std::filesystem::remove_all(dir_); }

    bool ok() const { return ok_; }
    std::string ca() const { return (dir_ / "ca.pem").string(); }
    // Loads name.pem and name.key, as written by issue(), into a new server-side TLS context.
    std::unique_ptr<asio::ssl::context> server_context(const std::string& name) const {
        auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        ctx->use_certificate_chain_file((dir_ / (name + ".pem")).string());
        ctx->use_private_key_file((dir_ / (name + ".key")).string(), asio::ssl::context::pem);
        return ctx;
    }

  private:
    static bool sh(const std::string& command) {
        // Output is discarded, and success means std::system returned 0, that is, the shell
        // command exited with status 0.
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    // Creates a key and CSR with the given CN, then signs it with the test CA and applies
    // name.ext. That file supplies the subjectAltName and serverAuth usage the client checks.
    bool issue(const std::string& name, const std::string& cn) {
        const std::string d = dir_.string();
        return sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/" + name +
                  ".key -out " + d + "/" + name + ".csr -subj '/CN=" + cn + "'") &&
               sh("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                  "/ca.key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem -extfile " + d + "/" +
                  name + ".ext");
    }

    std::filesystem::path dir_;
    bool ok_ = false;
};

TEST_F(WebSocketTest, SecureConnectionsCheckTrustAndName) {
    TestPki pki;
    ASSERT_TRUE(pki.ok()) << "openssl could not make the test certificates";
    struct Case {
        const char* name;
        const char* cert;
        const char* host;
        bool trust_ca;
        std::string expected_error;  // empty: connects
        std::string expected_sni;
    };
    // A host name is sent as SNI, and an IP address sends none, hence the empty expected_sni. The
    // error fields are OpenSSL verification texts that must appear in the client's error.
    const Case cases[] = {
        {"trusted, by name", "good", "localhost", true, "", "localhost"},
        {"trusted, by address", "good", "127.0.0.1", true, "", ""},
        {"CA not trusted", "good", "localhost", false, "(unable to get local issuer certificate)",
         "localhost"},
        {"wrong host name", "wrong", "localhost", true, "(hostname mismatch)", "localhost"},
        {"wrong address", "wrong", "127.0.0.1", true, "(IP address mismatch)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = pki.server_context(c.cert);
        TestServer server(Behaviour::echo, context.get());
        WsOptions options;
        // The test CA is trusted only when its file is added to extra_ca_files.
        if (c.trust_ca) options.extra_ca_files.push_back(pki.ca());
        auto outcome = run([](std::string url, WsOptions opts) -> awaitable<std::string> {
            auto client = co_await connect_to(url, opts);
            if (!client.ok()) co_return client.error().chain();
            EXPECT_TRUE((co_await (*client)->send_text("over tls")).ok());
            WsEvent echo = co_await next_event(**client);
            EXPECT_EQ(echo.data, "over tls");
            co_await (*client)->close();
            co_return std::string();
        }(server.url(c.host), options));
        if (c.expected_error.empty()) {
            EXPECT_EQ(outcome, "");
        } else {
            // A refused connection must name the host it tried, in the form "TLS handshake with
            // <host>", before the verification reason.
            EXPECT_EQ(outcome.rfind("TLS handshake with " + std::string(c.host), 0), 0u) << outcome;
            EXPECT_NE(outcome.find(c.expected_error), std::string::npos) << outcome;
        }
        std::lock_guard lock(server.observed().mutex);
        // Checked for failed handshakes too. The server records the name while reading the
        // ClientHello, before the client judges the certificate.
        EXPECT_EQ(server.observed().sni, c.expected_sni);
    }
}

TEST_F(WebSocketTest, MissingCaFileIsAnError) {
    WsOptions options;
    options.extra_ca_files.push_back("/nonexistent/ca.pem");
    // The error must start with the CA file message, so loading the file fails before any
    // connection attempt is reported.
    auto result = run(connect_to("wss://127.0.0.1:1/device", options));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().chain().rfind("cannot load CA file /nonexistent/ca.pem", 0), 0u)
        << result.error().chain();
}

}  // namespace
}  // namespace nimbrolan::signaling
