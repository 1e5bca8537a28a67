// When a connected viewer is reported gone ("disconnected", its data channels ended): every packet the
// ICE transport hands up is stamped, and a check once a second drops a viewer that sent nothing for
// 15 s (killed, frozen or cut off, which neither webrtcbin nor libnice reports). The other departures
// (RTCP BYE or time-out, DTLS closed) are reported through peer_left() too.
#include "agent/rtc/detail/connection.h"
#include "common/log.h"

namespace nimbrolan::rtc {
using namespace detail;

namespace {

// A connected peer sends RTCP reports at least every few seconds (a browser every second) and SCTP
// heartbeats: this long without a single packet from it means it is gone (killed, frozen, cut off),
// which neither webrtcbin nor libnice here reports.
constexpr auto kPeerSilenceLimit = std::chrono::seconds(15);
constexpr const char* kPeerSilenceReason = "no packet from the viewer for 15 s";
static_assert(kPeerSilenceLimit == std::chrono::seconds(15), "kPeerSilenceReason names the limit");
constexpr auto kPeerSilenceCheck = std::chrono::seconds(1);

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

}  // namespace

void PeerConnection::Impl::start_silence_check() {
    GstClock* clock = gst_system_clock_obtain();
    const auto period = static_cast<GstClockTime>(std::chrono::nanoseconds(kPeerSilenceCheck).count());
    silence_check = gst_clock_new_periodic_id(clock, gst_clock_get_time(clock) + period, period);
    gst_object_unref(clock);
    gst_clock_id_wait_async(silence_check, on_silence_check, new_link(shared_from_this()), free_link);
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

void PeerConnection::Impl::watch_inbound_packets() {
    static const GQuark watched = g_quark_from_static_string("nimbrolan-inbound-watched");
    for_each_new_pad(GST_BIN(webrtc), "nicesrc", "src", watched, [this](GstPad* pad) {
        gst_pad_add_probe(
            pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            on_inbound_packet, new std::shared_ptr<std::atomic<std::int64_t>>(last_heard),
            [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<std::int64_t>>*>(data); });
        // Silence counts only where every packet is seen: without a watched source the check stays
        // off rather than end a healthy session.
        hearing = true;
    });
}

}  // namespace nimbrolan::rtc
