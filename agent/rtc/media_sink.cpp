// The media sink: the video track's appsrc and H.264 payloader, bound to the offer's video section with
// the negotiated payload type, feedback and header extensions, and the sample writes into it. The
// appsrc is live and stamps each access unit with the pipeline's clock as it is pushed; a write never
// waits for the network, and before the peer is verified it sends nothing.
#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <random>

#include "agent/rtc/detail/connection.h"
#include "common/text.h"

namespace nimbrolan::rtc {
using namespace detail;

std::uint32_t detail::random_ssrc() {
    std::random_device device;
    std::uint32_t value = 0;
    while (value == 0) value = device();
    return value;
}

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
    t.counters->stamps = stamps;
    watch_payloader(pay_src, t.counters);
    const bool linked = gst_element_link(src, pay) && gst_pad_link(pay_src, pad) == GST_PAD_LINK_OK;
    gst_object_unref(pay_src);
    gst_object_unref(pad);
    if (!linked) return Error("cannot link the video track to webrtcbin");
    gst_element_sync_state_with_parent(pay);
    gst_element_sync_state_with_parent(src);
    // An empty buffer, pushed now, carries the stream's caps through the payloader to webrtcbin, which
    // builds its sending path for the track when the caps arrive; otherwise that work waits for the
    // first picture. The payloader sends nothing for it.
    (void)gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_new());

    std::lock_guard lock(t.mutex);
    if (t.appsrc != nullptr) gst_object_unref(t.appsrc);
    t.appsrc = GST_ELEMENT(gst_object_ref(src));
    t.payload_type = choice.payload_type;
    t.connection = weak_from_this();
    return {};
}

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
            if (flow == GST_FLOW_OK) {
                stamp_once(pc->stamps->sample_pushed);
            } else if (flow != GST_FLOW_FLUSHING) {
                // Flushing means the pipeline is stopping: the same as a closed connection.
                result = Error(std::string("cannot queue the sample: ") + gst_flow_get_name(flow));
            }
        }
    }
    if (!done) return;
    if (pc && pc->dispatcher->post([done, result]() mutable { done(std::move(result)); })) return;
    done(std::move(result));
}

}  // namespace nimbrolan::rtc
