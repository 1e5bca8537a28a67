// The track's statistics: RTP packets out of the payloader and the viewer's key-frame requests, counted
// by pad probes on the streaming threads, and the bytes written but not yet taken by the payloader.
// Also the first frame's way out, stamped where it passes (see FirstFrameStamps) and logged once its
// first RTP packet is on the wire, so that the time from "connected" to the viewer's first frame can be
// taken apart.
#include <gst/app/gstappsrc.h>

#include <vector>

#include "agent/rtc/detail/connection.h"
#include "common/log.h"

namespace nimbrolan::rtc {
using namespace detail;

namespace {

using TrackCounters = std::shared_ptr<VideoTrack::Impl::Counters>;

void release_counters(gpointer data) {
    delete static_cast<TrackCounters*>(data);
}

GstPadProbeReturn count_packets(GstPad*, GstPadProbeInfo* info, gpointer data) {
    const auto& counters = *static_cast<TrackCounters*>(data);
    if (counters->stamps) stamp_once(counters->stamps->payloader_out);
    auto& sent = counters->packets_sent;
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

// Whether a packet on its way to the ICE transport is RTP (not DTLS, whose records start below 64, and
// not RTCP, whose packet types 192-223 stand where RTP has its marker bit and payload type).
bool is_rtp(GstBuffer* buffer) {
    std::uint8_t head[2] = {};
    if (buffer == nullptr || gst_buffer_extract(buffer, 0, head, sizeof head) != sizeof head) return false;
    return (head[0] & 0xc0) == 0x80 && !(head[1] >= 192 && head[1] <= 223);
}

// On the ICE transport's sink: stamps the first RTP packet, has the stages logged and removes itself.
GstPadProbeReturn on_outbound_packet(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstBuffer* buffer = (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0
                            ? gst_buffer_list_get(GST_PAD_PROBE_INFO_BUFFER_LIST(info), 0)
                            : GST_PAD_PROBE_INFO_BUFFER(info);
    if (!is_rtp(buffer)) return GST_PAD_PROBE_OK;
    const auto* link = static_cast<const Link*>(data);
    stamp_once(link->stamps->wire_out);
    post_to(data, [](PeerConnection::Impl& s) { s.log_first_frame_stages(); });
    return GST_PAD_PROBE_REMOVE;
}

}  // namespace

void PeerConnection::Impl::watch_outbound_packets() {
    static const GQuark watched = g_quark_from_static_string("nimbrolan-outbound-watched");
    auto self = shared_from_this();
    for_each_new_pad(GST_BIN(webrtc), "nicesink", "sink", watched, [&self](GstPad* pad) {
        gst_pad_add_probe(
            pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            on_outbound_packet, new_link(self), free_link);
    });
}

void PeerConnection::Impl::log_first_frame_stages() const {
    std::vector<log::Field> fields;
    const auto add = [&](const char* name, const std::atomic<std::int64_t>& stage) {
        if (const auto at = stage.load(std::memory_order_relaxed); at != 0)
            fields.push_back(log::display(name, at));
    };
    add("stack_connected_us", stamps->stack_connected);
    add("connected_reported_us", stamps->connected_reported);
    add("sample_pushed_us", stamps->sample_pushed);
    add("payloader_out_us", stamps->payloader_out);
    add("wire_out_us", stamps->wire_out);
    log::write(log::Level::Info, kTarget, "first frame stages", fields);
}

void detail::watch_payloader(GstPad* pay_src, const TrackCounters& counters) {
    gst_pad_add_probe(
        pay_src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        count_packets, new TrackCounters(counters), release_counters);
    gst_pad_add_probe(pay_src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, count_keyframe_requests,
                      new TrackCounters(counters), release_counters);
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

}  // namespace nimbrolan::rtc
