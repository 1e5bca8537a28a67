// webrtcbin behind the adapter's interface. GStreamer calls the signal handlers below on its own
// streaming threads: they never block and never change a state; they copy what they need and post it
// to the connection's event thread, where the handler's events are decided and delivered.
#include "agent/rtc/peer_connection.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>

#include "agent/rtc/dispatcher.h"
#include "agent/rtc/fingerprint.h"
#include "agent/rtc/ice_servers.h"
#include "agent/rtc/log_bridge.h"
#include "agent/rtc/sdp.h"
#include "common/log.h"
#include "common/text.h"

namespace nimbrolan::rtc {
namespace {

constexpr std::string_view kTarget = "nimbrolan_agent::rtc";
constexpr auto kPromiseTimeout = std::chrono::seconds(10);
// A connected peer sends RTCP reports at least every few seconds (a browser every second) and SCTP
// heartbeats: this long without a single packet from it means it is gone (killed, frozen, cut off),
// which neither webrtcbin nor libnice here reports.
constexpr auto kPeerSilenceLimit = std::chrono::seconds(15);
constexpr const char* kPeerSilenceReason = "no packet from the viewer for 15 s";
static_assert(kPeerSilenceLimit == std::chrono::seconds(15), "kPeerSilenceReason names the limit");
constexpr auto kPeerSilenceCheck = std::chrono::seconds(1);

std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <class T>
struct GFree {
    void operator()(T* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFree<gchar>>;

// A string property, owned.
GText string_property(gpointer object, const char* name) {
    gchar* value = nullptr;
    g_object_get(object, name, &value, nullptr);
    return GText(value);
}

// Every non-loopback IPv4 address that is up; 127.0.0.1 when there is none, so a machine without a
// network still reaches itself.
std::vector<std::string> local_ipv4_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
            if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
            if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
            std::string address(text);
            if (address.starts_with("127.")) continue;
            if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
        }
        freeifaddrs(list);
    }
    if (out.empty()) out.emplace_back("127.0.0.1");
    return out;
}

PeerConnectionState map_state(GstWebRTCPeerConnectionState s) {
    switch (s) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
            return PeerConnectionState::New;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            return PeerConnectionState::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
            return PeerConnectionState::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
            return PeerConnectionState::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            return PeerConnectionState::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            return PeerConnectionState::Closed;
    }
    return PeerConnectionState::Unspecified;
}

IceConnectionState map_state(GstWebRTCICEConnectionState s) {
    switch (s) {
        case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
            return IceConnectionState::New;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
            return IceConnectionState::Checking;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
            return IceConnectionState::Connected;
        case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
            return IceConnectionState::Completed;
        case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
            return IceConnectionState::Failed;
        case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
            return IceConnectionState::Disconnected;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
            return IceConnectionState::Closed;
    }
    return IceConnectionState::Unspecified;
}

IceGatheringState map_state(GstWebRTCICEGatheringState s) {
    switch (s) {
        case GST_WEBRTC_ICE_GATHERING_STATE_NEW:
            return IceGatheringState::New;
        case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING:
            return IceGatheringState::Gathering;
        case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE:
            return IceGatheringState::Complete;
    }
    return IceGatheringState::Unspecified;
}

SignalingState map_state(GstWebRTCSignalingState s) {
    switch (s) {
        case GST_WEBRTC_SIGNALING_STATE_STABLE:
            return SignalingState::Stable;
        case GST_WEBRTC_SIGNALING_STATE_CLOSED:
            return SignalingState::Closed;
        case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
            return SignalingState::HaveLocalOffer;
        case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
            return SignalingState::HaveRemoteOffer;
        case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
            return SignalingState::HaveLocalPranswer;
        case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
            return SignalingState::HaveRemotePranswer;
    }
    return SignalingState::Unspecified;
}

template <class E>
E read_enum(GObject* object, const char* property) {
    gint value = 0;
    g_object_get(object, property, &value, nullptr);
    return static_cast<E>(value);
}

// Waits for a webrtcbin promise with a bound, so a stuck stack cannot hang the caller for ever.
class PromiseWait {
  public:
    PromiseWait() : state_(std::make_shared<State>()) {
        auto* holder = new std::shared_ptr<State>(state_);
        promise_ = gst_promise_new_with_change_func(
            [](GstPromise*, gpointer data) {
                auto& state = *static_cast<std::shared_ptr<State>*>(data);
                {
                    std::lock_guard lock(state->mutex);
                    state->done = true;
                }
                state->cv.notify_all();
            },
            holder, [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    }
    ~PromiseWait() { gst_promise_unref(promise_); }
    PromiseWait(const PromiseWait&) = delete;
    PromiseWait& operator=(const PromiseWait&) = delete;

    GstPromise* get() { return promise_; }

    // The reply structure (owned by the promise) or an error naming `what`.
    Result<const GstStructure*> wait(const std::string& what) {
        {
            std::unique_lock lock(state_->mutex);
            if (!state_->cv.wait_for(lock, kPromiseTimeout, [&] { return state_->done; })) {
                lock.unlock();
                gst_promise_interrupt(promise_);
                return Error(what + " timed out");
            }
        }
        if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) return Error(what + " was interrupted");
        const GstStructure* reply = gst_promise_get_reply(promise_);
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

std::string sdp_text(const GstWebRTCSessionDescription* description) {
    GText text(gst_sdp_message_as_text(description->sdp));
    return text ? std::string(text.get()) : std::string();
}

std::uint32_t random_ssrc() {
    std::random_device device;
    std::uint32_t value = 0;
    while (value == 0) value = device();
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// State shared between the public objects.

struct DataChannel::Impl {
    std::string label;
    GstWebRTCDataChannel* channel = nullptr;  // owned reference
    std::weak_ptr<PeerConnection::Impl> connection;
    std::weak_ptr<Dispatcher> dispatcher;

    // Touched on the event thread, or under the mutex when that thread is gone.
    std::mutex mutex;
    EventCallback callback;
    std::deque<DataChannelEvent> pending;
    bool ended = false;

    ~Impl() {
        if (channel != nullptr) gst_object_unref(channel);
    }

    // Event thread only.
    void deliver(DataChannelEvent event) {
        std::unique_lock lock(mutex);
        if (ended) return;
        const bool end = std::holds_alternative<DataChannelEnd>(event);
        if (end) ended = true;
        if (!callback) {
            pending.push_back(std::move(event));
            return;
        }
        auto cb = callback;
        if (end) callback = nullptr;  // nothing follows; drop what the callback captured
        lock.unlock();
        cb(std::move(event));
    }

    void set_callback(EventCallback cb) {
        std::unique_lock lock(mutex);
        auto queued = std::move(pending);
        pending.clear();
        const bool over = ended;
        callback = over ? nullptr : cb;
        lock.unlock();
        for (auto& event : queued) cb(std::move(event));
    }
};

struct VideoTrack::Impl {
    std::string id;
    std::string stream_id;
    RtpCodecCapability capability;
    std::uint32_t ssrc = random_ssrc();

    std::mutex mutex;
    GstElement* appsrc = nullptr;  // owned reference once bound to a connection's sender
    std::uint8_t payload_type = 0;
    std::weak_ptr<PeerConnection::Impl> connection;

    // Counted by pad probes on the payloader, on the streaming threads; shared with the probes, which
    // may outlive the track.
    struct Counters {
        std::atomic<std::uint64_t> packets_sent{0};
        std::atomic<std::uint64_t> keyframe_requests{0};
    };
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();

    ~Impl() {
        if (appsrc != nullptr) gst_object_unref(appsrc);
    }
};

struct RtpSender::Impl {
    std::weak_ptr<PeerConnection::Impl> connection;
    std::shared_ptr<VideoTrack> track;
};

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
    Configuration config;
    std::shared_ptr<EventHandler> handler;
    std::shared_ptr<Dispatcher> dispatcher;

    // When the viewer last sent an RTCP report from any of its sources; written on GStreamer's threads.
    struct PeerReports {
        // GStreamer times a source out after at least this long without a report.
        static constexpr std::chrono::seconds kDepartureSilence{5};
        std::atomic<std::chrono::steady_clock::rep> last{0};  // 0: never

        void heard(std::chrono::steady_clock::time_point now) {
            last.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        }
        std::chrono::steady_clock::duration silent_for(std::chrono::steady_clock::time_point now) const {
            const auto at = last.load(std::memory_order_relaxed);
            if (at == 0) return std::chrono::steady_clock::duration::max();
            return now - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
        }
    };
    std::shared_ptr<PeerReports> peer_reports = std::make_shared<PeerReports>();

    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;        // owned by the pipeline
    GstElement* rtpbin = nullptr;        // owned reference
    GstWebRTCICE* ice_agent = nullptr;   // owned reference, kept for the life of the connection
    GstClockID silence_check = nullptr;  // periodic, owned

    // When a packet last came from the peer (monotonic ns); written by the ICE receive threads once
    // `hearing` says they are watched.
    std::shared_ptr<std::atomic<std::int64_t>> last_heard = std::make_shared<std::atomic<std::int64_t>>(0);
    std::atomic<bool> hearing{false};

    std::atomic<bool> closed{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> verified{false};

    // Guards the operations' state below against each other.
    std::mutex op_mutex;
    bool torn_down = false;
    std::shared_ptr<VideoTrack> track;
    std::optional<sdp::Description> remote;
    std::optional<sdp::Fingerprint> expected_fingerprint;
    std::optional<RtpCodecParameters> negotiated;

    // Event-thread state.
    PeerConnectionState reported = PeerConnectionState::Unspecified;
    bool closed_reported = false;
    std::atomic<bool> dropped{false};  // the owner let go without close(): the handler hears nothing more
    bool live() const { return !closed_reported && !dropped; }
    bool pending_connected = false;
    std::vector<std::function<void()>> deferred;  // data-channel events held until the peer is verified
    std::vector<std::shared_ptr<DataChannel::Impl>> channels;
    std::vector<GstWebRTCDTLSTransport*> transports;  // owned references
    std::vector<GstWebRTCDTLSTransport*> checked;

    ~Impl();

    Status start();
    void teardown();

    // Posts `fn` to the event thread with a weak reference to this connection.
    void post(std::function<void(Impl&)> fn) {
        std::weak_ptr<Impl> weak = weak_from_this();
        dispatcher->post([weak, fn = std::move(fn)] {
            if (auto self = weak.lock()) fn(*self);
        });
    }

    // Event-thread side.
    void report(PeerConnectionState state);
    void on_stack_state(PeerConnectionState state);
    void verify_transports();
    void fail(const std::string& why);
    void when_verified(std::function<void()> fn);
    void finish_close();
    void end_channels();
    void peer_went_away(const char* why);
    void peer_left(PeerConnectionState state, const char* why);
    void check_peer_heard();
    void recalculate_latency() {
        std::lock_guard lock(op_mutex);
        if (!torn_down) gst_bin_recalculate_latency(GST_BIN(pipeline));
    }

    // Operation helpers (under op_mutex).
    Status bind_track(const sdp::VideoChoice& choice);
    void watch_transports();
    void watch_inbound_packets();
};

// ---------------------------------------------------------------------------------------------
// GStreamer signal handlers: copy, post, return.

namespace {

using WeakConnection = std::weak_ptr<PeerConnection::Impl>;

// What a signal handler may hold. It never locks the connection: a streaming thread that ended up with
// the last reference would destroy the pipeline from inside it.
struct Link {
    WeakConnection connection;
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<PeerConnection::Impl::PeerReports> reports;
};

void free_link(gpointer data) {
    delete static_cast<Link*>(data);
}
void free_link_closure(gpointer data, GClosure*) {
    free_link(data);
}

Link* new_link(const std::shared_ptr<PeerConnection::Impl>& pc) {
    return new Link{pc, pc->dispatcher, pc->peer_reports};
}

template <class F>
void connect_signal(gpointer instance, const char* name, F* callback,
                    const std::shared_ptr<PeerConnection::Impl>& pc) {
    g_signal_connect_data(instance, name, reinterpret_cast<GCallback>(callback), new_link(pc),
                          free_link_closure, static_cast<GConnectFlags>(0));
}

// Runs `fn` on the event thread if the connection still exists then.
void post_to(gpointer data, std::function<void(PeerConnection::Impl&)> fn) {
    const auto* link = static_cast<const Link*>(data);
    link->dispatcher->post([weak = link->connection, fn = std::move(fn)] {
        if (auto pc = weak.lock()) fn(*pc);
    });
}

void on_negotiation_needed(GstElement*, gpointer data) {
    post_to(data, [](PeerConnection::Impl& s) {
        if (s.live()) s.handler->on_negotiation_needed();
    });
}

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    IceCandidate c(static_cast<std::uint16_t>(mline), candidate != nullptr ? candidate : "");
    post_to(data, [c](PeerConnection::Impl& s) {
        if (s.live()) s.handler->on_ice_candidate(c);
    });
}

void on_connection_state(GObject* object, GParamSpec*, gpointer data) {
    const auto state = map_state(read_enum<GstWebRTCPeerConnectionState>(object, "connection-state"));
    post_to(data, [state](PeerConnection::Impl& s) { s.on_stack_state(state); });
}

void on_ice_connection_state(GObject* object, GParamSpec*, gpointer data) {
    const auto state = map_state(read_enum<GstWebRTCICEConnectionState>(object, "ice-connection-state"));
    post_to(data, [state](PeerConnection::Impl& s) {
        if (s.live()) s.handler->on_ice_connection_state_change(state);
    });
}

void on_gathering_state(GObject* object, GParamSpec*, gpointer data) {
    const auto state = map_state(read_enum<GstWebRTCICEGatheringState>(object, "ice-gathering-state"));
    post_to(data, [state](PeerConnection::Impl& s) {
        if (s.live()) s.handler->on_ice_gathering_state_change(state);
    });
}

void on_signaling_state(GObject* object, GParamSpec*, gpointer data) {
    const auto state = map_state(read_enum<GstWebRTCSignalingState>(object, "signaling-state"));
    post_to(data, [state](PeerConnection::Impl& s) {
        if (s.live()) s.handler->on_signaling_state_change(state);
    });
}

void on_dtls_state(GObject*, GParamSpec*, gpointer data) {
    post_to(data, [](PeerConnection::Impl& s) { s.verify_transports(); });
}

void on_rtcp_bye(GstElement*, guint, guint, gpointer data) {
    post_to(data, [](PeerConnection::Impl& s) { s.peer_went_away("RTCP BYE"); });
}

void on_rtcp_active(GstElement*, guint, guint, gpointer data) {
    static_cast<const Link*>(data)->reports->heard(std::chrono::steady_clock::now());
}

// One of the viewer's sources fell silent. While any of its sources still reports, the viewer is there:
// a source it stopped using, or a report stuck behind a busy moment, is no departure.
void on_rtcp_timeout(GstElement*, guint, guint ssrc, gpointer data) {
    const auto silent = static_cast<const Link*>(data)->reports->silent_for(std::chrono::steady_clock::now());
    const auto silent_ms = std::chrono::duration_cast<std::chrono::milliseconds>(silent).count();
    if (silent < PeerConnection::Impl::PeerReports::kDepartureSilence) {
        LOG_DEBUG(kTarget, "a viewer's RTCP source timed out while the viewer still reports",
                  log::display("ssrc", ssrc), log::display("silent_ms", silent_ms));
        return;
    }
    LOG_DEBUG(kTarget, "the viewer's RTCP reports stopped", log::display("ssrc", ssrc),
              log::display("silent_ms", silent_ms));
    post_to(data, [](PeerConnection::Impl& s) { s.peer_went_away("RTCP time-out"); });
}

gboolean on_silence_check(GstClock*, GstClockTime, GstClockID, gpointer data) {
    post_to(data, [](PeerConnection::Impl& s) { s.check_peer_heard(); });
    return TRUE;
}

// Every packet the ICE transport hands up (DTLS, SRTP, SRTCP, SCTP; STUN stays inside libnice).
GstPadProbeReturn on_inbound_packet(GstPad*, GstPadProbeInfo*, gpointer data) {
    (*static_cast<std::shared_ptr<std::atomic<std::int64_t>>*>(data))
        ->store(monotonic_ns(), std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

// A media stream from the peer: nothing is received here, so it is drained into a fakesink.
void on_pad_added(GstElement* webrtc, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (sink != nullptr) {
        g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
        GstObject* parent = gst_object_get_parent(GST_OBJECT(webrtc));
        if (parent != nullptr) {
            gst_bin_add(GST_BIN(parent), sink);
            gst_element_sync_state_with_parent(sink);
            GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
            gst_pad_link(pad, sink_pad);
            gst_object_unref(sink_pad);
            gst_object_unref(parent);
        } else {
            gst_object_unref(sink);
        }
    }
    post_to(data, [](PeerConnection::Impl& s) {
        if (s.live() && !s.failed) s.handler->on_track(RemoteTrack{MediaKind::Video});
    });
}

struct ChannelLink {
    Link link;
    std::weak_ptr<DataChannel::Impl> channel;
};

void free_channel_link(gpointer data, GClosure*) {
    delete static_cast<ChannelLink*>(data);
}

// Hands a channel event to the event thread, where it waits for the peer's verification.
void post_channel_event(gpointer data, DataChannelEvent event) {
    auto* link = static_cast<ChannelLink*>(data);
    post_to(&link->link, [weak = link->channel, event = std::move(event)](PeerConnection::Impl& s) mutable {
        s.when_verified([weak, event = std::move(event)]() mutable {
            if (auto ch = weak.lock()) ch->deliver(std::move(event));
        });
    });
}

void on_channel_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    DataChannelMessage message;
    if (text != nullptr) message.data.assign(text, text + std::strlen(text));
    post_channel_event(data, std::move(message));
}

void on_channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    DataChannelMessage message;
    message.binary = true;
    if (bytes != nullptr) {
        gsize size = 0;
        const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
        if (p != nullptr) message.data.assign(p, p + size);
    }
    post_channel_event(data, std::move(message));
}

void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
    post_channel_event(data, DataChannelEnd{});
}

void on_channel_error(GstWebRTCDataChannel*, GError*, gpointer data) {
    post_channel_event(data, DataChannelEnd{});
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    if (channel == nullptr) return;
    const auto* link = static_cast<const Link*>(data);
    auto impl = std::make_shared<DataChannel::Impl>();
    const GText label = string_property(channel, "label");
    impl->label = label ? label.get() : "";
    impl->channel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel));
    impl->connection = link->connection;
    impl->dispatcher = link->dispatcher;
    const auto connect = [&](const char* name, auto* callback) {
        g_signal_connect_data(channel, name, reinterpret_cast<GCallback>(callback),
                              new ChannelLink{*link, impl}, free_channel_link, static_cast<GConnectFlags>(0));
    };
    connect("on-message-string", &on_channel_string);
    connect("on-message-data", &on_channel_data);
    connect("on-close", &on_channel_close);
    connect("on-error", &on_channel_error);
    post_to(data, [impl](PeerConnection::Impl& s) {
        s.channels.push_back(impl);
        s.when_verified([&s, impl] {
            if (s.live()) s.handler->on_data_channel(std::make_shared<DataChannel>(impl));
        });
    });
}

GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ERROR: {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            const std::string source = GST_OBJECT_NAME(message->src);
            LOG_WARN(kTarget, "WebRTC pipeline error", log::text("source", source),
                     log::text("error", error != nullptr ? error->message : "unknown"));
            if (error != nullptr) g_error_free(error);
            // The SCTP association is gone (the peer hung up): webrtcbin closes no channel by itself.
            if (source.starts_with("sctp")) post_to(data, [](PeerConnection::Impl& s) { s.end_channels(); });
            break;
        }
        case GST_MESSAGE_LATENCY:
            // Distributing the latency is a pipeline operation: never on the streaming thread that asks.
            // Without it the RTP session cannot stamp transport-wide sequence numbers in time.
            post_to(data, [](PeerConnection::Impl& s) { s.recalculate_latency(); });
            break;
        default:
            break;
    }
    // A sync handler that drops a message owns it.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Event-thread logic.

void PeerConnection::Impl::report(PeerConnectionState state) {
    if (!live() || state == reported) return;
    reported = state;
    // The peer's silence counts from the moment it is connected.
    if (state == PeerConnectionState::Connected) last_heard->store(monotonic_ns(), std::memory_order_relaxed);
    if (state == PeerConnectionState::Closed) closed_reported = true;
    handler->on_peer_connection_state_change(state);
}

void PeerConnection::Impl::on_stack_state(PeerConnectionState state) {
    if (closed_reported || failed) return;
    // Only close() reports "closed"; the stack does not say it when the pipeline stops.
    if (state == PeerConnectionState::Closed) return;
    if (state == PeerConnectionState::Connected) {
        verify_transports();
        if (failed) return;
        if (!verified) {
            pending_connected = true;
            return;
        }
    } else {
        pending_connected = false;
    }
    report(state);
}

void PeerConnection::Impl::verify_transports() {
    if (failed || closed_reported) return;
    if (verified) {
        // Once up, a transport that closes (the peer's close_notify) or fails means the peer is gone;
        // webrtcbin itself stays "connected".
        for (GstWebRTCDTLSTransport* transport : transports) {
            const auto state = read_enum<GstWebRTCDTLSTransportState>(G_OBJECT(transport), "state");
            if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED)
                peer_left(PeerConnectionState::Disconnected, "DTLS closed");
            if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED)
                peer_left(PeerConnectionState::Failed, "DTLS failed");
        }
        return;
    }
    std::optional<sdp::Fingerprint> expected;
    {
        std::lock_guard lock(op_mutex);
        expected = expected_fingerprint;
    }
    if (!expected || transports.empty()) return;
    bool all = true;
    for (GstWebRTCDTLSTransport* transport : transports) {
        if (std::find(checked.begin(), checked.end(), transport) != checked.end()) continue;
        const auto state = read_enum<GstWebRTCDTLSTransportState>(G_OBJECT(transport), "state");
        if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED ||
            state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED) {
            fail("DTLS ended before the peer was verified");
            return;
        }
        if (state != GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) {
            all = false;
            continue;
        }
        const GText pem = string_property(transport, "remote-certificate");
        if (!pem) {
            fail("peer sent no DTLS certificate");
            return;
        }
        if (auto status = verify_certificate(pem.get(), *expected); !status) {
            fail(status.error().chain());
            return;
        }
        checked.push_back(transport);
    }
    if (!all) return;
    verified = true;
    LOG_DEBUG(kTarget, "peer DTLS certificate matches the offer's fingerprint");
    // The pipeline worked out its latency when it started, before the video branch and the transports
    // existed; without a latency of its own the RTP session cannot tell a packet's running time (and
    // warns on every packet). Samples flow from here on: the graph is complete.
    gst_bin_recalculate_latency(GST_BIN(pipeline));
    auto held = std::move(deferred);
    deferred.clear();
    for (auto& fn : held) fn();
    if (pending_connected) {
        pending_connected = false;
        report(PeerConnectionState::Connected);
    }
}

void PeerConnection::Impl::fail(const std::string& why) {
    if (failed || closed_reported) return;
    failed = true;
    LOG_WARN(kTarget, "peer connection failed", log::text("reason", why));
    deferred.clear();
    teardown();
    end_channels();
    report(PeerConnectionState::Failed);
}

void PeerConnection::Impl::when_verified(std::function<void()> fn) {
    if (failed || closed_reported) return;
    if (verified) {
        fn();
    } else {
        deferred.push_back(std::move(fn));
    }
}

void PeerConnection::Impl::end_channels() {
    auto list = std::move(channels);
    channels.clear();
    for (auto& channel : list) channel->deliver(DataChannelEnd{});
}

void PeerConnection::Impl::finish_close() {
    deferred.clear();
    end_channels();
    report(PeerConnectionState::Closed);
}

void PeerConnection::Impl::peer_went_away(const char* why) {
    if (reported != PeerConnectionState::Connected) return;
    peer_left(PeerConnectionState::Disconnected, why);
}

void PeerConnection::Impl::check_peer_heard() {
    if (reported != PeerConnectionState::Connected || !hearing) return;
    const auto silent =
        std::chrono::nanoseconds(monotonic_ns() - last_heard->load(std::memory_order_relaxed));
    if (silent >= kPeerSilenceLimit) peer_left(PeerConnectionState::Disconnected, kPeerSilenceReason);
}

void PeerConnection::Impl::peer_left(PeerConnectionState state, const char* why) {
    // Our own close() stops DTLS too; that is not the peer leaving, and "closed" follows.
    if (closed) return;
    if (failed || !live() || reported == state || reported == PeerConnectionState::Failed) return;
    LOG_INFO(kTarget, "viewer left", log::text("reason", why));
    end_channels();
    report(state);
}

// ---------------------------------------------------------------------------------------------
// Set-up and tear-down.

Status PeerConnection::Impl::start() {
    auto ice = convert_ice_servers(config.ice_servers);
    if (!ice) return std::move(ice).error();

    pipeline = gst_pipeline_new(nullptr);
    webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (pipeline == nullptr || webrtc == nullptr) {
        if (webrtc != nullptr) gst_object_unref(webrtc);
        return Error("GStreamer element webrtcbin is not available");
    }
    gst_object_ref_sink(pipeline);
    gst_bin_add(GST_BIN(pipeline), webrtc);
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, on_bus_message, new_link(shared_from_this()), free_link);
    gst_object_unref(bus);

    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    // The agent is kept: dropping the last reference to it stops libnice's thread.
    g_object_get(webrtc, "ice-agent", &ice_agent, nullptr);
    if (ice_agent == nullptr) return Error("webrtcbin has no ICE agent");
    g_object_set(ice_agent, "ice-tcp", FALSE, nullptr);
    GObject* nice = nullptr;
    g_object_get(ice_agent, "agent", &nice, nullptr);
    if (nice != nullptr) {
        // No router port mapping and no ICE over TCP.
        g_object_set(nice, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
        g_object_unref(nice);
    }
    for (const auto& address : local_ipv4_addresses()) {
        gboolean added = FALSE;
        g_signal_emit_by_name(ice_agent, "add-local-ip-address", address.c_str(), &added);
        if (!added) LOG_WARN(kTarget, "ICE cannot use a local address", log::text("address", address));
    }
    if (ice->stun_server) g_object_set(webrtc, "stun-server", ice->stun_server->c_str(), nullptr);
    for (const auto& turn : ice->turn_servers) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", turn.uri.c_str(), &added);
        if (!added) return Error("TURN server refused: " + turn.display_url);
    }

    auto self = shared_from_this();
    connect_signal(webrtc, "on-negotiation-needed", &on_negotiation_needed, self);
    connect_signal(webrtc, "on-ice-candidate", &on_ice_candidate, self);
    connect_signal(webrtc, "notify::connection-state", &on_connection_state, self);
    connect_signal(webrtc, "notify::ice-connection-state", &on_ice_connection_state, self);
    connect_signal(webrtc, "notify::ice-gathering-state", &on_gathering_state, self);
    connect_signal(webrtc, "notify::signaling-state", &on_signaling_state, self);
    connect_signal(webrtc, "on-data-channel", &on_data_channel, self);
    connect_signal(webrtc, "pad-added", &on_pad_added, self);
    rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (rtpbin != nullptr) {
        connect_signal(rtpbin, "on-bye-ssrc", &on_rtcp_bye, self);
        connect_signal(rtpbin, "on-timeout", &on_rtcp_timeout, self);
        connect_signal(rtpbin, "on-ssrc-active", &on_rtcp_active, self);
    }

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        return Error("cannot start the WebRTC pipeline");
    }
    GstClock* clock = gst_system_clock_obtain();
    const auto period = static_cast<GstClockTime>(std::chrono::nanoseconds(kPeerSilenceCheck).count());
    silence_check = gst_clock_new_periodic_id(clock, gst_clock_get_time(clock) + period, period);
    gst_object_unref(clock);
    gst_clock_id_wait_async(silence_check, on_silence_check, new_link(self), free_link);
    return {};
}

void PeerConnection::Impl::teardown() {
    std::lock_guard lock(op_mutex);
    if (torn_down || pipeline == nullptr) return;
    torn_down = true;
    if (silence_check != nullptr) gst_clock_id_unschedule(silence_check);
    gst_element_set_state(pipeline, GST_STATE_NULL);
}

PeerConnection::Impl::~Impl() {
    teardown();
    for (auto* t : transports) gst_object_unref(t);
    if (rtpbin != nullptr) gst_object_unref(rtpbin);
    if (ice_agent != nullptr) gst_object_unref(ice_agent);
    if (silence_check != nullptr) gst_clock_id_unref(silence_check);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    if (dispatcher) dispatcher->stop();
}

namespace {

using TrackCounters = std::shared_ptr<VideoTrack::Impl::Counters>;

void release_counters(gpointer data) {
    delete static_cast<TrackCounters*>(data);
}

GstPadProbeReturn count_packets(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& sent = (*static_cast<TrackCounters*>(data))->packets_sent;
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
        sent.fetch_add(gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info)),
                       std::memory_order_relaxed);
    } else {
        sent.fetch_add(1, std::memory_order_relaxed);
    }
    return GST_PAD_PROBE_OK;
}

// The RTP session turns a viewer's PLI or FIR into an upstream force-key-unit event.
GstPadProbeReturn count_keyframe_requests(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    const GstStructure* s = event != nullptr ? gst_event_get_structure(event) : nullptr;
    if (s != nullptr && gst_structure_has_name(s, "GstForceKeyUnit")) {
        (*static_cast<TrackCounters*>(data))->keyframe_requests.fetch_add(1, std::memory_order_relaxed);
    }
    return GST_PAD_PROBE_OK;
}

void watch_payloader(GstPad* pay_src, const TrackCounters& counters) {
    gst_pad_add_probe(
        pay_src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        count_packets, new TrackCounters(counters), release_counters);
    gst_pad_add_probe(pay_src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, count_keyframe_requests,
                      new TrackCounters(counters), release_counters);
}

}  // namespace

Status PeerConnection::Impl::bind_track(const sdp::VideoChoice& choice) {
    const auto& codec = config.media.video_codecs().front();
    const auto fmtp = sdp::parse_fmtp(codec.capability.sdp_fmtp_line);
    auto& t = track->impl();

    const std::string pad_name = "sink_" + std::to_string(choice.mline);
    GstPad* pad = gst_element_request_pad_simple(webrtc, pad_name.c_str());
    if (pad == nullptr)
        return Error("cannot add the video track for media section " + std::to_string(choice.mline));
    // The answer's a=msid names the track's stream.
    g_object_set(pad, "msid", t.stream_id.c_str(), nullptr);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    if (transceiver == nullptr) {
        gst_object_unref(pad);
        return Error("the video track has no transceiver");
    }

    GstCaps* caps = gst_caps_new_simple(
        "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264",
        "payload", G_TYPE_INT, int{choice.payload_type}, "clock-rate", G_TYPE_INT,
        static_cast<int>(codec.capability.clock_rate), "ssrc", G_TYPE_UINT, t.ssrc, nullptr);
    GstStructure* s = gst_caps_get_structure(caps, 0);
    for (const auto& [key, value] : fmtp) {
        // webrtcbin writes level-asymmetry-allowed by itself.
        if (key == "level-asymmetry-allowed") continue;
        gst_structure_set(s, key.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
    }
    for (const auto& [id, uri] : choice.extensions) {
        const std::string field = "extmap-" + std::to_string(id);
        gst_structure_set(s, field.c_str(), G_TYPE_STRING, uri.c_str(), nullptr);
    }
    if (config.media.has_video_feedback("nack", "pli"))
        gst_structure_set(s, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, nullptr);
    if (config.media.has_video_feedback("transport-cc")) {
        gst_structure_set(s, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    const bool nack = config.media.has_video_feedback("nack") && config.media.interceptors().nack_responder;
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack",
                 nack ? TRUE : FALSE, "codec-preferences", caps, nullptr);
    gst_caps_unref(caps);
    gst_object_unref(transceiver);

    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
    if (src == nullptr || pay == nullptr) {
        if (src != nullptr) gst_object_unref(src);
        if (pay != nullptr) gst_object_unref(pay);
        gst_object_unref(pad);
        return Error("GStreamer elements appsrc and rtph264pay are not available");
    }
    // Without profile and level the payloader sometimes refuses the caps; the level is not checked
    // against the stream.
    GstCaps* src_caps = gst_caps_from_string(
        "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline,level=(string)3.1");
    g_object_set(src, "caps", src_caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
                 "block", FALSE, "max-bytes", guint64{8} << 20, nullptr);
    gst_caps_unref(src_caps);
    g_object_set(pay, "config-interval", -1, "mtu", 1200u, "pt", guint{choice.payload_type}, "ssrc", t.ssrc,
                 nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");

    gst_bin_add_many(GST_BIN(pipeline), src, pay, nullptr);
    GstPad* pay_src = gst_element_get_static_pad(pay, "src");
    watch_payloader(pay_src, t.counters);
    const bool linked = gst_element_link(src, pay) && gst_pad_link(pay_src, pad) == GST_PAD_LINK_OK;
    gst_object_unref(pay_src);
    gst_object_unref(pad);
    if (!linked) return Error("cannot link the video track to webrtcbin");
    gst_element_sync_state_with_parent(pay);
    gst_element_sync_state_with_parent(src);

    std::lock_guard lock(t.mutex);
    if (t.appsrc != nullptr) gst_object_unref(t.appsrc);
    t.appsrc = GST_ELEMENT(gst_object_ref(src));
    t.payload_type = choice.payload_type;
    t.connection = weak_from_this();
    return {};
}

void PeerConnection::Impl::watch_transports() {
    std::vector<GstWebRTCDTLSTransport*> found;
    const auto add = [&](GstWebRTCDTLSTransport* t) {
        if (t == nullptr) return;
        if (std::find(found.begin(), found.end(), t) != found.end() ||
            std::find(transports.begin(), transports.end(), t) != transports.end()) {
            gst_object_unref(t);
            return;
        }
        found.push_back(t);
    };
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
    if (transceivers != nullptr) {
        for (guint i = 0; i < transceivers->len; ++i) {
            auto* transceiver = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
            GstWebRTCRTPSender* sender = nullptr;
            g_object_get(transceiver, "sender", &sender, nullptr);
            if (sender == nullptr) continue;
            GstWebRTCDTLSTransport* transport = nullptr;
            g_object_get(sender, "transport", &transport, nullptr);
            add(transport);
            gst_object_unref(sender);
        }
        g_array_unref(transceivers);
    }
    GstWebRTCSCTPTransport* sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (sctp != nullptr) {
        GstWebRTCDTLSTransport* transport = nullptr;
        g_object_get(sctp, "transport", &transport, nullptr);
        add(transport);
        gst_object_unref(sctp);
    }
    auto self = shared_from_this();
    for (auto* t : found) connect_signal(t, "notify::state", &on_dtls_state, self);
    post([found](Impl& s) {
        s.transports.insert(s.transports.end(), found.begin(), found.end());
        s.verify_transports();
    });
    watch_inbound_packets();
}

void PeerConnection::Impl::watch_inbound_packets() {
    static const GQuark watched = g_quark_from_static_string("nimbrolan-inbound-watched");
    GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(webrtc), "nicesrc");
    if (it == nullptr) return;
    GValue item = G_VALUE_INIT;
    for (bool more = true; more;) {
        switch (gst_iterator_next(it, &item)) {
            case GST_ITERATOR_OK: {
                auto* src = GST_ELEMENT(g_value_get_object(&item));
                GstPad* pad = gst_element_get_static_pad(src, "src");
                if (pad != nullptr && g_object_get_qdata(G_OBJECT(pad), watched) == nullptr) {
                    g_object_set_qdata(G_OBJECT(pad), watched, GINT_TO_POINTER(1));
                    gst_pad_add_probe(
                        pad,
                        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                     GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        on_inbound_packet, new std::shared_ptr<std::atomic<std::int64_t>>(last_heard),
                        [](gpointer data) {
                            delete static_cast<std::shared_ptr<std::atomic<std::int64_t>>*>(data);
                        });
                    // Silence counts only where every packet is seen: without a watched source the
                    // check stays off rather than end a healthy session.
                    hearing = true;
                }
                if (pad != nullptr) gst_object_unref(pad);
                g_value_reset(&item);
                break;
            }
            case GST_ITERATOR_RESYNC:
                gst_iterator_resync(it);
                break;
            default:
                more = false;
                break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

// ---------------------------------------------------------------------------------------------
// Public operations.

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
    impl_->teardown();
    impl_->dispatcher->post([impl = impl_] { impl->end_channels(); });
}

void warm_up() {
    static std::once_flag once;
    std::call_once(once, [] {
        install_log_bridges();
        // Every element a connection is made of; the DTLS decoder makes the certificate when it is made.
        for (const char* name : {"webrtcbin", "rtpbin", "dtlssrtpenc", "dtlssrtpdec", "nicesrc", "nicesink",
                                 "appsrc", "rtph264pay", "sctpenc", "sctpdec"}) {
            if (GstElement* element = gst_element_factory_make(name, nullptr)) {
                gst_object_ref_sink(element);
                gst_object_unref(element);
            }
        }
    });
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(Configuration config,
                                                               std::shared_ptr<EventHandler> handler) {
    install_log_bridges();
    if (!handler) return Error("peer connection needs an event handler");
    auto impl = std::make_shared<Impl>();
    impl->config = std::move(config);
    impl->handler = std::move(handler);
    impl->dispatcher = Dispatcher::start("nimbrolan-rtc");
    if (auto status = impl->start(); !status) return std::move(status).error();
    return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

Result<std::shared_ptr<RtpSender>> PeerConnection::add_track(std::shared_ptr<VideoTrack> track) {
    if (!track) return Error("no track");
    std::lock_guard lock(impl_->op_mutex);
    if (impl_->closed) return Error("peer connection is closed");
    if (impl_->track) return Error("the connection already has a video track");
    if (impl_->remote) return Error("tracks must be added before the offer is set");
    impl_->track = track;
    auto sender = std::make_shared<RtpSender::Impl>();
    sender->connection = impl_;
    sender->track = std::move(track);
    return std::make_shared<RtpSender>(std::move(sender));
}

Status PeerConnection::set_remote_description(const SessionDescription& offer, std::string_view fingerprint) {
    if (offer.type != SdpType::Offer) return Error("only an offer can be answered");
    auto expected = sdp::parse_fingerprint(fingerprint);
    if (!expected) return Error("invalid SDP offer: the authenticated DTLS fingerprint is not usable");
    NIMBROLAN_TRY_STATUS(sdp::check_offer_text(offer.sdp, *expected));
    auto parsed = sdp::parse(offer.sdp);
    auto message = parse_sdp_message(offer.sdp, "offer");
    if (!message) return std::move(message).error();

    std::unique_lock lock(impl_->op_mutex);
    if (impl_->closed || impl_->torn_down) {
        gst_sdp_message_free(*message);
        return Error("peer connection is closed");
    }
    if (impl_->remote) {
        gst_sdp_message_free(*message);
        return Error("the connection already has a remote description");
    }
    impl_->expected_fingerprint = std::move(*expected);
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
    impl_->remote = std::move(parsed);
    GstWebRTCSessionDescription* description =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, *message);
    lock.unlock();

    PromiseWait promise;
    g_signal_emit_by_name(impl_->webrtc, "set-remote-description", description, promise.get());
    gst_webrtc_session_description_free(description);
    auto reply = promise.wait("setting the remote description");
    if (!reply) return std::move(reply).error();
    return {};
}

Result<SessionDescription> PeerConnection::create_answer() {
    if (impl_->closed || impl_->failed) return Error("peer connection is closed");
    PromiseWait promise;
    g_signal_emit_by_name(impl_->webrtc, "create-answer", nullptr, promise.get());
    auto reply = promise.wait("creating the answer");
    if (!reply) return std::move(reply).error();
    GstWebRTCSessionDescription* answer = nullptr;
    if (*reply != nullptr) {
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
    impl_->negotiated = sdp::answered_h264(sdp::parse(answer.sdp));
    if (!impl_->torn_down) impl_->watch_transports();
    return {};
}

std::optional<SessionDescription> PeerConnection::current_local_description() const {
    std::lock_guard lock(impl_->op_mutex);
    GstWebRTCSessionDescription* description = nullptr;
    g_object_get(impl_->webrtc, "current-local-description", &description, nullptr);
    if (description == nullptr) return std::nullopt;
    SessionDescription out{SdpType::Answer, sdp_text(description)};
    gst_webrtc_session_description_free(description);
    return out;
}

Status PeerConnection::add_ice_candidate(const IceCandidateInit& candidate) {
    if (impl_->closed) return Error("peer connection is closed");
    if (candidate.candidate.empty()) return {};  // end of candidates: nothing to add
    NIMBROLAN_TRY_STATUS(sdp::check_candidate_text(candidate.candidate));
    std::lock_guard lock(impl_->op_mutex);
    if (!impl_->remote) return Error("no remote description for the ICE candidate");
    const auto& media = impl_->remote->media;
    std::optional<std::size_t> index;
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
    if (*index >= media.size()) return Error("ICE candidate names a media index the offer does not have");
    if (impl_->torn_down) return {};
    std::string text = candidate.candidate;
    if (text.starts_with("a=")) text.erase(0, 2);
    g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", static_cast<guint>(*index), text.c_str());
    return {};
}

Status PeerConnection::close() {
    bool expected = false;
    if (!impl_->closed.compare_exchange_strong(expected, true)) return {};
    impl_->teardown();
    impl_->post([](Impl& s) { s.finish_close(); });
    return {};
}

Result<RtpParameters> RtpSender::get_parameters() const {
    auto pc = impl_->connection.lock();
    if (!pc) return Error("peer connection is gone");
    RtpParameters out;
    std::lock_guard lock(pc->op_mutex);
    if (pc->negotiated) out.codecs.push_back(*pc->negotiated);
    out.ssrcs = impl_->track->ssrcs();
    return out;
}

// ---------------------------------------------------------------------------------------------
// Track.

VideoTrack::VideoTrack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoTrack::~VideoTrack() = default;

Result<std::shared_ptr<VideoTrack>> VideoTrack::create(RtpCodecCapability capability, std::string id,
                                                       std::string stream_id) {
    if (!text::equals_ascii_nocase(capability.mime_type, "video/h264"))
        return Error("a sample track sends only video/H264, not " + capability.mime_type);
    auto impl = std::make_unique<Impl>();
    impl->id = std::move(id);
    impl->stream_id = std::move(stream_id);
    impl->capability = std::move(capability);
    return std::shared_ptr<VideoTrack>(new VideoTrack(std::move(impl)));
}

const std::string& VideoTrack::id() const {
    return impl_->id;
}
const std::string& VideoTrack::stream_id() const {
    return impl_->stream_id;
}
const RtpCodecCapability& VideoTrack::capability() const {
    return impl_->capability;
}
std::vector<std::uint32_t> VideoTrack::ssrcs() const {
    return {impl_->ssrc};
}

void VideoTrack::write_sample(Sample sample, std::uint32_t ssrc, std::uint8_t payload_type, WriteDone done) {
    Status result;
    std::shared_ptr<PeerConnection::Impl> pc;
    {
        std::lock_guard lock(impl_->mutex);
        pc = impl_->connection.lock();
        if (impl_->appsrc == nullptr) {
            result = Error("video track is not part of a negotiated connection");
        } else if (!pc || pc->closed || pc->failed || pc->dropped) {
            // The connection is over: the write is a silent no-op.
        } else if (ssrc != impl_->ssrc) {
            result = Error("unknown SSRC " + std::to_string(ssrc) + " for track " + impl_->id);
        } else if (payload_type != impl_->payload_type) {
            result = Error("payload type " + std::to_string(payload_type) + " was not negotiated (" +
                           std::to_string(impl_->payload_type) + " was)");
        } else if (pc->verified && !sample.data.empty()) {
            GstBuffer* buffer = gst_buffer_new_memdup(sample.data.data(), sample.data.size());
            GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(sample.duration.count());
            const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(impl_->appsrc), buffer);
            // Flushing means the pipeline is stopping: the same as a closed connection.
            if (flow != GST_FLOW_OK && flow != GST_FLOW_FLUSHING) {
                result = Error(std::string("cannot queue the sample: ") + gst_flow_get_name(flow));
            }
        }
    }
    if (!done) return;
    if (pc && pc->dispatcher->post([done, result]() mutable { done(std::move(result)); })) return;
    done(std::move(result));
}

TrackStats VideoTrack::stats() const {
    TrackStats stats;
    stats.packets_sent = impl_->counters->packets_sent.load(std::memory_order_relaxed);
    stats.keyframe_requests = impl_->counters->keyframe_requests.load(std::memory_order_relaxed);
    std::lock_guard lock(impl_->mutex);
    if (impl_->appsrc != nullptr)
        stats.bytes_waiting = gst_app_src_get_current_level_bytes(GST_APP_SRC(impl_->appsrc));
    return stats;
}

// ---------------------------------------------------------------------------------------------
// Data channel.

DataChannel::DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataChannel::~DataChannel() = default;

const std::string& DataChannel::label() const {
    return impl_->label;
}

void DataChannel::on_event(EventCallback callback) {
    if (auto dispatcher = impl_->dispatcher.lock()) {
        if (dispatcher->post([impl = impl_, callback]() mutable { impl->set_callback(std::move(callback)); }))
            return;
    }
    impl_->set_callback(std::move(callback));
}

namespace {
Status channel_usable(DataChannel::Impl& impl) {
    auto pc = impl.connection.lock();
    if (!pc || pc->closed || pc->failed || pc->dropped) return Error("data channel is closed");
    if (!pc->verified) return Error("data channel is not open");
    std::lock_guard lock(impl.mutex);
    if (impl.ended) return Error("data channel is closed");
    return {};
}
}  // namespace

Status DataChannel::send_text(std::string_view text) {
    NIMBROLAN_TRY_STATUS(channel_usable(*impl_));
    if (text.find('\0') != std::string_view::npos) return Error("text message contains a NUL character");
    GError* error = nullptr;
    const std::string copy(text);
    if (!gst_webrtc_data_channel_send_string_full(impl_->channel, copy.c_str(), &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        return Error("cannot send on data channel: " + message);
    }
    return {};
}

Status DataChannel::send_binary(std::span<const std::uint8_t> data) {
    NIMBROLAN_TRY_STATUS(channel_usable(*impl_));
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GError* error = nullptr;
    const gboolean sent = gst_webrtc_data_channel_send_data_full(impl_->channel, bytes, &error);
    g_bytes_unref(bytes);
    if (!sent) {
        std::string message = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        return Error("cannot send on data channel: " + message);
    }
    return {};
}

void DataChannel::close() {
    auto pc = impl_->connection.lock();
    if (!pc || pc->closed || pc->failed) return;
    gst_webrtc_data_channel_close(impl_->channel);
}

}  // namespace nimbrolan::rtc
