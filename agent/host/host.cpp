// Registration and the host loop: one task owns the connection, the key-exchange state, the attempt
// window and the current session, and handles one event at a time to completion. The one exception is
// a session start: while the stack works on an offer, the loop still takes commands.
#include "agent/host/host.h"

#include <array>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/host/signaling_connection.h"
#include "auth/base64.h"
#include "auth/constants.h"
#include "auth/pake.h"
#include "auth/password.h"
#include "auth/sdp.h"
#include "common/log.h"
#include "common/runtime/select.h"

namespace nimbrolan::host {

namespace asio = boost::asio;
using asio::awaitable;
using protocol::RejectReason;
using protocol::ServerMessage;
using protocol::Signal;

namespace {

constexpr std::string_view kServerClosed = "signaling server closed the connection";
constexpr std::string_view kDisconnectedByDevice = "disconnected by the device";

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Reads the next server message during registration; other frames than text are skipped.
awaitable<Result<ServerMessage>> read_server_message(SignalingConnection& connection) {
    // Only binary and oversized frames are skipped; every other kind ends the read with either a
    // message or an error.
    for (;;) {
        std::optional<Frame> frame = co_await connection.frames().recv();
        if (!frame) co_return Error(std::string(kServerClosed));
        switch (frame->kind) {
            case Frame::Kind::text:
                co_return protocol::parse_server_message(frame->data);
            case Frame::Kind::closed:
            case Frame::Kind::ended:
                co_return Error(std::string(kServerClosed));
            case Frame::Kind::failed:
                // A failed frame that carries no error of its own is reported as if the server had
                // closed the connection.
                co_return frame->error ? std::move(*frame->error) : Error(std::string(kServerClosed));
            case Frame::Kind::binary:
            case Frame::Kind::oversized:
                break;
        }
    }
}

awaitable<Status> send_client_message(SignalingConnection& connection,
                                      const protocol::ClientMessage& message) {
    Status sent = co_await connection.send_text(protocol::serialize_client_message(message));
    if (!sent) co_return Error("signaling send failed: " + sent.error().chain());
    co_return Status{};
}

// The handshake waits for a challenge, answers with a hello signed over the label and the decoded
// nonce, then expects a welcome carrying the device ID. Any other message at either step fails the
// registration.
awaitable<Result<std::string>> register_device(const HostConfig& config, SignalingConnection& connection) {
    auto challenge_message = co_await read_server_message(connection);
    if (!challenge_message) co_return std::move(challenge_message).error();
    const auto* challenge = std::get_if<protocol::server::Challenge>(&*challenge_message);
    if (!challenge) co_return Error("signaling server did not send a challenge");

    const auto& public_key = config.signing_key->public_key();
    std::string public_key_text = auth::base64_encode(public_key);

    // The nonce is decoded before signing, so the signature covers the raw nonce bytes rather than
    // their base64 text.
    auto nonce = auth::base64_decode(challenge->nonce);
    if (!nonce) co_return std::move(nonce).error().context("challenge nonce is not base64");
    std::vector<std::uint8_t> signed_message;
    // The signed bytes are DEVICE_AUTH_LABEL followed directly by the nonce, with no separator
    // between them.
    signed_message.reserve(auth::DEVICE_AUTH_LABEL.size() + nonce->size());
    for (const char c : auth::DEVICE_AUTH_LABEL) signed_message.push_back(static_cast<std::uint8_t>(c));
    signed_message.insert(signed_message.end(), nonce->begin(), nonce->end());
    const auto signature = config.signing_key->sign(signed_message);

    const protocol::ClientMessage hello =
        protocol::client::Hello{std::move(public_key_text), auth::base64_encode(signature),
                                config.device_name, std::string(PLATFORM_NAME)};
    Status sent = co_await send_client_message(connection, hello);
    if (!sent) co_return std::move(sent).error();

    auto reply = co_await read_server_message(connection);
    if (!reply) co_return std::move(reply).error();
    if (const auto* welcome = std::get_if<protocol::server::Welcome>(&*reply)) {
        // The ID is shown to the user and enters every key exchange: a welcome with any other form is
        // as malformed as one without an ID, and its text is not repeated.
        if (!protocol::is_device_id(welcome->device_id)) {
            co_return Error("malformed welcome: the device ID is not nine digits with the first not 0");
        }
        co_return welcome->device_id;
    }
    if (const auto* refused = std::get_if<protocol::server::Error>(&*reply)) {
        co_return Error("registration refused: " + refused->message);
    }
    co_return Error("unexpected reply to hello: " + protocol::debug_server_message(*reply));
}

// The whole registration under REGISTRATION_TIMEOUT, counted from the established connection.
awaitable<Result<std::string>> register_within_timeout(const HostConfig& config,
                                                       SignalingConnection& connection) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, REGISTRATION_TIMEOUT);
    // Whichever operation finishes first wins and the other is cancelled. Index 1 means the timer
    // fired before registration completed.
    auto outcome = co_await (register_device(config, connection) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return Error("signaling server did not complete registration");
    co_return std::get<0>(std::move(outcome));
}

// What a handler decides: go on with the next iteration, or end the loop with a result.
using Flow = std::optional<Status>;
// kContinue is the empty Flow. Any Flow holding a Status, even a successful one, ends the loop.
const Flow kContinue = std::nullopt;

struct None {};
// Reached only after a verified proof; its keys verify the offer and sign the answer.
struct Authenticated {
    auth::PurposeKeys keys;
};
using HostAuthState = std::variant<None, auth::AwaitingConfirm, Authenticated>;

// Holds the per-connection state of a registered device. run handles events until a handler
// returns a Flow with a value, then ends the session, forgets the viewer and closes the
// connection, in that order.
class HostLoop {
  public:
    HostLoop(HostConfig& config, SignalingConnection& connection, std::string device_id)
        : config_(config), connection_(connection), device_id_(std::move(device_id)) {}

    awaitable<Status> run() {
        // A fresh password is made and reported before the first event is handled.
        change_password();
        Status result;
        for (;;) {
            Flow flow = co_await next_event();
            if (flow) {
                result = std::move(*flow);
                break;
            }
        }
        // This teardown runs after every ending, successful or not, so no session outlives the
        // loop.
        co_await end_session();
        forget_viewer();
        co_await connection_.close();
        co_return result;
    }

  private:
    // These values follow the order of the arguments passed to first_ready.
    enum Source { kFrames = 0, kCandidates = 1, kCommands = 2 };

    // Waits until a source is ready (the first one found from a random start, cyclically; nothing is
    // consumed by the wait) and handles one event from it. An empty candidate slot is never ready.
    awaitable<Flow> next_event() {
        rt::Receiver<Frame>& frames = connection_.frames();
        rt::Receiver<Signal>* candidates = candidate_receiver_ ? &candidate_receiver_ : nullptr;
        const std::size_t source = co_await rt::first_ready(&frames, candidates, &config_.command_receiver);
        switch (source) {
            case kFrames: {
                // The wait left the item in place, so try_recv takes it here. An empty item means
                // the channel has closed.
                auto taken = frames.try_recv();
                co_return co_await on_frame(taken.item);
            }
            case kCandidates: {
                auto taken = candidate_receiver_.try_recv();
                co_return co_await on_local_candidate(taken.item);
            }
            default: {
                auto taken = config_.command_receiver.try_recv();
                co_return co_await on_command(taken.item);
            }
        }
    }

    // Source A. A closed frame channel is the end of the stream.
    awaitable<Flow> on_frame(std::optional<Frame>& frame) {
        if (!frame) co_return Flow(Error(std::string(kServerClosed)));
        switch (frame->kind) {
            case Frame::Kind::text: {
                // Here a malformed message is logged and skipped. During registration, the same
                // parse error would end the registration instead.
                auto message = protocol::parse_server_message(frame->data);
                if (!message) {
                    LOG_WARN(LOG_TARGET, "ignoring malformed server message");
                    co_return kContinue;
                }
                co_return co_await on_server_message(std::move(*message));
            }
            case Frame::Kind::closed:
            case Frame::Kind::ended:
                co_return Flow(Error(std::string(kServerClosed)));
            case Frame::Kind::failed:
                co_return Flow(frame->error ? std::move(*frame->error) : Error(std::string(kServerClosed)));
            case Frame::Kind::oversized:
                LOG_WARN(LOG_TARGET, "ignoring oversized server message");
                co_return kContinue;
            case Frame::Kind::binary:
                co_return kContinue;
        }
        co_return kContinue;
    }

    // Source B: a ready ice_candidate signal, or the end of the session's queue.
    awaitable<Flow> on_local_candidate(std::optional<Signal>& candidate) {
        if (!candidate) {
            // Closing empties the slot, so next_event stops waiting on this source until a new
            // session supplies a queue.
            candidate_receiver_.close();
            co_return kContinue;
        }
        co_return co_await send(*candidate);
    }

    // Source C: a command, or the end of the queue (which acts as Stop).
    awaitable<Flow> on_command(std::optional<std::uint8_t> command) {
        // NewPassword only replaces and reports the password; nothing is sent to the server.
        if (command && *command == static_cast<std::uint8_t>(HostControl::NewPassword)) {
            change_password();
            co_return kContinue;
        }
        // Disconnect ends the session, clears any authentication, rotates the password and sends
        // the viewer a hangup, and the loop then goes on.
        if (command && *command == static_cast<std::uint8_t>(HostControl::DisconnectViewer)) {
            co_await end_session();
            forget_viewer();
            change_password();
            report(HostStatus::of(HostStatus::Kind::Waiting));
            Signal hangup = protocol::Hangup{std::string(kDisconnectedByDevice)};
            co_return co_await send(hangup);
        }
        // Any other command, or a closed command queue, ends the loop with success.
        co_return Flow(Status{});
    }

    awaitable<Flow> on_server_message(ServerMessage message) {
        using namespace protocol::server;
        if (auto* error = std::get_if<protocol::server::Error>(&message)) {
            co_return Flow(nimbrolan::Error("server error: " + error->message));
        }
        if (auto* servers = std::get_if<IceServers>(&message)) {
            // Only the latest list is kept. It is copied into each session started afterwards, so
            // a running session keeps the servers it began with.
            latest_ice_servers_ = std::move(servers->servers);
            co_return kContinue;
        }
        if (std::holds_alternative<PeerJoined>(message)) {
            // A newly joined peer starts with no authentication and no prepared stream left over
            // from an earlier viewer.
            forget_viewer();
            report(HostStatus::of(HostStatus::Kind::ViewerJoined));
            co_return kContinue;
        }
        if (std::holds_alternative<PeerLeft>(message)) {
            co_await viewer_gone();
            co_return kContinue;
        }
        if (auto* signal = std::get_if<protocol::server::Signal>(&message)) {
            co_return co_await on_signal(std::move(signal->signal));
        }
        co_return kContinue;  // challenge and welcome after registration
    }

    awaitable<Flow> on_signal(Signal signal) {
        if (auto* start = std::get_if<protocol::PakeStart>(&signal))
            co_return co_await on_pake_start(start->message);
        if (auto* confirm = std::get_if<protocol::PakeConfirm>(&signal))
            co_return co_await on_pake_confirm(confirm->proof);
        if (auto* offer = std::get_if<protocol::Offer>(&signal))
            co_return co_await on_offer(std::move(*offer));
        if (auto* candidate = std::get_if<protocol::IceCandidate>(&signal)) {
            co_await on_remote_candidate(std::move(*candidate));
            co_return kContinue;
        }
        if (std::holds_alternative<protocol::Hangup>(signal)) {
            co_await viewer_gone();
            co_return kContinue;
        }
        co_return kContinue;  // pake_reply, rejected and answer are the device's own kinds
    }

    awaitable<void> viewer_gone() {
        co_await end_session();
        forget_viewer();
        report(HostStatus::of(HostStatus::Kind::Waiting));
    }

    awaitable<Flow> on_pake_start(const std::string& message) {
        co_await end_session();
        forget_viewer();
        const auto now = config_.clock();
        // The limit is checked before the start is recorded, so the sixth start within the window
        // is refused. For example, starts at minutes 0, 1, 2, 3 and 4 fill the window, so a start
        // at minute 9 is rejected, while one at minute 10 is admitted because the first start has
        // then expired.
        if (attempts_.full_after_expiry(now)) {
            // The password changes and LockedOut is reported only once per lockout; the flag
            // resets when a start is admitted again.
            if (!lockout_notified_) {
                lockout_notified_ = true;
                change_password();
                report(HostStatus::of(HostStatus::Kind::LockedOut));
            }
            co_return co_await reject(RejectReason::TooManyAttempts);
        }
        // The start counts as soon as it is admitted, even if its handshake message then fails and
        // is rejected.
        attempts_.record(now);
        lockout_notified_ = false;

        // The handshake uses the device ID and the current password; its pending state waits in
        // auth_ for the viewer's proof.
        auto reply = auth::reply_to_handshake(device_id_, password_, message);
        if (!reply) co_return co_await reject(RejectReason::Protocol);
        auth_ = std::move(reply->awaiting);
        Signal pake_reply = protocol::PakeReply{std::move(reply->message), std::move(reply->device_proof)};
        co_return co_await send(pake_reply);
    }

    awaitable<Flow> on_pake_confirm(const std::string& proof) {
        // auth_ is emptied before the proof is checked, so any confirm, right or wrong, uses up
        // the pending handshake, and a second confirm is rejected.
        HostAuthState taken = std::exchange(auth_, None{});
        auto* awaiting = std::get_if<auth::AwaitingConfirm>(&taken);
        if (!awaiting) {
            forget_viewer();
            co_return co_await reject(RejectReason::Protocol);
        }
        auto keys = auth::confirm_proof(std::move(*awaiting), proof);
        // A wrong proof is reported and rejected but leaves the attempt window untouched; only a
        // verified proof clears it.
        if (!keys) {
            report(HostStatus::of(HostStatus::Kind::AuthFailed));
            co_return co_await reject(RejectReason::WrongPassword);
        }
        attempts_.clear();
        auth_ = Authenticated{std::move(*keys)};
        // Its offer follows at once: the screen's stream starts now, so that its first picture is
        // encoded by the time the connection is up.
        config_.sessions->prepare_stream(config_.session_template);
        report(HostStatus::of(HostStatus::Kind::ViewerAuthenticated));
        co_return kContinue;
    }

    awaitable<Flow> on_offer(protocol::Offer offer) {
        // Taking auth_ means each authentication serves exactly one offer, whether or not that
        // offer succeeds.
        co_await end_session();
        HostAuthState taken = std::exchange(auth_, None{});
        auto* authenticated = std::get_if<Authenticated>(&taken);
        if (!authenticated) {
            forget_viewer();
            co_return co_await reject(RejectReason::Protocol);
        }
        // The session checks the viewer's certificate against this very text, not a reading of its own.
        auto fingerprint = auth::verify_offer(authenticated->keys, offer.sdp, offer.auth);
        if (!fingerprint) {
            forget_viewer();
            co_return co_await reject(RejectReason::Protocol);
        }

        // The sender goes to the session. The receiver is set aside and becomes a source for
        // next_event only once an answer is ready to send.
        auto [candidate_tx, candidate_rx] = rt::make_channel<Signal>(CANDIDATE_QUEUE_CAPACITY);
        SessionConfig session_config = config_.session_template;
        // The session uses the ICE servers most recently received from the server.
        session_config.ice_servers = latest_ice_servers_;

        // The start runs as a task of its own, and the loop answers commands while the stack works: a
        // stop or a disconnect does not wait for it. Frames from the server wait, so the answer still
        // precedes everything else of the session.
        auto result_channel = rt::make_channel<Result<StartedSession>>(1);
        rt::Receiver<Result<StartedSession>> result_rx = std::move(result_channel.receiver);
        auto start = [sessions = config_.sessions, sdp = std::move(offer.sdp), fingerprint = std::move(*fingerprint),
                      session_config = std::move(session_config), candidate_tx = std::move(candidate_tx),
                      result_tx = std::move(result_channel.sender)]() mutable -> awaitable<void> {
            auto result = co_await sessions->start_session(std::move(sdp), std::move(fingerprint),
                                                           std::move(session_config), std::move(candidate_tx));
            // Nobody waits any more: the session goes with the result, which ends it.
            (void)result_tx.try_send(std::move(result));
        };
        const auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(asio::make_strand(executor), std::move(start), asio::detached);
        for (;;) {
            const std::size_t ready = co_await rt::first_ready(&result_rx, &config_.command_receiver);
            // Index 0 is the result channel, which becomes ready when the start sends its result
            // or drops its sender.
            if (ready == 0) break;
            auto command = config_.command_receiver.try_recv();
            // A new password does not interrupt the start; the loop keeps waiting for the result.
            if (command.item && *command.item == static_cast<std::uint8_t>(HostControl::NewPassword)) {
                change_password();
                continue;
            }
            // A disconnect or a stop gives up the start; the session it makes is dropped.
            co_return co_await on_command(command.item);
        }
        auto outcome = result_rx.try_recv();
        // No item means the start task dropped its sender without sending a result.
        if (!outcome.item) {
            std::string text = "session start ended without a result";
            co_return co_await session_failed(text);
        }
        Result<StartedSession> started = std::move(*outcome.item);
        if (!started) {
            std::string text = started.error().chain();
            co_return co_await session_failed(text);
        }
        // The answer is signed before the session is kept. If signing fails, the new session is
        // reset at once and the viewer gets a hangup.
        auto tag = auth::sign_answer(authenticated->keys, started->answer_sdp);
        if (!tag) {
            started->session.reset();
            std::string text = tag.error().chain();
            co_return co_await session_failed(text);
        }

        // The session and its candidate queue become current only here, so no local candidate is
        // forwarded before the answer has been sent.
        current_session_ = std::move(started->session);
        candidate_receiver_ = std::move(candidate_rx);
        report(HostStatus::of(HostStatus::Kind::Answered));
        // The password changes once a session is answered, so the password just used cannot start
        // another handshake.
        change_password();
        Signal answer = protocol::Answer{std::move(started->answer_sdp), std::move(*tag)};
        co_return co_await send(answer);
    }

    // Reports the failure and sends the same text to the viewer as the hangup reason. The text is
    // moved from.
    awaitable<Flow> session_failed(std::string& text) {
        report(HostStatus::session_failed(text));
        Signal hangup = protocol::Hangup{std::move(text)};
        co_return co_await send(hangup);
    }

    awaitable<void> on_remote_candidate(protocol::IceCandidate candidate) {
        // A candidate that arrives while there is no session is dropped without notice.
        if (!current_session_) co_return;
        Status added = co_await current_session_->add_remote_candidate(
            std::move(candidate.candidate), std::move(candidate.sdp_mid), candidate.sdp_mline_index);
        if (!added) LOG_WARN(LOG_TARGET, "rejected remote ICE candidate: " + added.error().chain());
    }

    // Ends the current session, if any, and empties both session slots; the close is awaited.
    awaitable<void> end_session() {
        // Closing the candidate queue first stops next_event from reading candidates of the
        // session being ended.
        candidate_receiver_.close();
        // current_session_ is empty before the close is awaited, so code running after this point
        // sees no session.
        std::unique_ptr<Session> session = std::move(current_session_);
        if (!session) co_return;
        Status closed = co_await session->close();
        if (!closed) LOG_WARN(LOG_TARGET, "closing session failed: " + closed.error().chain());
    }

    awaitable<Flow> reject(RejectReason reason) {
        Signal rejected = protocol::Rejected{reason};
        co_return co_await send(rejected);
    }

    // Every co_await in this file takes named arguments: g++ 12 destroys a temporary that is converted
    // inside a co_await expression twice.
    awaitable<Flow> send(Signal& signal) {
        // The signal is moved from, so callers must not use it afterwards.
        const protocol::ClientMessage message = protocol::client::Signal{std::move(signal)};
        Status sent = co_await send_client_message(connection_, message);
        // A failed send ends the loop with the send's error.
        if (!sent) co_return Flow(std::move(sent));
        co_return kContinue;
    }

    // No viewer is authenticated any more; a stream started for one is released.
    void forget_viewer() {
        auth_ = None{};
        config_.sessions->release_prepared_stream();
    }

    void change_password() {
        // Every new password is reported at once, so the shown password is the one the next
        // handshake checks.
        password_ = auth::generate_session_password();
        report(HostStatus::password(password_));
    }

    void report(HostStatus status) { config_.status_sink(std::move(status)); }

    HostConfig& config_;
    SignalingConnection& connection_;
    const std::string device_id_;

    std::string password_;
    HostAuthState auth_ = None{};
    AttemptWindow attempts_;
    bool lockout_notified_ = false;
    std::vector<protocol::IceServer> latest_ice_servers_;
    std::unique_ptr<Session> current_session_;
    rt::Receiver<Signal> candidate_receiver_;  // empty while there is no session
};

}  // namespace

std::string_view state_name(HostStatus::Kind kind) {
    switch (kind) {
        case HostStatus::Kind::Online:
            return "online";
        case HostStatus::Kind::Password:
            return "password";
        case HostStatus::Kind::Waiting:
            return "waiting";
        case HostStatus::Kind::ViewerJoined:
            return "viewer_joined";
        case HostStatus::Kind::ViewerAuthenticated:
            return "viewer_authenticated";
        case HostStatus::Kind::AuthFailed:
            return "auth_failed";
        case HostStatus::Kind::LockedOut:
            return "locked_out";
        case HostStatus::Kind::Answered:
            return "answered";
        case HostStatus::Kind::SessionFailed:
            return "session_failed";
    }
    // Reached only for a Kind value outside the listed enumerators.
    return "unknown";
}

std::string device_endpoint(std::string_view server_address) {
    while (!server_address.empty() && server_address.back() == '/') server_address.remove_suffix(1);
    return std::string(server_address) + std::string(DEVICE_ENDPOINT_PATH);
}

awaitable<Status> run_host(HostConfig config) {
    // Warm-up is requested before connecting, so it overlaps the connection and registration round
    // trips.
    config.sessions->warm_up(config.session_template);
    std::string endpoint = device_endpoint(config.server_address);
    auto connected = co_await connect_signaling(std::move(endpoint));
    if (!connected) {
        co_return std::move(connected).error().context("cannot reach signaling server at " +
                                                       config.server_address);
    }
    std::unique_ptr<SignalingConnection> connection = std::move(*connected);

    auto device_id = co_await register_within_timeout(config, *connection);
    if (!device_id) {
        connection.reset();  // cut, without a closing handshake
        co_return std::move(device_id).error();
    }
    // Online is reported only after a well-formed welcome has supplied the device ID.
    config.status_sink(HostStatus::online(*device_id));

    // The loop borrows config and the connection, both of which live in this coroutine frame until
    // the loop's run returns.
    HostLoop loop(config, *connection, std::move(*device_id));
    co_return co_await loop.run();
}

}  // namespace nimbrolan::host
