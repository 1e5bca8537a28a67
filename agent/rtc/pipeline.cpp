// The webrtcbin pipeline behind a connection: building it (ICE addresses, STUN and TURN servers, the
// signal handlers), starting and stopping it, its bus (errors, latency), and the stack's own state
// signals turned into the handler's events. Stack parts are loaded once per process by warm_up().
#include <gst/gst.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <mutex>

#include "agent/rtc/detail/connection.h"
#include "agent/rtc/ice_servers.h"
#include "agent/rtc/log_bridge.h"
#include "common/log.h"

namespace nimbrolan::rtc {
using namespace detail;

namespace {

// Every non-loopback IPv4 address that is up; 127.0.0.1 when there is none, so a machine without a
// network still reaches itself.
std::vector<std::string> local_ipv4_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
            if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
            // Interfaces that are down or flagged loopback are skipped here. A 127.x address on
            // another interface is still dropped below, by its text.
            if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            // An address inet_ntop cannot format is skipped rather than failing the whole list.
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
            std::string address(text);
            if (address.starts_with("127.")) continue;
            if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
        }
        // Freed only on the success path, since a failed getifaddrs leaves nothing to free.
        freeifaddrs(list);
    }
    if (out.empty()) out.emplace_back("127.0.0.1");
    return out;
}

// Each map_state overload translates one webrtcbin enum into the adapter's enum. The return after
// the switch catches any number outside the listed enumerators, so the handler gets Unspecified
// rather than an unlisted value.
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

// GStreamer signal handlers: copy, post, return.

void on_negotiation_needed(GstElement*, gpointer data) {
    // The handler is called only from the posted work and only while the connection is live, so a
    // signal that arrives around teardown reaches no handler.
    post_to(data, [](PeerConnection::Impl& s) {
        if (s.live()) s.handler->on_negotiation_needed();
    });
}

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    // The candidate text is copied into c before posting. A null candidate becomes an empty
    // string, and the m-line index is narrowed to 16 bits.
    IceCandidate c(static_cast<std::uint16_t>(mline), candidate != nullptr ? candidate : "");
    post_to(data, [c](PeerConnection::Impl& s) {
        if (s.live()) s.handler->on_ice_candidate(c);
    });
}

void on_connection_state(GObject* object, GParamSpec*, gpointer data) {
    const auto state = map_state(read_enum<GstWebRTCPeerConnectionState>(object, "connection-state"));
    // The first Connected is stamped in the signal handler itself, before posting, so the stamp
    // does not include the time the posted work waits.
    if (state == PeerConnectionState::Connected)
        stamp_once(static_cast<const Link*>(data)->stamps->stack_connected);
    // Unlike the other state signals, the peer-connection state goes to on_stack_state with no
    // live() check here; that method decides what to report.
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

// A media stream from the peer: nothing is received here, so it is drained into a fakesink.
void on_pad_added(GstElement* webrtc, GstPad* pad, gpointer data) {
    // Only source pads carry media from the peer; other pads are left alone.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (sink != nullptr) {
        // With async off, the sink does not hold up the pipeline's state change while waiting to
        // preroll. With sync off, it drops buffers as they come instead of waiting on the clock.
        g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
        GstObject* parent = gst_object_get_parent(GST_OBJECT(webrtc));
        if (parent != nullptr) {
            gst_bin_add(GST_BIN(parent), sink);
            // Brings the new sink up to the pipeline's current state, PLAYING once started.
            // Otherwise the sink would stay in NULL and refuse the linked pad's data.
            gst_element_sync_state_with_parent(sink);
            GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
            gst_pad_link(pad, sink_pad);
            gst_object_unref(sink_pad);
            // Releases the reference that gst_object_get_parent returned; the bin now owns the
            // sink.
            gst_object_unref(parent);
        } else {
            gst_object_unref(sink);
        }
    }
    // The track is reported even when no fakesink could be made, and always as video. A failed
    // connection reports none.
    post_to(data, [](PeerConnection::Impl& s) {
        if (s.live() && !s.failed) s.handler->on_track(RemoteTrack{MediaKind::Video});
    });
}

// Runs as the bus's sync handler, so it is called on whichever thread posted the message. Only
// logging happens here; the work itself is posted to the connection.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ERROR: {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            // The source name is copied into a string before the message is released at the end.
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

Status PeerConnection::Impl::start() {
    // The ICE server configuration is converted first, so a bad server list fails before any
    // GStreamer object is made.
    auto ice = convert_ice_servers(config.ice_servers);
    if (!ice) return std::move(ice).error();

    pipeline = gst_pipeline_new(nullptr);
    webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (pipeline == nullptr || webrtc == nullptr) {
        if (webrtc != nullptr) gst_object_unref(webrtc);
        return Error("GStreamer element webrtcbin is not available");
    }
    // Sinks the pipeline's floating reference so that the member owns it. webrtcbin is then owned
    // by the bin it is added to.
    gst_object_ref_sink(pipeline);
    gst_bin_add(GST_BIN(pipeline), webrtc);
    GstBus* bus = gst_element_get_bus(pipeline);
    // The bus holds its own link to this connection and releases it through free_link when the
    // handler is replaced or the bus goes away.
    gst_bus_set_sync_handler(bus, on_bus_message, new_link(shared_from_this()), free_link);
    gst_object_unref(bus);

    // Max-bundle has a single transport serve every media section.
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    // The agent is kept: dropping the last reference to it stops libnice's thread.
    g_object_get(webrtc, "ice-agent", &ice_agent, nullptr);
    // An early return leaves pipeline and webrtc in place; the destructor's teardown and unrefs
    // release them.
    if (ice_agent == nullptr) return Error("webrtcbin has no ICE agent");
    g_object_set(ice_agent, "ice-tcp", FALSE, nullptr);
    GObject* nice = nullptr;
    g_object_get(ice_agent, "agent", &nice, nullptr);
    if (nice != nullptr) {
        // No router port mapping and no ICE over TCP.
        g_object_set(nice, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
        g_object_unref(nice);
    }
    // Each local address is handed to the ICE agent. One it refuses is only logged, whereas a
    // refused TURN server below fails the start.
    for (const auto& address : local_ipv4_addresses()) {
        gboolean added = FALSE;
        g_signal_emit_by_name(ice_agent, "add-local-ip-address", address.c_str(), &added);
        if (!added) LOG_WARN(kTarget, "ICE cannot use a local address", log::text("address", address));
    }
    if (ice->stun_server) g_object_set(webrtc, "stun-server", ice->stun_server->c_str(), nullptr);
    for (const auto& turn : ice->turn_servers) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", turn.uri.c_str(), &added);
        // A refused TURN server ends start with an error naming its display URL.
        if (!added) return Error("TURN server refused: " + turn.display_url);
    }

    // Each handler reaches this connection through its own link made from self. All handlers are
    // connected before PLAYING, so no early signal finds them missing.
    auto self = shared_from_this();
    connect_signal(webrtc, "on-negotiation-needed", &on_negotiation_needed, self);
    connect_signal(webrtc, "on-ice-candidate", &on_ice_candidate, self);
    connect_signal(webrtc, "notify::connection-state", &on_connection_state, self);
    connect_signal(webrtc, "notify::ice-connection-state", &on_ice_connection_state, self);
    connect_signal(webrtc, "notify::ice-gathering-state", &on_gathering_state, self);
    connect_signal(webrtc, "notify::signaling-state", &on_signaling_state, self);
    watch_data_channels();
    connect_signal(webrtc, "pad-added", &on_pad_added, self);
    // watch_rtcp looks up the rtpbin inside webrtcbin, so it runs after webrtcbin is in the
    // pipeline.
    watch_rtcp();

    // A failed state change is reported as an error, and the pipeline stays allocated until the
    // destructor.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        return Error("cannot start the WebRTC pipeline");
    }
    // The silence check starts only after the pipeline is playing.
    start_silence_check();
    return {};
}

void PeerConnection::Impl::teardown() {
    // op_mutex serializes this with other operations. torn_down makes any later call do nothing,
    // such as the destructor's call after an explicit teardown.
    std::lock_guard lock(op_mutex);
    if (torn_down || pipeline == nullptr) return;
    torn_down = true;
    // The pending silence check is unscheduled before the pipeline stops; its id is released only
    // in the destructor.
    if (silence_check != nullptr) gst_clock_id_unschedule(silence_check);
    gst_element_set_state(pipeline, GST_STATE_NULL);
}

PeerConnection::Impl::~Impl() {
    // Teardown runs first, so the pipeline is stopped before the objects it uses are released. The
    // dispatcher is stopped last.
    teardown();
    for (auto* t : transports) gst_object_unref(t);
    if (rtpbin != nullptr) gst_object_unref(rtpbin);
    if (ice_agent != nullptr) gst_object_unref(ice_agent);
    if (silence_check != nullptr) gst_clock_id_unref(silence_check);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    if (dispatcher) dispatcher->stop();
}

void detail::for_each_new_pad(GstBin* bin, const char* factory, const char* pad_name, GQuark mark,
                              const std::function<void(GstPad*)>& fn) {
    // Iterates every element made by the named factory inside the bin, nested bins included.
    GstIterator* it = gst_bin_iterate_all_by_element_factory_name(bin, factory);
    if (it == nullptr) return;
    GValue item = G_VALUE_INIT;
    for (bool more = true; more;) {
        switch (gst_iterator_next(it, &item)) {
            case GST_ITERATOR_OK: {
                GstPad* pad = gst_element_get_static_pad(GST_ELEMENT(g_value_get_object(&item)), pad_name);
                // The qdata mark makes repeated calls visit each pad once. A pad seen before is
                // skipped, so a later call reaches only elements added since.
                if (pad != nullptr && g_object_get_qdata(G_OBJECT(pad), mark) == nullptr) {
                    g_object_set_qdata(G_OBJECT(pad), mark, GINT_TO_POINTER(1));
                    fn(pad);
                }
                if (pad != nullptr) gst_object_unref(pad);
                // Releases the element reference the iterator put in item before the next step.
                g_value_reset(&item);
                break;
            }
            case GST_ITERATOR_RESYNC:
                // After a resync, iteration starts over. Elements already visited come round
                // again, but their marked pads are skipped.
                gst_iterator_resync(it);
                break;
            default:
                // DONE and ERROR both end the loop.
                more = false;
                break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

void warm_up() {
    static std::once_flag once;
    // call_once runs this once per process, and a concurrent first caller waits for it to finish.
    std::call_once(once, [] {
        install_log_bridges();
        // Every element a connection is made of; the DTLS decoder makes the certificate when it is made.
        for (const char* name : {"webrtcbin", "rtpbin", "dtlssrtpenc", "dtlssrtpdec", "nicesrc", "nicesink",
                                 "appsrc", "rtph264pay", "sctpenc", "sctpdec"}) {
            // Making and dropping one element of each factory does that factory's loading up
            // front. A factory that cannot be made is skipped without error.
            if (GstElement* element = gst_element_factory_make(name, nullptr)) {
                // The new element's floating reference is sunk and then dropped, which destroys
                // it.
                gst_object_ref_sink(element);
                gst_object_unref(element);
            }
        }
    });
}

}  // namespace nimbrolan::rtc
