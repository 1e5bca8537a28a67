// The connection's public operations: the offer gate (the offer's text and fingerprint checked before
// the stack parses it), binding the video track to the offer, the answer, the remote candidates and
// close(). Each waits a bounded time for the stack.
#include "agent/rtc/peer_connection.h"

#include <gst/sdp/sdp.h>

#include <condition_variable>
#include <mutex>

#include "agent/rtc/detail/connection.h"
#include "agent/rtc/log_bridge.h"
#include "agent/rtc/sdp.h"

namespace nimbrolan::rtc {
using namespace detail;

namespace {

// Each wait on the stack ends after this long; a reply that comes later is treated as a time-out.
constexpr auto kPromiseTimeout = std::chrono::seconds(10);

// Waits for a webrtcbin promise with a bound, so a stuck stack cannot hang the caller for ever.
class PromiseWait {
  public:
    // The state is shared through a heap-held shared_ptr that the promise owns and deletes in its
    // destroy notify. The change function can therefore still run safely if the stack answers
    // after this object has timed out and gone.
    PromiseWait() : state_(std::make_shared<State>()) {
        auto* holder = new std::shared_ptr<State>(state_);
        promise_ = gst_promise_new_with_change_func(
            [](GstPromise*, gpointer data) {
                // Runs on whichever thread replies to or interrupts the promise. Usually that is a
                // stack thread, but on a time-out it is the caller's own thread inside
                // gst_promise_interrupt.
                auto& state = *static_cast<std::shared_ptr<State>*>(data);
                {
                    std::lock_guard lock(state->mutex);
                    state->done = true;
                }
                state->cv.notify_all();
            },
            holder, [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    }
    // Dropping the last promise reference runs the destroy notify, which frees the holder. The
    // State itself lives as long as any holder of it does.
    ~PromiseWait() { gst_promise_unref(promise_); }
    PromiseWait(const PromiseWait&) = delete;
    PromiseWait& operator=(const PromiseWait&) = delete;

    // The promise stays owned by this object; the signal only borrows it for the call.
    GstPromise* get() { return promise_; }

    // The reply structure (owned by the promise) or an error naming `what`.
    Result<const GstStructure*> wait(const std::string& what) {
        {
            // done is read and written only under this mutex, so a reply that lands between the
            // check and the wait cannot be missed.
            std::unique_lock lock(state_->mutex);
            // The lock is released before interrupting because gst_promise_interrupt calls the
            // change function. That function takes this same non-recursive mutex and would
            // deadlock.
            if (!state_->cv.wait_for(lock, kPromiseTimeout, [&] { return state_->done; })) {
                lock.unlock();
                gst_promise_interrupt(promise_);
                return Error(what + " timed out");
            }
        }
        // Once done is set, the promise has left the pending state, so this returns at once. It
        // separates a real reply from an interrupted or expired promise.
        if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) return Error(what + " was interrupted");
        const GstStructure* reply = gst_promise_get_reply(promise_);
        // The stack may reply with no structure at all. A non-null reply with an "error" field
        // carries a GError, whose message is appended when present.
        if (reply != nullptr && gst_structure_has_field(reply, "error")) {
            GError* error = nullptr;
            gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
            std::string message = what + " failed";
            if (error != nullptr) {
                message = what + " failed: " + error->message;
                g_error_free(error);
            }
            return Error(message);
        }
        // The pointer belongs to the promise and is valid only while this PromiseWait lives, so
        // callers must read from it before leaving their scope.
        return reply;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    std::shared_ptr<State> state_;
    GstPromise* promise_;
};

// On success the caller owns the message. It must either free it or hand it to
// gst_webrtc_session_description_new, which takes it over. On failure it is freed here.
Result<GstSDPMessage*> parse_sdp_message(const std::string& text, const char* what) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                     static_cast<guint>(text.size()), message) != GST_SDP_OK) {
        gst_sdp_message_free(message);
        return Error(std::string("cannot parse the SDP ") + what);
    }
    return message;
}

// Gives an empty string when the SDP cannot be written as text.
std::string sdp_text(const GstWebRTCSessionDescription* description) {
    GText text(gst_sdp_message_as_text(description->sdp));
    return text ? std::string(text.get()) : std::string();
}

}  // namespace

// Only the candidate text and its media index are filled; no media id is set, and an empty
// candidate is refused.
Result<IceCandidateInit> IceCandidate::to_json() const {
    if (candidate_.empty()) return Error("ICE candidate has no text");
    IceCandidateInit out;
    out.candidate = candidate_;
    out.sdp_mline_index = mline_index_;
    return out;
}

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The pipeline stops here, on the owner's thread, even when an event still holds the connection.
// The handler hears nothing more, but the data channels' event streams still end, on the event thread.
PeerConnection::~PeerConnection() {
    // After close() the handler still hears its "closed", even when the owner lets go at once.
    if (!impl_->closed) impl_->dropped = true;
    // dropped is set before teardown so that a connection never closed stops reporting to its
    // handler.
    impl_->teardown();
    // The lambda holds its own shared_ptr, so Impl outlives this destructor until the event thread
    // has ended the channels.
    impl_->dispatcher->post([impl = impl_] { impl->end_channels(); });
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(Configuration config,
                                                               std::shared_ptr<EventHandler> handler) {
    install_log_bridges();
    // The handler is checked and stored before start(), so nothing the stack reports can find it
    // missing.
    if (!handler) return Error("peer connection needs an event handler");
    auto impl = std::make_shared<Impl>();
    impl->config = std::move(config);
    impl->handler = std::move(handler);
    impl->dispatcher = Dispatcher::start("nimbrolan-rtc");
    if (auto status = impl->start(); !status) return std::move(status).error();
    return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

// A track must come before set_remote_description, which is where it gets bound; a second track,
// or one added after the offer, is refused.
Result<std::shared_ptr<RtpSender>> PeerConnection::add_track(std::shared_ptr<VideoTrack> track) {
    if (!track) return Error("no track");
    std::lock_guard lock(impl_->op_mutex);
    if (impl_->closed) return Error("peer connection is closed");
    if (impl_->track) return Error("the connection already has a video track");
    if (impl_->remote) return Error("tracks must be added before the offer is set");
    impl_->track = track;
    auto sender = std::make_shared<RtpSender::Impl>();
    // The sender keeps only a weak link, so get_parameters reports an error once the connection is
    // gone.
    sender->connection = impl_;
    sender->track = std::move(track);
    return std::make_shared<RtpSender>(std::move(sender));
}

Status PeerConnection::set_remote_description(const SessionDescription& offer, std::string_view fingerprint) {
    // Every check of the offer's text and fingerprint runs before the stack or either parser sees
    // it. The offer is then parsed twice: by sdp::parse for codec choice and candidate indexes,
    // and by GStreamer for the stack.
    if (offer.type != SdpType::Offer) return Error("only an offer can be answered");
    auto expected = sdp::parse_fingerprint(fingerprint);
    if (!expected) return Error("invalid SDP offer: the authenticated DTLS fingerprint is not usable");
    NIMBROLAN_TRY_STATUS(sdp::check_offer_text(offer.sdp, *expected));
    auto parsed = sdp::parse(offer.sdp);
    auto message = parse_sdp_message(offer.sdp, "offer");
    if (!message) return std::move(message).error();

    // Until the message is wrapped in a description, each early return must free it.
    std::unique_lock lock(impl_->op_mutex);
    if (impl_->closed || impl_->torn_down) {
        gst_sdp_message_free(*message);
        return Error("peer connection is closed");
    }
    if (impl_->remote) {
        gst_sdp_message_free(*message);
        return Error("the connection already has a remote description");
    }
    // Stored before the stack sees the offer, so the DTLS certificate check always has a
    // fingerprint to compare.
    impl_->expected_fingerprint = std::move(*expected);
    // Binding uses only the first registered codec, and only when a track was added.
    if (impl_->track && !impl_->config.media.video_codecs().empty()) {
        const auto choice = sdp::choose_h264(parsed, impl_->config.media.video_codecs().front(),
                                             impl_->config.media.video_header_extensions());
        // Without a usable H.264 format the video is left to the stack, which refuses it in the answer.
        if (choice) {
            if (auto status = impl_->bind_track(*choice); !status) {
                gst_sdp_message_free(*message);
                return status;
            }
        }
    }
    // remote is set before the stack answers. If the stack then rejects the offer, a second call
    // still fails with "already has a remote description".
    impl_->remote = std::move(parsed);
    GstWebRTCSessionDescription* description =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, *message);
    // The lock is released before the wait of up to 10 s, so other operations such as
    // add_ice_candidate are not held up.
    lock.unlock();

    PromiseWait promise;
    g_signal_emit_by_name(impl_->webrtc, "set-remote-description", description, promise.get());
    gst_webrtc_session_description_free(description);
    auto reply = promise.wait("setting the remote description");
    if (!reply) return std::move(reply).error();
    return {};
}

Result<SessionDescription> PeerConnection::create_answer() {
    // The flags are read without op_mutex; a close() that races this call is caught only by the
    // stack's reply.
    if (impl_->closed || impl_->failed) return Error("peer connection is closed");
    PromiseWait promise;
    g_signal_emit_by_name(impl_->webrtc, "create-answer", nullptr, promise.get());
    auto reply = promise.wait("creating the answer");
    if (!reply) return std::move(reply).error();
    GstWebRTCSessionDescription* answer = nullptr;
    if (*reply != nullptr) {
        // gst_structure_get gives a copy of the boxed description, which is freed here after its
        // text is taken.
        gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    }
    if (answer == nullptr) return Error("creating the answer gave no description");
    SessionDescription out{SdpType::Answer, sdp_text(answer)};
    gst_webrtc_session_description_free(answer);
    return out;
}

Status PeerConnection::set_local_description(const SessionDescription& answer) {
    if (answer.type != SdpType::Answer) return Error("only an answer can be the local description");
    if (impl_->closed || impl_->failed) return Error("peer connection is closed");
    auto message = parse_sdp_message(answer.sdp, "answer");
    if (!message) return std::move(message).error();
    GstWebRTCSessionDescription* description =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, *message);
    PromiseWait promise;
    g_signal_emit_by_name(impl_->webrtc, "set-local-description", description, promise.get());
    gst_webrtc_session_description_free(description);
    auto reply = promise.wait("setting the local description");
    if (!reply) return std::move(reply).error();

    std::lock_guard lock(impl_->op_mutex);
    // negotiated is empty when the answer refused the video, which leaves get_parameters with no
    // codec.
    impl_->negotiated = sdp::answered_h264(sdp::parse(answer.sdp));
    // Transports are watched only once the answer is in place, and not after teardown.
    if (!impl_->torn_down) impl_->watch_transports();
    return {};
}

std::optional<SessionDescription> PeerConnection::current_local_description() const {
    std::lock_guard lock(impl_->op_mutex);
    GstWebRTCSessionDescription* description = nullptr;
    // Before set_local_description this returns nothing. Afterwards it is always labelled an
    // answer, since this side only ever answers.
    g_object_get(impl_->webrtc, "current-local-description", &description, nullptr);
    if (description == nullptr) return std::nullopt;
    SessionDescription out{SdpType::Answer, sdp_text(description)};
    gst_webrtc_session_description_free(description);
    return out;
}

Status PeerConnection::add_ice_candidate(const IceCandidateInit& candidate) {
    if (impl_->closed) return Error("peer connection is closed");
    // An empty candidate means end-of-candidates and succeeds even before an offer is set.
    if (candidate.candidate.empty()) return {};  // end of candidates: nothing to add
    NIMBROLAN_TRY_STATUS(sdp::check_candidate_text(candidate.candidate));
    std::lock_guard lock(impl_->op_mutex);
    if (!impl_->remote) return Error("no remote description for the ICE candidate");
    const auto& media = impl_->remote->media;
    std::optional<std::size_t> index;
    // A given media index wins over a media id. With only an id, the last matching section is
    // chosen, because the loop does not stop at the first match.
    if (candidate.sdp_mline_index) {
        index = *candidate.sdp_mline_index;
    } else if (candidate.sdp_mid) {
        for (std::size_t i = 0; i < media.size(); ++i) {
            if (media[i].mid == *candidate.sdp_mid) index = i;
        }
        if (!index) return Error("ICE candidate names an unknown media id");
    } else {
        return Error("ICE candidate has neither a media id nor a media index");
    }
    // The index is checked against the offer's own sections. For example, index 2 fails for an
    // offer with sections 0 and 1.
    if (*index >= media.size()) return Error("ICE candidate names a media index the offer does not have");
    // After teardown a valid candidate is accepted but dropped.
    if (impl_->torn_down) return {};
    std::string text = candidate.candidate;
    // The stack takes the bare attribute value, so "a=candidate:1 1 udp ..." becomes "candidate:1
    // 1 udp ...".
    if (text.starts_with("a=")) text.erase(0, 2);
    g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", static_cast<guint>(*index), text.c_str());
    return {};
}

Status PeerConnection::close() {
    bool expected = false;
    // Only the first call gets past this exchange and does the teardown; any later call returns
    // success without acting.
    if (!impl_->closed.compare_exchange_strong(expected, true)) return {};
    impl_->teardown();
    // Posted to the event thread, so "closed" arrives after every event already queued there.
    impl_->post([](Impl& s) { s.finish_close(); });
    return {};
}

void PeerConnection::Impl::finish_close() {
    // Deferred work is dropped first, so nothing queued for the connection runs after "closed".
    deferred.clear();
    end_channels();
    report(PeerConnectionState::Closed);
}

Result<RtpParameters> RtpSender::get_parameters() const {
    auto pc = impl_->connection.lock();
    if (!pc) return Error("peer connection is gone");
    RtpParameters out;
    std::lock_guard lock(pc->op_mutex);
    // op_mutex guards negotiated against a concurrent set_local_description. The SSRC list comes
    // from the track and always holds exactly one entry.
    if (pc->negotiated) out.codecs.push_back(*pc->negotiated);
    out.ssrcs = impl_->track->ssrcs();
    return out;
}

}  // namespace nimbrolan::rtc
