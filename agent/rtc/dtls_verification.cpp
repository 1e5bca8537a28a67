// Where the peer's DTLS certificate is checked against the fingerprint its offer was authenticated
// with: every DTLS transport is watched, and until each one's certificate matched nothing passes:
// "connected" is held back, data-channel events wait, samples are not sent. A mismatch, a missing
// certificate or DTLS ending first reports "failed" and stops the connection. Once verified, a transport
// that closes or fails means the peer left.
#include <algorithm>

#include "agent/rtc/detail/connection.h"
#include "agent/rtc/fingerprint.h"
#include "common/log.h"

namespace nimbrolan::rtc {
using namespace detail;

namespace {

void on_dtls_state(GObject*, GParamSpec*, gpointer data) {
    post_to(data, [](PeerConnection::Impl& s) { s.verify_transports(); });
}

}  // namespace

void PeerConnection::Impl::report(PeerConnectionState state) {
    if (!live() || state == reported) return;
    reported = state;
    // The peer's silence counts from the moment it is connected.
    if (state == PeerConnectionState::Connected) {
        last_heard->store(monotonic_ns(), std::memory_order_relaxed);
        stamp_once(stamps->connected_reported);
    }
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
    watch_outbound_packets();
}

}  // namespace nimbrolan::rtc
