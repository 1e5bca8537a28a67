// What the files behind peer_connection.h share, private to agent/rtc/: the state of a connection, a
// track, a sender and a data channel, and the small GLib helpers every file needs. The rules that hold
// across them: GStreamer calls signal handlers on its own streaming threads, and those never block and
// never change a state; they copy what they need and post it to the connection's event thread, where
// the handler's events are decided and delivered.
//
// Which file owns what:
//   pipeline.cpp          the webrtcbin pipeline: set-up, tear-down, bus, the stack's state signals
//   peer_connection.cpp   the public operations: the offer gate, the answer, candidates, close
//   dtls_verification.cpp the peer's DTLS certificate checked against the authenticated fingerprint,
//                         and the connection state that waits for it
//   media_sink.cpp        the video track: appsrc and payloader bound to the offer, sample writes
//   statistics.cpp        the track's counters (packets sent, key-frame requests, bytes waiting) and
//                         the first frame's way from "connected" to the wire
//   data_channel.cpp      the peer's data channels and their event streams
//   peer_liveness.cpp     when a silent or departed viewer is reported gone
//   rtcp_timeouts.cpp     the viewer's RTCP reports: BYE, and sources that time out
#pragma once

#include <gst/gst.h>
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/rtc/data_channel.h"
#include "agent/rtc/dispatcher.h"
#include "agent/rtc/peer_connection.h"
#include "agent/rtc/sdp.h"
#include "agent/rtc/track.h"
#include "common/wall_clock.h"

namespace nimbrolan::rtc {

namespace detail {

inline constexpr std::string_view kTarget = "nimbrolan_agent::rtc";

inline std::int64_t monotonic_ns() {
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
inline GText string_property(gpointer object, const char* name) {
    gchar* value = nullptr;
    g_object_get(object, name, &value, nullptr);
    return GText(value);
}

// When the first frame passed each stage on its way out (wall_clock_us(); 0: not yet). Each is written
// once, by whichever thread sees the stage, and nothing waits for them: they are logged together once
// the first RTP packet is on the wire.
struct FirstFrameStamps {
    std::atomic<std::int64_t> stack_connected{0};     // the stack said "connected"
    std::atomic<std::int64_t> connected_reported{0};  // the peer verified, "connected" reported
    std::atomic<std::int64_t> sample_pushed{0};       // the first access unit into the appsrc
    std::atomic<std::int64_t> payloader_out{0};       // the first RTP packet out of the payloader
    std::atomic<std::int64_t> wire_out{0};            // the first RTP packet handed to the ICE transport
};

// media_sink.cpp: an SSRC for a new track, never 0.
std::uint32_t random_ssrc();

template <class E>
E read_enum(GObject* object, const char* property) {
    gint value = 0;
    g_object_get(object, property, &value, nullptr);
    return static_cast<E>(value);
}

}  // namespace detail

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
    void deliver(DataChannelEvent event);
    void set_callback(EventCallback cb);
};

struct VideoTrack::Impl {
    std::string id;
    std::string stream_id;
    RtpCodecCapability capability;
    std::uint32_t ssrc = detail::random_ssrc();

    std::mutex mutex;
    GstElement* appsrc = nullptr;  // owned reference once bound to a connection's sender
    std::uint8_t payload_type = 0;
    std::weak_ptr<PeerConnection::Impl> connection;

    // Counted by pad probes on the payloader, on the streaming threads; shared with the probes, which
    // may outlive the track.
    struct Counters {
        std::atomic<std::uint64_t> packets_sent{0};
        std::atomic<std::uint64_t> keyframe_requests{0};
        // Bound to the connection's stamps with the track.
        std::shared_ptr<detail::FirstFrameStamps> stamps;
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
    std::shared_ptr<detail::FirstFrameStamps> stamps = std::make_shared<detail::FirstFrameStamps>();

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

    // pipeline.cpp
    Status start();
    void teardown();
    void recalculate_latency() {
        std::lock_guard lock(op_mutex);
        if (!torn_down) gst_bin_recalculate_latency(GST_BIN(pipeline));
    }

    // Posts `fn` to the event thread with a weak reference to this connection.
    void post(std::function<void(Impl&)> fn) {
        std::weak_ptr<Impl> weak = weak_from_this();
        dispatcher->post([weak, fn = std::move(fn)] {
            if (auto self = weak.lock()) fn(*self);
        });
    }

    // Event-thread side.
    // dtls_verification.cpp
    void report(PeerConnectionState state);
    void on_stack_state(PeerConnectionState state);
    void verify_transports();
    void fail(const std::string& why);
    void when_verified(std::function<void()> fn);
    // peer_connection.cpp
    void finish_close();
    // data_channel.cpp
    void end_channels();
    // peer_liveness.cpp
    void peer_went_away(const char* why);
    void peer_left(PeerConnectionState state, const char* why);
    void check_peer_heard();

    // Set-up helpers (start(), or an operation under op_mutex).
    Status bind_track(const sdp::VideoChoice& choice);  // media_sink.cpp
    void watch_transports();                            // dtls_verification.cpp
    void watch_data_channels();                         // data_channel.cpp
    void watch_rtcp();                                  // rtcp_timeouts.cpp
    void watch_inbound_packets();                       // peer_liveness.cpp
    void start_silence_check();                         // peer_liveness.cpp
    void watch_outbound_packets();                      // statistics.cpp
    void log_first_frame_stages() const;                // statistics.cpp
};

namespace detail {

using WeakConnection = std::weak_ptr<PeerConnection::Impl>;

// What a signal handler may hold. It never locks the connection: a streaming thread that ended up with
// the last reference would destroy the pipeline from inside it.
struct Link {
    WeakConnection connection;
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<PeerConnection::Impl::PeerReports> reports;
    std::shared_ptr<FirstFrameStamps> stamps;
};

inline void free_link(gpointer data) {
    delete static_cast<Link*>(data);
}
inline void free_link_closure(gpointer data, GClosure*) {
    free_link(data);
}

inline Link* new_link(const std::shared_ptr<PeerConnection::Impl>& pc) {
    return new Link{pc, pc->dispatcher, pc->peer_reports, pc->stamps};
}

template <class F>
void connect_signal(gpointer instance, const char* name, F* callback,
                    const std::shared_ptr<PeerConnection::Impl>& pc) {
    g_signal_connect_data(instance, name, reinterpret_cast<GCallback>(callback), new_link(pc),
                          free_link_closure, static_cast<GConnectFlags>(0));
}

// Runs `fn` on the event thread if the connection still exists then.
inline void post_to(gpointer data, std::function<void(PeerConnection::Impl&)> fn) {
    const auto* link = static_cast<const Link*>(data);
    link->dispatcher->post([weak = link->connection, fn = std::move(fn)] {
        if (auto pc = weak.lock()) fn(*pc);
    });
}

// pipeline.cpp: calls `fn` with the static pad `pad_name` of every element made by `factory` inside
// `bin` that was not handed out under `mark` before, and marks it, so that each pad gets its probe
// once however often the transports are looked at.
void for_each_new_pad(GstBin* bin, const char* factory, const char* pad_name, GQuark mark,
                      const std::function<void(GstPad*)>& fn);

// statistics.cpp: counts what leaves the payloader's source pad into `counters`.
void watch_payloader(GstPad* pay_src, const std::shared_ptr<VideoTrack::Impl::Counters>& counters);

}  // namespace detail
}  // namespace nimbrolan::rtc
