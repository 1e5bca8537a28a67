/*
 * Runs a WebSocket signalling server on one Asio thread for tests. Devices connect at /device, get
 * a challenge, send a signed hello and are welcomed with an ID; a viewer connects at
 * /view?device=ID and is paired with that device, after which each side's signal messages are
 * relayed to the other with their text unchanged. GET /devices answers the IDs registered now as
 * JSON, and every frame in or out is recorded on the shared Timeline. The test thread reaches Impl
 * in two ways: fields under the mutex, and on_server, which posts work so that devices, viewers
 * and connections are touched only on the server thread. A DeviceScript copied at each device
 * connection decides what goes out around the handshake and how the hello is answered.
 */
#include "tests/support/signaling_test_server.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sodium.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

namespace nimbrolan::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ordered_json = nlohmann::ordered_json;

namespace {

// as_tuple makes each awaited operation hand back its error code in a tuple instead of throwing,
// so every failure below is checked by hand.
constexpr auto kUseNoThrow = asio::as_tuple(asio::use_awaitable);

std::string to_base64(const unsigned char* data, std::size_t size) {
    // ENCODED_LEN counts the terminating zero that sodium_bin2base64 writes, so 32 bytes take 45
    // characters here and 44 after the resize.
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

std::optional<std::string> from_base64(const std::string& text) {
    // Decoded data is never longer than its base64 text, so text.size() bytes is room enough; with
    // no end pointer given, the whole text must decode or none is answered.
    std::string out(text.size(), '\0');
    std::size_t size = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

std::string error_frame(const std::string& code, const std::string& message) {
    return ordered_json{{"type", "error"}, {"code", code}, {"message", message}}.dump();
}

// Index just past the JSON string that starts at `i`; the text is known to be valid JSON.
std::size_t skip_string(std::string_view text, std::size_t i) {
    // A backslash skips the character after it, so an escaped quote does not end the string; the
    // answer is the index just past the closing quote.
    for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
    }
    return i + 1;
}

std::size_t skip_white(std::string_view text, std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
}

// Index just past the JSON value that starts at `i`; the text is known to be valid JSON.
std::size_t skip_value(std::string_view text, std::size_t i) {
    if (text[i] == '"') return skip_string(text, i);
    if (text[i] != '{' && text[i] != '[') {
        while (i < text.size() && std::string_view(",}] \t\n\r").find(text[i]) == std::string_view::npos) ++i;
        return i;
    }
    // Strings are skipped whole so brackets inside them are not counted; the loop stops just past
    // the bracket that brings depth back to 0, e.g. {"a":[1]} goes 1, 2, 1, 0 and stops after the
    // last brace.
    int depth = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            i = skip_string(text, i);
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++i;
        if (depth == 0) break;
    }
    return i;
}

// The text of the "signal" member of a message {"type":"signal","signal":{...}} exactly as it was sent:
// none when the text is not such a message (no JSON object, "type" other than "signal" or given twice,
// "signal" missing, given twice or no object). What the signal holds is the receiver's to judge.
std::optional<std::string_view> raw_signal(std::string_view text) {
    // The whole text is validated first, so the hand scanner below may take every structure as
    // well formed.
    if (!ordered_json::accept(text)) return std::nullopt;
    std::size_t i = skip_white(text, 0);
    // A top-level array, string, number or literal has no members and is refused.
    if (text[i] != '{') return std::nullopt;
    i = skip_white(text, i + 1);
    int types = 0;
    bool is_signal = false;
    std::optional<std::string_view> signal;
    int signals = 0;
    while (text[i] != '}') {
        const std::size_t key_end = skip_string(text, i);
        // The key is decoded by the JSON parser, so an escaped spelling of "type" or "signal"
        // still counts as that key.
        const std::string key = ordered_json::parse(text.substr(i, key_end - i)).get<std::string>();
        // Skips whitespace, the colon, then whitespace, landing on the first character of the
        // value.
        i = skip_white(text, skip_white(text, key_end) + 1);  // past the colon
        const std::size_t value_end = skip_value(text, i);
        const std::string_view value = text.substr(i, value_end - i);
        if (key == "type") {
            ++types;
            const auto parsed = ordered_json::parse(value);
            // A type that is not the string "signal" clears is_signal; a later duplicate is
            // refused below anyway through the count.
            is_signal = parsed.is_string() && parsed.get<std::string>() == "signal";
        } else if (key == "signal") {
            ++signals;
            signal = value;
        }
        i = skip_white(text, value_end);
        if (text[i] == ',') i = skip_white(text, i + 1);
    }
    // Exactly one "type" equal to "signal" and exactly one "signal" member that is an object;
    // signals being 1 guarantees signal holds a value before front() reads it.
    if (types != 1 || !is_signal || signals != 1 || signal->front() != '{') return std::nullopt;
    return signal;
}

// The relayed form of a signal: its text unchanged inside the server's envelope.
std::string signal_frame(std::string_view signal) {
    // The signal's bytes, key order and spacing reach the receiver exactly as the sender wrote
    // them.
    return R"({"type":"signal","signal":)" + std::string(signal) + "}";
}

std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A % needs two characters after it; without two hex digits it is copied as it stands.
        // E.g. "12%33" decodes to "123" and "a+b" to "a b".
        if (in[i] == '%' && i + 2 < in.size()) {
            const std::string hex(in.substr(i + 1, 2));
            if (std::isxdigit(static_cast<unsigned char>(hex[0])) &&
                std::isxdigit(static_cast<unsigned char>(hex[1]))) {
                out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i] == '+' ? ' ' : in[i]);
    }
    return out;
}

}  // namespace

enum class Role { Device, Viewer };

// One WebSocket connection, shared by its serve coroutine, its write loop and the server's maps;
// outbox, writing and ended are touched only on the server thread.
struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(tcp::socket socket, std::uint64_t serial) : ws(std::move(socket)), id(serial) {}

    websocket::stream<beast::tcp_stream> ws;
    std::uint64_t id;
    Role role = Role::Device;
    std::string device_id;    // the registered ID (device) or the requested one (viewer)
    bool registered = false;  // device: welcome sent
    // Set when an ending action is queued, when a read or write fails, or at stop; send ignores
    // every action after it.
    bool ended = false;       // no more frames go out
    std::deque<ServerAction> outbox;
    // True while a write_loop drains this outbox, so at most one coroutine writes to the stream at
    // a time.
    bool writing = false;
    // Weak so a partner that has gone is not kept alive; unpair clears both sides.
    std::weak_ptr<Connection> partner;

    const char* to_channel() const { return role == Role::Device ? "to_device" : "to_viewer"; }
    const char* from_channel() const { return role == Role::Device ? "from_device" : "from_viewer"; }
};

struct SignalingTestServer::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(std::shared_ptr<Timeline> t) : timeline(std::move(t)) {}

    // Concurrency hint 1, and only the one thread runs it: this is what lets the server-thread
    // fields below go without a lock.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::shared_ptr<Timeline> timeline;

    // Shared with the test thread.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    DeviceScript script;
    bool refuse_viewers = false;
    std::vector<std::string> registered_order;
    std::set<std::string> connected_devices;
    std::string last_hello;

    // Touched only on the server thread.
    std::map<std::string, std::shared_ptr<Connection>> devices;
    // Weak, so stop() can reach every open socket without keeping finished connections alive;
    // expired entries are pruned in accept_loop.
    std::vector<std::weak_ptr<Connection>> connections;
    // The viewer of each device ID, paired with that device or waiting for it to come (back).
    std::map<std::string, std::weak_ptr<Connection>> viewers;
    // Connections left open after a close frame, kept until the server stops.
    std::vector<std::shared_ptr<Connection>> held;
    bool stopping = false;
    // Public key (base64 text) to its assigned ID, for the server's lifetime; entries are never
    // erased.
    std::map<std::string, std::string> ids_by_key;
    std::uint64_t next_serial = 1;

    void start(std::uint16_t port) {
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        acceptor.open(endpoint.protocol());
        // reuse_address lets a test bind a port that a server just released.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        // The coroutine holds a shared_ptr to Impl, which is why Impl must already be owned by one
        // (shared_from_this) when start runs.
        asio::co_spawn(io, accept_loop(shared_from_this()), asio::detached);
        thread = std::thread([this] { io.run(); });
    }

    // Ends every connection and lets every coroutine finish, so none keeps the server alive; a
    // coroutine that does not finish within a few seconds is abandoned.
    void stop() {
        std::promise<void> finished;
        auto done = finished.get_future();
        // Posted so the shutdown touches server-thread state on the server thread.
        asio::post(io, [this] {
            beast::error_code ignored;
            stopping = true;
            acceptor.close(ignored);
            for (auto& weak : connections) {
                if (auto conn = weak.lock()) {
                    conn->ended = true;
                    beast::get_lowest_layer(conn->ws).socket().close(ignored);
                }
            }
            // Dropping the map's and held's references leaves connections owned only by their
            // coroutines, which finish as their sockets fail.
            devices.clear();
            held.clear();
        });
        // The join runs on a helper so the wait can be bounded: io.run returns once no work is
        // left, and if that takes over 5 s, io.stop() makes it return.
        std::thread waiter([this, &finished] {
            thread.join();
            finished.set_value();
        });
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) io.stop();
        waiter.join();
    }

    // Runs `fn` on the server thread and waits for its result.
    template <class F>
    auto on_server(F fn) -> decltype(fn()) {
        // The task may live on this stack because result.get() does not return until it has run;
        // an exception from fn comes back through get(). Called from the server thread itself, it
        // would wait forever for its own post.
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

    static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
        for (;;) {
            // Any accept error, including the acceptor closed by stop(), ends the loop.
            auto [ec, socket] = co_await self->acceptor.async_accept(kUseNoThrow);
            if (ec) co_return;
            auto conn = std::make_shared<Connection>(std::move(socket), self->next_serial++);
            std::erase_if(self->connections, [](const auto& weak) { return weak.expired(); });
            self->connections.push_back(conn);
            // Each connection runs in its own coroutine; this loop goes straight back to
            // accepting.
            asio::co_spawn(self->io, serve(self, conn), asio::detached);
        }
    }

    // Sends (or performs) an action on a connection; frames leave in the order they were queued.
    void send(const std::shared_ptr<Connection>& conn, ServerAction action) {
        // Actions after the connection ended are neither recorded nor sent.
        if (conn->ended) return;
        switch (action.kind) {
            case ServerAction::Kind::Text:
                timeline->add_frame(conn->to_channel(), action.text);
                break;
            case ServerAction::Kind::Binary:
                timeline->add(conn->to_channel(), action.text, "binary");
                break;
            case ServerAction::Kind::Ping:
                timeline->add(conn->to_channel(), "", "ping");
                break;
            case ServerAction::Kind::Close:
                timeline->add(conn->to_channel(), "1000", "close");
                break;
            case ServerAction::Kind::Drop:
                timeline->add(conn->to_channel(), "", "drop");
                break;
            case ServerAction::Kind::CloseThenDrop:
                timeline->add(conn->to_channel(), "1000", "close+drop");
                break;
            case ServerAction::Kind::CloseThenReset:
                timeline->add(conn->to_channel(), "1000", "close+reset");
                break;
            case ServerAction::Kind::CloseKeepOpen:
                timeline->add(conn->to_channel(), "1000", "close+hold");
                break;
        }
        // An ending action marks the connection ended when queued, so later sends are dropped
        // while the frames ahead of it are still being written.
        if (action.ends()) conn->ended = true;
        conn->outbox.push_back(std::move(action));
        // Actions queued while a write is in flight join the same outbox and are sent by the
        // running loop, keeping their order.
        if (!conn->writing) {
            conn->writing = true;
            asio::co_spawn(io, write_loop(shared_from_this(), conn), asio::detached);
        }
    }
    void send_text(const std::shared_ptr<Connection>& conn, std::string text) {
        send(conn, ServerAction::frame(std::move(text)));
    }

    // A close frame written past the WebSocket layer (which would otherwise wait for the answer and end
    // TCP politely), then the TCP connection cut, reset or kept open. A connection kept open stops being
    // read (its reader sees the end at once) and is held until the server stops.
    static asio::awaitable<void> rude_close(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn,
                                            ServerAction::Kind how) {
        static constexpr char kCloseFrame[] = {'\x88', 2, '\x03', '\xe8'};  // status 1000, unmasked
        // Written straight to the TCP socket, so Beast neither waits for the client's close frame
        // nor answers it.
        auto& socket = beast::get_lowest_layer(conn->ws).socket();
        beast::error_code ec;
        std::tie(ec, std::ignore) =
            co_await asio::async_write(socket, asio::buffer(kCloseFrame, sizeof kCloseFrame), kUseNoThrow);
        switch (how) {
            case ServerAction::Kind::CloseThenReset:
                // Linger on with a zero time makes close send an RST instead of a FIN.
                socket.set_option(asio::socket_base::linger(true, 0), ec);
                socket.close(ec);
                break;
            case ServerAction::Kind::CloseKeepOpen:
                // Only the receive side is shut; the TCP connection stays up, and held keeps the
                // socket open until stop() clears it.
                socket.shutdown(tcp::socket::shutdown_receive, ec);
                self->held.push_back(conn);
                break;
            default:
                socket.shutdown(tcp::socket::shutdown_both, ec);
                socket.close(ec);
                break;
        }
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn) {
        while (!conn->outbox.empty()) {
            ServerAction action = std::move(conn->outbox.front());
            conn->outbox.pop_front();
            beast::error_code ec;
            switch (action.kind) {
                case ServerAction::Kind::Text:
                case ServerAction::Kind::Binary: {
                    conn->ws.text(action.kind == ServerAction::Kind::Text);
                    std::tie(ec, std::ignore) =
                        co_await conn->ws.async_write(asio::buffer(action.text), kUseNoThrow);
                    break;
                }
                case ServerAction::Kind::Ping:
                    std::tie(ec) = co_await conn->ws.async_ping({}, kUseNoThrow);
                    break;
                case ServerAction::Kind::Close:
                    std::tie(ec) = co_await conn->ws.async_close(websocket::close_code::normal, kUseNoThrow);
                    break;
                case ServerAction::Kind::Drop: {
                    auto& socket = beast::get_lowest_layer(conn->ws).socket();
                    socket.shutdown(tcp::socket::shutdown_both, ec);
                    socket.close(ec);
                    // Reported as an error so the loop below marks the connection ended and drops
                    // whatever was queued after it.
                    ec = asio::error::operation_aborted;
                    break;
                }
                case ServerAction::Kind::CloseThenDrop:
                case ServerAction::Kind::CloseThenReset:
                case ServerAction::Kind::CloseKeepOpen:
                    co_await rude_close(self, conn, action.kind);
                    ec = asio::error::operation_aborted;
                    break;
            }
            if (ec) {
                conn->ended = true;
                conn->outbox.clear();
            }
        }
        // Cleared only once the outbox is empty; the next send then starts a new loop.
        conn->writing = false;
    }

    // Reads the next text frame; records it. Empty on the end of the connection (recorded too).
    static asio::awaitable<std::optional<std::string>> read_text(std::shared_ptr<Impl> self,
                                                                 std::shared_ptr<Connection> conn) {
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, size] = co_await conn->ws.async_read(buffer, kUseNoThrow);
            if (ec) {
                // closed means the client sent a close frame: its status, or "none" when it
                // carried none, is recorded. Any other error, a reset or time-out for instance, is
                // recorded as "end" with its message.
                if (ec == websocket::error::closed) {
                    const auto& reason = conn->ws.reason();
                    const std::string code =
                        reason.code == websocket::close_code::none ? "none" : std::to_string(reason.code);
                    self->timeline->add(conn->from_channel(), code, "close");
                } else {
                    self->timeline->add(conn->from_channel(), ec.message(), "end");
                }
                conn->ended = true;
                co_return std::nullopt;
            }
            // Binary frames are recorded but skipped, so callers only ever get text.
            if (!conn->ws.got_text()) {
                self->timeline->add(conn->from_channel(), beast::buffers_to_string(buffer.data()), "binary");
                continue;
            }
            std::string text = beast::buffers_to_string(buffer.data());
            self->timeline->add_frame(conn->from_channel(), text);
            co_return text;
        }
    }

    static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // The HTTP request is read on the plain TCP stream first, so the path can decide between
        // an HTTP answer and a WebSocket upgrade.
        auto [ec, size] = co_await http::async_read(conn->ws.next_layer(), buffer, request, kUseNoThrow);
        if (ec) co_return;
        const std::string target(request.target());
        // E.g. "/view?device=12" gives path "/view" and query "device=12"; with no '?' the query
        // is empty.
        std::string path = target.substr(0, target.find('?'));
        std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);

        const bool is_device = path == "/device";
        const bool is_viewer = path == "/view";
        if (!websocket::is_upgrade(request) && path == "/devices" && request.method() == http::verb::get) {
            // The IDs registered now, for a test in another process to compare with what a page shows.
            std::set<std::string> connected;
            {
                std::lock_guard lock(self->mutex);
                connected = self->connected_devices;
            }
            http::response<http::string_body> response{http::status::ok, request.version()};
            response.set(http::field::content_type, "application/json");
            // A set, so the IDs come out sorted, e.g. ["123456789"].
            response.body() = ordered_json(connected).dump();
            response.prepare_payload();
            co_await http::async_write(conn->ws.next_layer(), response, kUseNoThrow);
            co_return;
        }
        if (!websocket::is_upgrade(request) || (!is_device && !is_viewer)) {
            http::response<http::string_body> response{http::status::not_found, request.version()};
            response.set(http::field::content_type, "text/plain");
            response.body() = "not found\n";
            response.prepare_payload();
            co_await http::async_write(conn->ws.next_layer(), response, kUseNoThrow);
            co_return;
        }
        conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // 1 << 20 is 1,048,576 bytes; a larger message fails the read, which read_text records as
        // an end.
        conn->ws.read_message_max(1 << 20);
        // The request already read is handed to the accept, since its bytes are no longer in the
        // stream.
        auto [accept_ec] = co_await conn->ws.async_accept(request, kUseNoThrow);
        if (accept_ec) co_return;
        if (is_device) {
            conn->role = Role::Device;
            co_await serve_device(self, conn);
        } else {
            conn->role = Role::Viewer;
            co_await serve_viewer(self, conn, query);
        }
    }

    // Nine digits, the first not 0, from a hash of the public key (as the hello carries it) and a round
    // number: the same key gets the same ID on every run of this server, as it would from a real one.
    static std::string id_from_key(const std::string& public_key, std::uint32_t round) {
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_state state;
        crypto_hash_sha256_init(&state);
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size());
        // Round 0 hashes the key alone; later rounds append the round as four big-endian bytes,
        // giving a different digest.
        if (round > 0) {
            const unsigned char counter[4] = {
                static_cast<unsigned char>(round >> 24), static_cast<unsigned char>(round >> 16),
                static_cast<unsigned char>(round >> 8), static_cast<unsigned char>(round)};
            crypto_hash_sha256_update(&state, counter, sizeof counter);
        }
        crypto_hash_sha256_final(&state, digest);
        std::uint64_t value = 0;
        // The first 8 digest bytes read as a big-endian number; value % 900,000,000 + 100,000,000
        // lands in 100000000 to 999999999, so a remainder of 0 gives "100000000".
        for (int i = 0; i < 8; ++i) value = (value << 8) | digest[i];
        return std::to_string(100'000'000 + value % 900'000'000);
    }

    // A key keeps the ID it was given for as long as this server runs. When the key's ID is held by
    // another key (or by a scripted registration), the next round's ID is tried, so the other device keeps
    // its own.
    std::string assign_device_id(const std::string& public_key) {
        // A key seen before gets its ID back at once, without looking at devices.
        if (auto it = ids_by_key.find(public_key); it != ids_by_key.end()) return it->second;
        for (std::uint32_t round = 0;; ++round) {
            std::string id = id_from_key(public_key, round);
            // An ID is taken when a connected device holds it, including a scripted ID, or when
            // any key was ever given it.
            bool taken = devices.count(id) > 0;
            for (const auto& [key, existing] : ids_by_key) taken = taken || existing == id;
            if (!taken) {
                ids_by_key[public_key] = id;
                return id;
            }
        }
    }

    static asio::awaitable<void> serve_device(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn) {
        // Copied under the lock, so a script set while a device is connected applies only from the
        // next device connection.
        DeviceScript script;
        {
            std::lock_guard lock(self->mutex);
            script = self->script;
        }
        for (auto& action : script.before_challenge) self->send(conn, action);
        // A before_challenge action such as a close or drop may have ended the connection; then no
        // challenge is sent.
        if (conn->ended) co_return;

        std::string nonce_text;
        // The nonce, scripted or random, is the one the hello is verified against, even when
        // challenge_text replaces the message sent.
        if (script.nonce) {
            nonce_text = *script.nonce;
        } else {
            unsigned char nonce[32];
            randombytes_buf(nonce, sizeof nonce);
            nonce_text = to_base64(nonce, sizeof nonce);
        }
        self->send_text(conn, script.challenge_text
                                  ? *script.challenge_text
                                  : ordered_json{{"type", "challenge"}, {"nonce", nonce_text}}.dump());

        auto hello = co_await read_text(self, conn);
        // No hello means the connection ended; nothing was registered, so nothing needs undoing.
        if (!hello) co_return;
        {
            std::lock_guard lock(self->mutex);
            self->last_hello = *hello;
        }

        // Only Welcome verifies the hello below; every other reply leaves the device unregistered,
        // yet its frames are still read and recorded by the loop further down.
        switch (script.reply) {
            case DeviceScript::Reply::Welcome:
                break;
            case DeviceScript::Reply::Refuse:
                self->send_text(conn, error_frame("bad_hello", script.refuse_message));
                break;
            case DeviceScript::Reply::Raw:
                self->send_text(conn, script.raw_reply);
                break;
            case DeviceScript::Reply::End:
                self->send(conn, script.end);
                break;
            case DeviceScript::Reply::Silent:
                if (script.ping_interval)
                    asio::co_spawn(self->io, keep_pinging(self, conn, *script.ping_interval), asio::detached);
                break;
        }
        if (script.reply == DeviceScript::Reply::Welcome) {
            auto key = self->check_hello(*hello, nonce_text);
            if (!key) {
                self->send_text(conn, error_frame("bad_hello", "hello does not verify"));
            } else {
                // A scripted ID overrides the key-derived one even when another connection holds
                // it; that holder is replaced next.
                conn->device_id = script.device_id ? *script.device_id : self->assign_device_id(*key);
                if (auto old = self->devices.find(conn->device_id); old != self->devices.end()) {
                    // A new registration replaces the old one: for its viewer that device has gone.
                    self->unpair(old->second);
                    self->send(old->second, ServerAction::close());
                }
                // Registered before the welcome is queued, so frames that follow from this device
                // are already relayed.
                self->devices[conn->device_id] = conn;
                conn->registered = true;
                // Recorded before the welcome goes out: a test that has seen the host react to it
                // finds the registration here.
                {
                    std::lock_guard lock(self->mutex);
                    self->registered_order.push_back(conn->device_id);
                    self->connected_devices.insert(conn->device_id);
                }
                self->changed.notify_all();
                self->send_text(conn,
                                ordered_json{{"type", "welcome"}, {"device_id", conn->device_id}}.dump());
                for (auto& action : script.after_welcome) self->send(conn, action);
                // A viewer that waits for this device ID meets the device now.
                if (auto viewer = self->viewer_of(conn->device_id)) self->pair(conn, viewer);
            }
        }

        // Registered or not, keep reading until the device goes; only a registered device is relayed.
        for (;;) {
            auto text = co_await read_text(self, conn);
            if (!text) break;
            // Frames from an unregistered device are read and recorded but not relayed.
            if (!conn->registered) continue;
            const auto signal = raw_signal(*text);
            if (!signal) continue;  // nothing else is expected after registration
            // With no partner the signal is dropped silently.
            if (auto viewer = conn->partner.lock()) self->send_text(viewer, signal_frame(*signal));
        }
        conn->ended = true;
        if (conn->registered) {
            // Removed only while the map still points at this connection; when a newer
            // registration replaced it, the newer one stays listed as connected.
            if (auto it = self->devices.find(conn->device_id);
                it != self->devices.end() && it->second == conn) {
                self->devices.erase(it);
                {
                    std::lock_guard lock(self->mutex);
                    self->connected_devices.erase(conn->device_id);
                }
                self->changed.notify_all();
            }
            self->unpair(conn);
        }
    }

    // A viewer connected for this device ID that is still open, or none.
    std::shared_ptr<Connection> viewer_of(const std::string& device_id) {
        auto it = viewers.find(device_id);
        if (it == viewers.end()) return nullptr;
        auto viewer = it->second.lock();
        // An ended viewer does not count, so a new viewer may take that device's slot.
        return viewer && !viewer->ended ? viewer : nullptr;
    }

    // Puts a device and a viewer in touch: peer_joined to both.
    void pair(const std::shared_ptr<Connection>& device, const std::shared_ptr<Connection>& viewer) {
        device->partner = viewer;
        viewer->partner = device;
        send_text(device, R"({"type":"peer_joined"})");
        send_text(viewer, R"({"type":"peer_joined"})");
    }

    // Parts a connection from its partner, which gets peer_left and (a viewer) waits on.
    void unpair(const std::shared_ptr<Connection>& conn) {
        auto partner = conn->partner.lock();
        conn->partner.reset();
        if (!partner) return;
        partner->partner.reset();
        // The partner stays in viewers when it is a viewer, so a device that registers that ID
        // again is paired with it.
        send_text(partner, R"({"type":"peer_left"})");
    }

    static asio::awaitable<void> keep_pinging(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn,
                                              std::chrono::milliseconds interval) {
        asio::steady_timer timer(self->io);
        // One ping per interval, the first after one interval, until the connection ends or the
        // server stops.
        while (!conn->ended && !self->stopping) {
            timer.expires_after(interval);
            co_await timer.async_wait(kUseNoThrow);
            self->send(conn, ServerAction::ping());
        }
    }

    // The hello's public key (base64 text) when its signature verifies over label + nonce.
    std::optional<std::string> check_hello(const std::string& text, const std::string& nonce_text) {
        auto json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_discarded() || !json.is_object() || json.value("type", "") != "hello")
            return std::nullopt;
        // name and platform must be strings but are not checked further.
        if (!json.contains("public_key") || !json["public_key"].is_string() || !json.contains("signature") ||
            !json["signature"].is_string() || !json.contains("name") || !json["name"].is_string() ||
            !json.contains("platform") || !json["platform"].is_string()) {
            return std::nullopt;
        }
        const auto key = from_base64(json["public_key"].get<std::string>());
        const auto signature = from_base64(json["signature"].get<std::string>());
        const auto nonce = from_base64(nonce_text);
        // The key and signature must decode to the lengths libsodium's Ed25519 signing uses (32
        // and 64 bytes).
        if (!key || !signature || !nonce || key->size() != crypto_sign_PUBLICKEYBYTES ||
            signature->size() != crypto_sign_BYTES) {
            return std::nullopt;
        }
        // The signed message is the label's bytes followed by the decoded nonce bytes, not its
        // base64 text.
        std::string message = std::string(kTestDeviceAuthLabel) + *nonce;
        if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                        reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(),
                                        reinterpret_cast<const unsigned char*>(key->data())) != 0) {
            return std::nullopt;
        }
        // The key as the hello spelled it, which is the text assign_device_id hashes and keys its
        // map by.
        return json["public_key"].get<std::string>();
    }

    static asio::awaitable<void> serve_viewer(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn,
                                              const std::string& query) {
        std::optional<std::string> wanted;
        std::string_view rest = query;
        while (!rest.empty()) {
            const auto amp = rest.find('&');
            const std::string_view pair = rest.substr(0, amp);
            // The last device= pair wins, its value percent-decoded: device=123%20456 asks for
            // "123 456".
            if (pair.substr(0, 7) == "device=") wanted = percent_decode(pair.substr(7));
            rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        }
        bool refuse;
        {
            std::lock_guard lock(self->mutex);
            refuse = self->refuse_viewers;
        }
        // Refused viewers and requests that name no device get the same bad_hello, then a close.
        if (refuse || !wanted) {
            self->send_text(conn, error_frame("bad_hello", "the request names no device"));
            self->send(conn, ServerAction::close());
            co_return;
        }
        conn->device_id = *wanted;
        auto device = self->devices.find(*wanted);
        // A device that registered but whose connection has ended counts as offline.
        if (device == self->devices.end() || device->second->ended) {
            self->send_text(conn, error_frame("device_offline", "device is offline"));
            self->send(conn, ServerAction::close());
            co_return;
        }
        if (self->viewer_of(*wanted)) {
            self->send_text(conn, error_frame("device_busy", "device already has a viewer"));
            self->send(conn, ServerAction::close());
            co_return;
        }
        // The slot is this viewer's until it ends; serve_device finds it here when the device
        // comes back.
        self->viewers[*wanted] = conn;
        self->pair(device->second, conn);

        for (;;) {
            auto text = co_await read_text(self, conn);
            if (!text) break;
            const auto signal = raw_signal(*text);
            // Any other message gets an error, but the viewer stays connected.
            if (!signal) {
                self->send_text(conn, error_frame("bad_hello", "viewers send only signals"));
                continue;
            }
            if (auto dev = conn->partner.lock()) self->send_text(dev, signal_frame(*signal));
        }
        conn->ended = true;
        // Erased only while the slot still points at this connection, never a newer viewer's.
        if (auto it = self->viewers.find(conn->device_id);
            it != self->viewers.end() && it->second.lock() == conn)
            self->viewers.erase(it);
        self->unpair(conn);
    }

    std::shared_ptr<Connection> device_of(const std::string& id) {
        auto it = devices.find(id);
        return it == devices.end() ? nullptr : it->second;
    }
};

SignalingTestServer::SignalingTestServer(std::uint16_t port, std::shared_ptr<Timeline> timeline)
    : timeline_(timeline ? std::move(timeline) : std::make_shared<Timeline>()) {
    // libsodium must be initialised before the random nonces and hashing; a negative answer means
    // it failed.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    impl_ = std::make_shared<Impl>(timeline_);
    impl_->start(port);
}

SignalingTestServer::~SignalingTestServer() {
    impl_->stop();
}

std::uint16_t SignalingTestServer::port() const {
    // Read from the acceptor, so a server started on port 0 answers the port it was given.
    return impl_->acceptor.local_endpoint().port();
}

std::string SignalingTestServer::url() const {
    return "ws://127.0.0.1:" + std::to_string(port());
}

void SignalingTestServer::set_device_script(DeviceScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->script = std::move(script);
}

void SignalingTestServer::set_refuse_viewers(bool refuse) {
    std::lock_guard lock(impl_->mutex);
    impl_->refuse_viewers = refuse;
}

std::optional<std::string> SignalingTestServer::wait_for_device(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    // Waits only until the first registration; then the latest one is answered, which may be later
    // than the one the caller expected.
    if (!impl_->changed.wait_for(lock, timeout, [&] { return !impl_->registered_order.empty(); })) {
        return std::nullopt;
    }
    return impl_->registered_order.back();
}

std::vector<std::string> SignalingTestServer::registered_devices() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->registered_order;
}

std::string SignalingTestServer::last_hello() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_hello;
}

bool SignalingTestServer::to_device(const std::string& device_id, ServerAction action) {
    return impl_->on_server([&] {
        auto conn = impl_->device_of(device_id);
        if (!conn || conn->ended) return false;
        impl_->send(conn, std::move(action));
        return true;
    });
}

bool SignalingTestServer::to_viewer(const std::string& device_id, ServerAction action) {
    return impl_->on_server([&] {
        auto conn = impl_->device_of(device_id);
        // The viewer is found through the device's partner, so only a viewer paired with that
        // device can be reached.
        auto viewer = conn ? conn->partner.lock() : nullptr;
        if (!viewer || viewer->ended) return false;
        impl_->send(viewer, std::move(action));
        return true;
    });
}

std::string ice_servers_frame(const std::string& servers_json) {
    return R"({"type":"ice_servers","servers":)" + servers_json + "}";
}

bool SignalingTestServer::send_ice_servers_to_device(const std::string& device_id,
                                                     const std::string& servers_json) {
    return to_device(device_id, ServerAction::frame(ice_servers_frame(servers_json)));
}

bool SignalingTestServer::send_ice_servers_to_viewer(const std::string& device_id,
                                                     const std::string& servers_json) {
    return to_viewer(device_id, ServerAction::frame(ice_servers_frame(servers_json)));
}

bool SignalingTestServer::device_connected(const std::string& device_id) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connected_devices.count(device_id) > 0;
}

bool SignalingTestServer::wait_device_gone(const std::string& device_id,
                                           std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // True at once for an ID that is not registered now, whether or not it ever was.
    return impl_->changed.wait_for(lock, timeout,
                                   [&] { return impl_->connected_devices.count(device_id) == 0; });
}

}  // namespace nimbrolan::testing
