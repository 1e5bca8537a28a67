/*
 * Drives a GStreamer webrtcbin as the offering, receive-only side of a video session with a
 * control data channel. The constructor builds and starts the pipeline. create_offer adds the
 * transceiver and channel and returns the local SDP, after which set_answer applies the answer
 * while add_remote_candidate and take_local_candidates trade ICE candidates. GStreamer callbacks
 * run on its threads and record candidates, connection state, decoded-frame statistics and channel
 * messages in the shared Impl under one mutex. snapshot copies that state, and wait_for blocks
 * until a predicate on it holds.
 */
#include "tests/support/webrtc_offerer.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "auth/sdp.h"

namespace nimbrolan::testing {

// Shared between the public methods and the GStreamer callbacks, which receive a raw pointer to
// it. mutex guards state, candidates and first_report, and changed is signalled after each change
// to them.
struct WebrtcOfferer::Impl {
    Options options;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    GObject* ice = nullptr;
    GstWebRTCDataChannel* channel = nullptr;

    std::mutex mutex;
    std::condition_variable changed;
    Snapshot state;
    std::vector<std::pair<unsigned, std::string>> candidates;
    std::optional<std::chrono::steady_clock::time_point> first_report;  // of the RTCP reports sent

    // Applies fn under the lock, then wakes waiters after releasing it so wait_for re-checks its
    // predicate on the new state.
    void update(const std::function<void(Snapshot&)>& fn) {
        {
            std::lock_guard lock(mutex);
            fn(state);
        }
        changed.notify_all();
    }
};

namespace {

using Impl = WebrtcOfferer::Impl;

constexpr std::uint32_t kOtherRtcpSsrc = 0x5eed0001;

// Rewrites the sender SSRC of every packet of an outgoing compound RTCP packet (still unencrypted
// here) for a while from the first one on.
GstPadProbeReturn report_from_other_ssrc(GstPad*, GstPadProbeInfo* info, gpointer data) {
    // The window opens at the first report this probe sees. Once first_reports_from_other_ssrc has
    // passed since then, buffers pass untouched.
    auto& impl = *static_cast<Impl*>(data);
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(impl.mutex);
        if (!impl.first_report) impl.first_report = now;
        if (now - *impl.first_report >= impl.options.first_reports_from_other_ssrc) return GST_PAD_PROBE_OK;
    }
    // The buffer may be shared, so a writable one replaces it in the probe info before any byte
    // changes.
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) return GST_PAD_PROBE_OK;
    // Walks the packets of the compound buffer. Bytes 4 to 7 of each hold the sender SSRC, written
    // here big-endian, and bytes 2 and 3 hold its length in 32-bit words minus one. A length of 6
    // moves on by 4 * 7 = 28 bytes. The walk stops when fewer than 8 bytes remain.
    for (std::size_t at = 0; at + 8 <= map.size;) {
        for (int i = 0; i < 4; ++i)
            map.data[at + 4 + static_cast<std::size_t>(i)] =
                static_cast<guint8>(kOtherRtcpSsrc >> (24 - 8 * i));
        at += 4 * (((std::size_t{map.data[at + 2]} << 8) | map.data[at + 3]) + 1);
    }
    gst_buffer_unmap(buffer, &map);
    return GST_PAD_PROBE_OK;
}

// Only rtpbin's send_rtcp_src_ pads get the probe, so it sees outgoing RTCP and never media or
// incoming reports.
void on_rtpbin_pad(GstElement*, GstPad* pad, gpointer data) {
    gchar* name = gst_pad_get_name(pad);
    if (g_str_has_prefix(name, "send_rtcp_src_"))
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, report_from_other_ssrc, data, nullptr);
    g_free(name);
}
using Snapshot = WebrtcOfferer::Snapshot;

// Browser-like video formats: VP8, then H.264 constrained baseline and baseline, each in both
// packetization modes; feedback and extensions as a browser offers them.
constexpr const char* kOfferCaps =
    "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000,"
    "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-transport-cc=(boolean)true,"
    "extmap-3=(string)\"http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\","
    "extmap-4=(string)\"urn:ietf:params:rtp-hdrext:sdes:mid\";"
    "application/"
    "x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,packetization-mode=(string)1,"
    "profile-level-id=(string)42001f,level-asymmetry-allowed=(string)1,"
    "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-transport-cc=(boolean)true;"
    "application/"
    "x-rtp,media=video,encoding-name=H264,payload=104,clock-rate=90000,packetization-mode=(string)0,"
    "profile-level-id=(string)42001f,level-asymmetry-allowed=(string)1,"
    "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-transport-cc=(boolean)true;"
    "application/"
    "x-rtp,media=video,encoding-name=H264,payload=106,clock-rate=90000,packetization-mode=(string)1,"
    "profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1,"
    "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-transport-cc=(boolean)true;"
    "application/"
    "x-rtp,media=video,encoding-name=H264,payload=108,clock-rate=90000,packetization-mode=(string)0,"
    "profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1,"
    "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-transport-cc=(boolean)true";

// Blocks until webrtcbin settles the promise, and throws when it was not replied or the reply has
// an error field. The reply belongs to the promise, so the caller gets a copy to free, or nullptr
// when there was no reply structure.
GstStructure* wait_promise(GstPromise* promise, const char* what) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
        throw std::runtime_error(std::string(what) + " not replied");
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
        throw std::runtime_error(std::string(what) + " failed");
    }
    return reply != nullptr ? gst_structure_copy(reply) : nullptr;
}

// Called by webrtcbin for each local candidate; they queue until take_local_candidates drains
// them.
void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    {
        std::lock_guard lock(impl->mutex);
        impl->candidates.emplace_back(mline, candidate);
    }
    impl->changed.notify_all();
}

void on_state(GObject* object, GParamSpec*, gpointer data) {
    GstWebRTCPeerConnectionState state{};
    g_object_get(object, "connection-state", &state, nullptr);
    static constexpr const char* kNames[] = {"new",          "connecting", "connected",
                                             "disconnected", "failed",     "closed"};
    // The state's enum value indexes kNames, and any value past the six names is reported as "?".
    const auto index = static_cast<std::size_t>(state);
    static_cast<Impl*>(data)->update(
        [&](Snapshot& s) { s.connection_state = index < 6 ? kNames[index] : "?"; });
}

GstFlowReturn on_frame(GstAppSink* sink, gpointer data) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_OK;
    const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    int width = 0;
    int height = 0;
    gst_structure_get_int(s, "width", &width);
    gst_structure_get_int(s, "height", &height);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    std::array<Rgb, 4> pixels{};
    bool ok = false;
    if (width > 0 && height > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // Row length rounded up to a multiple of 4 bytes: width 641 gives 1923, rounded to 1924.
        const int stride = (width * 3 + 3) & ~3;
        // Reads the pixel at the centre of each quadrant. q / 2 picks the row and q % 2 the
        // column, giving top-left, top-right, bottom-left, bottom-right. For 640x480, q = 3 reads
        // x 480, y 360 at offset 360 * 1920 + 480 * 3 = 692640.
        const int xs[] = {width / 4, 3 * width / 4};
        const int ys[] = {height / 4, 3 * height / 4};
        for (int q = 0; q < 4; ++q) {
            const auto offset = static_cast<std::size_t>(ys[q / 2] * stride + xs[q % 2] * 3);
            // A sample past the mapped data stays zero, yet the frame still counts as read.
            if (offset + 2 < map.size) {
                pixels[static_cast<std::size_t>(q)] =
                    Rgb{map.data[offset], map.data[offset + 1], map.data[offset + 2]};
            }
        }
        ok = true;
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    const auto now = std::chrono::steady_clock::now();
    static_cast<Impl*>(data)->update([&](Snapshot& snap) {
        ++snap.decoded_frames;
        // The first frame only sets last_frame_at. After it, longest_gap keeps the largest
        // interval between consecutive frames.
        if (snap.last_frame_at) snap.longest_gap = std::max(snap.longest_gap, now - *snap.last_frame_at);
        snap.last_frame_at = now;
        snap.width = width;
        snap.height = height;
        if (ok) snap.quadrant_pixels = pixels;
    });
    return GST_FLOW_OK;
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
    // Each incoming media pad gets its own bin that depayloads and decodes H.264, converts to RGB
    // and hands frames to on_frame.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    auto* impl = static_cast<Impl*>(data);
    GError* error = nullptr;
    GstElement* bin = gst_parse_bin_from_description(
        "queue ! rtph264depay ! avdec_h264 ! videoconvert ! video/x-raw,format=RGB ! appsink name=frames "
        "sync=false",
        TRUE, &error);
    if (bin == nullptr) {
        if (error != nullptr) g_error_free(error);
        return;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "frames");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = on_frame;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, impl, nullptr);
    gst_object_unref(sink);
    // The bin joins the running pipeline and takes on its state before the link, so data from the
    // pad can flow at once.
    gst_bin_add(GST_BIN(impl->pipeline), bin);
    gst_element_sync_state_with_parent(bin);
    GstPad* sink_pad = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, sink_pad);
    gst_object_unref(sink_pad);
}

void on_channel_open(GstWebRTCDataChannel*, gpointer data) {
    static_cast<Impl*>(data)->update([](Snapshot& s) { s.channel_open = true; });
}

void on_channel_message(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    std::string copy = text != nullptr ? text : "";
    static_cast<Impl*>(data)->update([&](Snapshot& s) { s.received.push_back(copy); });
}

}  // namespace

// Takes the value after the first space of the first a=fingerprint line, past the hash name, up to
// the line end. It flips that value's first character between A and B and replaces every
// occurrence in the text. "a=fingerprint:sha-256 AB:CD" becomes "a=fingerprint:sha-256 BB:CD" in
// every section that repeats it.
std::string tamper_fingerprint(std::string sdp) {
    // Every a=fingerprint line gets the same changed value, as a relay with its own certificate
    // would write it.
    const std::string tag = "a=fingerprint:";
    const auto line = sdp.find(tag);
    if (line == std::string::npos) throw std::runtime_error("offer has no fingerprint");
    const auto value_at = sdp.find(' ', line) + 1;
    const std::string value = sdp.substr(value_at, sdp.find_first_of("\r\n", value_at) - value_at);
    std::string changed = value;
    changed[0] = changed[0] == 'A' ? 'B' : 'A';
    for (auto at = sdp.find(value); at != std::string::npos; at = sdp.find(value, at + 1)) {
        sdp.replace(at, value.size(), changed);
    }
    return sdp;
}

// Empty when auth::sdp_fingerprint finds no fingerprint.
std::string offer_fingerprint(const std::string& sdp) {
    return auth::sdp_fingerprint(sdp).value_or("");
}

WebrtcOfferer::WebrtcOfferer(Options options) : impl_(std::make_shared<Impl>()) {
    gst_init(nullptr, nullptr);
    impl_->options = options;
    impl_->pipeline = gst_pipeline_new("offerer");
    impl_->webrtc = gst_element_factory_make("webrtcbin", "viewer");
    if (impl_->webrtc == nullptr) throw std::runtime_error("no webrtcbin");
    gst_bin_add(GST_BIN(impl_->pipeline), impl_->webrtc);
    g_object_set(impl_->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    g_object_get(impl_->webrtc, "ice-agent", &impl_->ice, nullptr);
    gboolean added = FALSE;
    g_signal_emit_by_name(impl_->ice, "add-local-ip-address", "127.0.0.1", &added);
    // Callbacks get impl_.get(), the Impl that impl_ owns for the offerer's lifetime.
    g_signal_connect(impl_->webrtc, "on-ice-candidate", G_CALLBACK(on_candidate), impl_.get());
    g_signal_connect(impl_->webrtc, "notify::connection-state", G_CALLBACK(on_state), impl_.get());
    g_signal_connect(impl_->webrtc, "pad-added", G_CALLBACK(on_pad_added), impl_.get());
    // The RTCP probe is set up only for a positive window. It attaches as rtpbin adds its send
    // pads.
    if (options.first_reports_from_other_ssrc.count() > 0) {
        GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(impl_->webrtc), "rtpbin");
        if (rtpbin == nullptr) throw std::runtime_error("webrtcbin has no rtpbin");
        g_signal_connect(rtpbin, "pad-added", G_CALLBACK(on_rtpbin_pad), impl_.get());
        gst_object_unref(rtpbin);
    }
    if (gst_element_set_state(impl_->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        throw std::runtime_error("offerer pipeline does not start");
    }
}

WebrtcOfferer::~WebrtcOfferer() {
    // The pipeline stops first, so no callback touches Impl while the channel, agent and pipeline
    // are released.
    gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
    if (impl_->channel != nullptr) gst_object_unref(impl_->channel);
    if (impl_->ice != nullptr) g_object_unref(impl_->ice);
    gst_object_unref(impl_->pipeline);
}

std::string WebrtcOfferer::create_offer() {
    GstCaps* caps = gst_caps_from_string(kOfferCaps);
    if (caps == nullptr) throw std::runtime_error("bad offer caps");
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    // The receive-only video transceiver with the offer formats must exist before create-offer so
    // the offer has a video section. do-nack asks for retransmission of lost packets.
    g_signal_emit_by_name(impl_->webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                          caps, &transceiver);
    gst_caps_unref(caps);
    if (transceiver == nullptr) throw std::runtime_error("no transceiver");
    g_object_set(transceiver, "do-nack", TRUE, nullptr);
    gst_object_unref(transceiver);

    GstStructure* init = gst_structure_new("init", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
    // The ordered "control" channel is also made before the offer so it appears in it.
    // impl_->channel holds its reference until the destructor.
    g_signal_emit_by_name(impl_->webrtc, "create-data-channel", "control", init, &impl_->channel);
    gst_structure_free(init);
    if (impl_->channel == nullptr) throw std::runtime_error("no data channel");
    g_signal_connect(impl_->channel, "on-open", G_CALLBACK(on_channel_open), impl_.get());
    g_signal_connect(impl_->channel, "on-message-string", G_CALLBACK(on_channel_message), impl_.get());

    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(impl_->webrtc, "create-offer", nullptr, promise);
    GstStructure* reply = wait_promise(promise, "create-offer");
    gst_promise_unref(promise);
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_structure_free(reply);
    if (offer == nullptr) throw std::runtime_error("no offer");

    promise = gst_promise_new();
    g_signal_emit_by_name(impl_->webrtc, "set-local-description", offer, promise);
    // Setting the local description starts ICE gathering, which drives on_candidate.
    if (GstStructure* done = wait_promise(promise, "set-local-description")) gst_structure_free(done);
    gst_promise_unref(promise);
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    std::string sdp(text);
    g_free(text);
    gst_webrtc_session_description_free(offer);
    // With tamper_fingerprint set, the returned text differs from the description set locally.
    return impl_->options.tamper_fingerprint ? tamper_fingerprint(sdp) : sdp;
}

// Throws on SDP that does not parse. Otherwise it applies the text as the remote answer and waits
// until webrtcbin accepts it, which needs the offer from create_offer to be in place.
void WebrtcOfferer::set_answer(const std::string& sdp) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                     static_cast<guint>(sdp.size()), message) != GST_SDP_OK) {
        throw std::runtime_error("bad answer");
    }
    GstWebRTCSessionDescription* answer =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(impl_->webrtc, "set-remote-description", answer, promise);
    GstStructure* reply = wait_promise(promise, "set-remote-description");
    if (reply != nullptr) gst_structure_free(reply);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(answer);
}

void WebrtcOfferer::add_remote_candidate(unsigned mline, const std::string& candidate) {
    g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", mline, candidate.c_str());
}

std::vector<std::pair<unsigned, std::string>> WebrtcOfferer::take_local_candidates() {
    std::lock_guard lock(impl_->mutex);
    // Returns the candidates gathered since the previous call and leaves the list empty.
    return std::exchange(impl_->candidates, {});
}

bool WebrtcOfferer::send_text(const std::string& text) {
    // False until create_offer has made the channel.
    if (impl_->channel == nullptr) return false;
    return gst_webrtc_data_channel_send_string_full(impl_->channel, text.c_str(), nullptr);
}

// Collects the key buffer of each dtlsenc element inside webrtcbin, then that of each dtlsdec.
// Elements whose key property is unset add nothing.
std::vector<std::vector<std::uint8_t>> WebrtcOfferer::srtp_keys() {
    std::vector<std::vector<std::uint8_t>> keys;
    for (const auto& [factory, property] :
         {std::pair("dtlsenc", "encoder-key"), std::pair("dtlsdec", "decoder-key")}) {
        GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(impl_->webrtc), factory);
        GValue item = G_VALUE_INIT;
        while (it != nullptr && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            GstBuffer* key = nullptr;
            g_object_get(g_value_get_object(&item), property, &key, nullptr);
            GstMapInfo map;
            if (key != nullptr && gst_buffer_map(key, &map, GST_MAP_READ)) {
                keys.emplace_back(map.data, map.data + map.size);
                gst_buffer_unmap(key, &map);
            }
            if (key != nullptr) gst_buffer_unref(key);
            // Clears the item so the iterator can fill it again.
            g_value_reset(&item);
        }
        g_value_unset(&item);
        if (it != nullptr) gst_iterator_free(it);
    }
    return keys;
}

WebrtcOfferer::Snapshot WebrtcOfferer::snapshot() {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

bool WebrtcOfferer::wait_for(const std::function<bool(const Snapshot&)>& ready,
                             std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    // The predicate runs under the lock on the live state before waiting and after each update. On
    // time-out the result is its last verdict.
    return impl_->changed.wait_for(lock, timeout, [&] { return ready(impl_->state); });
}

}  // namespace nimbrolan::testing
