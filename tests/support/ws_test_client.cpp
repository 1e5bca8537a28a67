#include "tests/support/ws_test_client.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace nimbrolan::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsTestClient::Impl : std::enable_shared_from_this<Impl> {
    asio::io_context io{1};
    // Keeps the thread running until the client goes, so nothing posted to it is left queued: a
    // queued handler holds the client's state, which holds the queue.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    websocket::stream<beast::tcp_stream> ws{io};
    std::thread thread;
    beast::flat_buffer buffer;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> frames;
    bool ended = false;

    std::deque<std::string> outbox;
    bool writing = false;

    void read_next() {
        // Each completion captures the Impl and re-arms the read, so one read stays outstanding
        // until an error; the error marks the stream ended and wakes any waiters.
        ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                {
                    std::lock_guard lock(self->mutex);
                    self->ended = true;
                }
                self->changed.notify_all();
                return;
            }
            // Binary frames are dropped, but their bytes are still consumed, so the next read
            // starts with an empty buffer.
            if (self->ws.got_text()) {
                std::lock_guard lock(self->mutex);
                self->frames.push_back(beast::buffers_to_string(self->buffer.data()));
            }
            self->buffer.consume(self->buffer.size());
            self->changed.notify_all();
            self->read_next();
        });
    }

    void write_next() {
        // outbox and writing are touched only on the I/O thread, so they need no lock; writing
        // stays true while a write is in flight, so send does not start a second write.
        if (outbox.empty()) {
            writing = false;
            return;
        }
        writing = true;
        ws.text(true);
        ws.async_write(asio::buffer(outbox.front()),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                           self->outbox.pop_front();
                           // After a failed write, the queued frames are discarded rather than
                           // retried.
                           if (ec) self->outbox.clear();
                           self->write_next();
                       });
    }
};

WsTestClient::WsTestClient(std::uint16_t port, const std::string& target) : impl_(std::make_shared<Impl>()) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(impl_->ws).connect(endpoint);
    impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target);
    impl_->read_next();
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

WsTestClient::~WsTestClient() {
    asio::post(impl_->io, [impl = impl_] {
        beast::error_code ignored;
        beast::get_lowest_layer(impl->ws).socket().close(ignored);
        impl->work.reset();
    });
    impl_->thread.join();
}

void WsTestClient::send(const std::string& text) {
    asio::post(impl_->io, [impl = impl_, text] {
        impl->outbox.push_back(text);
        if (!impl->writing) impl->write_next();
    });
}

std::optional<std::string> WsTestClient::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, timeout, [&] { return !impl_->frames.empty() || impl_->ended; });
    // Frames received before the end are still returned; nullopt means the timeout passed or the
    // stream ended with nothing queued.
    if (impl_->frames.empty()) return std::nullopt;
    std::string text = std::move(impl_->frames.front());
    impl_->frames.pop_front();
    return text;
}

bool WsTestClient::ended() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ended;
}

void WsTestClient::close() {
    asio::post(impl_->io, [impl = impl_] {
        impl->ws.async_close(websocket::close_code::normal, [impl](beast::error_code) {});
    });
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->ended; });
}

}  // namespace nimbrolan::testing
