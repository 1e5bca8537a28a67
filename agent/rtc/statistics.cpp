// The track's statistics: RTP packets out of the payloader and the viewer's key-frame requests, counted
// by pad probes on the streaming threads, and the bytes written but not yet taken by the payloader.
#include <gst/app/gstappsrc.h>

#include "agent/rtc/detail/connection.h"

namespace nimbrolan::rtc {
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

}  // namespace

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
