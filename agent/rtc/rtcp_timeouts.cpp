// The viewer's RTCP: a BYE means it left; a source that times out means it left only when none of its
// sources reported for 5 s (a source it stopped using, or a report stuck behind a busy moment, is no
// departure).
#include "agent/rtc/detail/connection.h"
#include "common/log.h"

namespace nimbrolan::rtc {
using namespace detail;

namespace {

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

}  // namespace

void PeerConnection::Impl::watch_rtcp() {
    auto self = shared_from_this();
    rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (rtpbin != nullptr) {
        connect_signal(rtpbin, "on-bye-ssrc", &on_rtcp_bye, self);
        connect_signal(rtpbin, "on-timeout", &on_rtcp_timeout, self);
        connect_signal(rtpbin, "on-ssrc-active", &on_rtcp_active, self);
    }
}

}  // namespace nimbrolan::rtc
