#include "agent/session/session.h"

#include <atomic>
#include <utility>

#include "agent/control/control_channel.h"
#include "agent/rtc/peer_connection.h"
#include "agent/session/events.h"
#include "agent/session/media.h"
#include "common/log.h"
#include "common/runtime/runtime.h"
#include "common/runtime/time.h"

namespace nimbrolan::session {

namespace {

rtc::RtpCodecCapability h264_capability() {
    return {"video/H264", H264_CLOCK_RATE, 0, std::string(H264_FMTP), {}};
}

Result<rtc::MediaEngine> media_engine() {
    rtc::MediaEngine media;
    if (auto status = media.register_codec({h264_capability(), H264_PAYLOAD_TYPE}, rtc::MediaKind::Video); !status)
        return std::move(status).error();
    media.register_feedback({"nack", ""}, rtc::MediaKind::Video);
    media.register_feedback({"nack", "pli"}, rtc::MediaKind::Video);
    media.register_feedback({"transport-cc", ""}, rtc::MediaKind::Video);
    media.register_feedback({"transport-cc", ""}, rtc::MediaKind::Audio);
    for (const char* uri : {"urn:ietf:params:rtp-hdrext:sdes:mid", "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
                            "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id"}) {
        if (auto status = media.register_header_extension(uri, rtc::MediaKind::Video); !status)
            return std::move(status).error();
    }
    for (auto kind : {rtc::MediaKind::Video, rtc::MediaKind::Audio}) {
        if (auto status = media.register_header_extension(std::string(rtc::kTransportCcUri), kind); !status)
            return std::move(status).error();
    }
    media.register_interceptors({.nack_responder = true,
                                 .nack_generator = true,
                                 .sender_reports = true,
                                 .receiver_reports = true,
                                 .twcc_receiver = true});
    return media;
}

std::vector<rtc::IceServer> stack_ice_servers(const std::vector<protocol::IceServer>& servers) {
    std::vector<rtc::IceServer> out;
    out.reserve(servers.size());
    for (const auto& server : servers) out.push_back({server.urls, server.username, server.credential});
    return out;
}

}  // namespace

Session::Session(std::shared_ptr<rtc::PeerConnection> peer_connection, rt::OneshotSender<rt::Unit> stop)
    : peer_connection_(std::move(peer_connection)), stop_signal_(std::move(stop)) {}

Session::~Session() {
    if (auto status = close_session(*this); !status) {
        LOG_WARN(LOG_TARGET, "closing a dropped session failed: " + status.error().chain());
    }
}

boost::asio::awaitable<Status> Session::add_remote_candidate(std::string candidate,
                                                             std::optional<std::string> sdp_mid,
                                                             std::optional<std::uint16_t> sdp_mline_index) {
    co_return session::add_remote_candidate(*this, std::move(candidate), std::move(sdp_mid), sdp_mline_index);
}

boost::asio::awaitable<Status> Session::close() { co_return close_session(*this); }

Status add_remote_candidate(Session& session, std::string candidate, std::optional<std::string> sdp_mid,
                            std::optional<std::uint16_t> sdp_mline_index) {
    if (candidate.empty()) return {};
    return session.peer_connection_->add_ice_candidate(
        {std::move(candidate), std::move(sdp_mid), sdp_mline_index, std::nullopt});
}

Status close_session(Session& session) {
    std::optional<rt::OneshotSender<rt::Unit>> stop;
    {
        std::lock_guard lock(session.stop_mutex_);
        stop.swap(session.stop_signal_);
    }
    if (stop) (void)stop->send(rt::Unit{});
    return session.peer_connection_->close();
}

namespace {

// The capture check (its failure ends a start), then the display's size (none when the probe fails, which
// never fails a start). Both block, so they run on the blocking pool.
boost::asio::awaitable<Result<std::optional<capture::DisplaySize>>> capture_access_and_size(
    std::shared_ptr<const Platform> platform) {
    // Lambdas that own something are named before the co_await: g++ 12 copies a temporary one
    // bitwise there and then destroys both copies.
    auto access_check = [platform] { return platform->capture_access(); };
    auto access = co_await rt::run_blocking(std::move(access_check));
    if (!access) co_return std::move(access).error();
    auto probe = [platform] { return platform->probe_display_size(); };
    co_return co_await rt::run_blocking(std::move(probe));
}

// start_session, with the stream prepare_stream_ahead started for it when `prepared` holds one (else
// it starts its own).
boost::asio::awaitable<Result<host::StartedSession>> start_session_with(
    std::string offer_sdp, std::string offer_fingerprint, SessionConfig config,
    rt::Sender<protocol::Signal> candidate_tx, std::shared_ptr<const Platform> platform,
    rt::Receiver<PreparedStreamPtr> prepared) {
    rt::Runtime* runtime = rt::Runtime::current();
    if (runtime == nullptr) co_return Error("sessions start on the runtime");

    // 1, 3. Capture access, then the display's size, taken before the media engine: the stream started
    // next is sized from it.
    auto checked = co_await capture_access_and_size(platform);
    if (!checked) co_return std::move(checked).error();
    const std::optional<capture::DisplaySize> display_size = *checked;

    // Capture and the encoder start now (unless they started when the viewer was authenticated), while
    // the offer is answered and the connection set up, so that the first picture is encoded by the time
    // the connection is up; the media task takes the stream then. A start that fails below, or a
    // session that never connects, releases it.
    if (!prepared) {
        auto handoff = rt::make_channel<PreparedStreamPtr>(1);
        prepared = std::move(handoff.receiver);
        runtime->spawn(prepare_stream(platform, config.fps, config.max_width, config.bitrate_bps, display_size,
                                      std::move(handoff.sender)));
    }

    // 2. Media engine.
    auto media = media_engine();
    if (!media) co_return std::move(media).error();

    // 4, 5. Input thread and control state.
    auto control = control::make_control_state(platform->spawn_input_thread(display_size), config.allow_block_input,
                                               platform->start_block);

    // 6, 7. Signals and the event handler.
    // (No structured bindings in this coroutine: g++ 12 mishandles them in coroutine frames.)
    auto gathering = rt::make_channel<rt::Unit>(1);
    auto connected = rt::make_channel<rt::Unit>(1);
    auto closed = rt::make_channel<rt::Unit>(1);
    const bool trickle = static_cast<bool>(candidate_tx);
    auto events = std::make_shared<SessionEvents>(std::move(gathering.sender), std::move(connected.sender),
                                                  std::move(closed.sender), std::move(candidate_tx), std::move(control),
                                                  *runtime);

    // 8. Peer connection.
    rtc::Configuration rtc_config{.ice_servers = stack_ice_servers(config.ice_servers), .media = std::move(*media)};
    auto created = rtc::PeerConnection::create(std::move(rtc_config), std::move(events));
    if (!created) co_return std::move(created).error();
    std::shared_ptr<rtc::PeerConnection> pc = std::move(*created);

    // 9. Video track.
    auto track = rtc::VideoTrack::create(h264_capability(), std::string(VIDEO_TRACK_ID), std::string(VIDEO_STREAM_ID));
    if (!track) co_return std::move(track).error();
    auto sender = pc->add_track(*track);
    if (!sender) co_return std::move(sender).error();

    // 10. Offer and answer. Each step waits for the stack's own thread, so the waiting is done on the
    // blocking pool: a runtime worker stays free for the other tasks meanwhile.
    auto negotiate = [pc, offer = rtc::SessionDescription{rtc::SdpType::Offer, std::move(offer_sdp)},
                      fingerprint = std::move(offer_fingerprint)]() -> Status {
        NIMBROLAN_TRY_STATUS(pc->set_remote_description(offer, fingerprint));
        auto answer = pc->create_answer();
        if (!answer) return std::move(answer).error();
        return pc->set_local_description(*answer);
    };
    if (auto status = co_await rt::run_blocking(std::move(negotiate)); !status) co_return std::move(status).error();

    // 11. Without a candidate queue the answer waits for gathering.
    if (!trickle) {
        auto gathered = co_await gathering.receiver.recv_for(ICE_GATHER_TIMEOUT);
        if (gathered.status == rt::RecvStatus::timeout) co_return Error("ICE gathering timed out");
    }

    // 12. Answer.
    auto local = pc->current_local_description();
    if (!local) co_return Error("no local description after gathering");

    // 13. Payload type.
    std::uint8_t payload_type = 0;
    {
        auto parameters = (*sender)->get_parameters();
        if (!parameters) co_return std::move(parameters).error();
        if (parameters->codecs.empty()) co_return Error("sender has no negotiated codec");
        payload_type = parameters->codecs.front().payload_type;
        sender->reset();
    }

    // 14. SSRC.
    const auto ssrcs = (*track)->ssrcs();
    if (ssrcs.empty()) co_return Error("video track has no SSRC");

    // 15. Media task.
    auto stop = rt::make_oneshot<rt::Unit>();
    MediaInputs inputs{
        .fps = config.fps,
        .max_width = config.max_width,
        .bitrate_bps = config.bitrate_bps,
        .write_sample =
            [video = *track](rtc::Sample sample, std::uint32_t ssrc, std::uint8_t pt,
                             rtc::VideoTrack::WriteDone done) {
                video->write_sample(std::move(sample), ssrc, pt, std::move(done));
            },
        // Weak: the stage report may outlive the streaming loop by one interval.
        .track_stats =
            [video = std::weak_ptr<rtc::VideoTrack>(*track)] {
                const auto held = video.lock();
                return held ? held->stats() : rtc::TrackStats{};
            },
        .ssrc = ssrcs.front(),
        .payload_type = payload_type,
        .connected_rx = std::move(connected.receiver),
        .closed_rx = std::move(closed.receiver),
        .stop_rx = std::move(stop.receiver),
        .platform = platform,
        .display_size = display_size,
        .prepared = std::move(prepared),
    };
    runtime->spawn(media_task(std::move(inputs)));

    // 16. The session; the gathering receiver goes with this frame.
    host::StartedSession started{std::make_unique<Session>(std::move(pc), std::move(stop.sender)), std::move(local->sdp)};
    co_return started;
}

// Starts a session's stream ahead of its offer: the capture check and the display's probe, then the
// stream, handed to `out` (null when it could not start). A stream nobody takes is released.
boost::asio::awaitable<void> prepare_stream_ahead(std::shared_ptr<const Platform> platform, SessionConfig config,
                                                  rt::Sender<PreparedStreamPtr> out) {
    if (out.is_closed()) co_return;
    auto checked = co_await capture_access_and_size(platform);
    if (!checked) co_return;
    co_await prepare_stream(std::move(platform), config.fps, config.max_width, config.bitrate_bps, *checked,
                            std::move(out));
}

// The settings a stream is started with: a prepared stream serves a session with the same.
bool same_stream_settings(const SessionConfig& a, const SessionConfig& b) {
    return a.fps == b.fps && a.max_width == b.max_width && a.bitrate_bps == b.bitrate_bps;
}

}  // namespace

boost::asio::awaitable<Result<host::StartedSession>> start_session(std::string offer_sdp, std::string offer_fingerprint,
                                                                   SessionConfig config,
                                                                   rt::Sender<protocol::Signal> candidate_tx,
                                                                   std::shared_ptr<const Platform> platform) {
    co_return co_await start_session_with(std::move(offer_sdp), std::move(offer_fingerprint), std::move(config),
                                          std::move(candidate_tx), std::move(platform), {});
}

namespace {

class WebRtcSessions final : public host::SessionStarter, public std::enable_shared_from_this<WebRtcSessions> {
  public:
    WebRtcSessions(std::shared_ptr<const Platform> platform, std::chrono::milliseconds prepared_limit)
        : platform_(std::move(platform)), prepared_limit_(prepared_limit) {}
    void warm_up(const SessionConfig& config) override {
        if (warmed_.exchange(true)) return;
        rt::Runtime* runtime = rt::Runtime::current();
        if (runtime == nullptr) return;
        boost::asio::post(runtime->blocking_executor(),
                          [platform = platform_, fps = config.fps, max_width = config.max_width,
                           bitrate_bps = config.bitrate_bps] {
                              const auto began = std::chrono::steady_clock::now();
                              rtc::warm_up();
                              const auto stack_ready = std::chrono::steady_clock::now();
                              warm_up_encoder(*platform, fps, max_width, bitrate_bps);
                              const auto ms = [](auto d) {
                                  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
                              };
                              LOG_DEBUG(LOG_TARGET, "sessions warmed up",
                                        log::display("stack_ms", ms(stack_ready - began)),
                                        log::display("encoder_ms", ms(std::chrono::steady_clock::now() - stack_ready)));
                          });
    }
    void prepare_stream(const SessionConfig& config) override {
        rt::Runtime* runtime = rt::Runtime::current();
        if (runtime == nullptr) return;
        auto handoff = rt::make_channel<PreparedStreamPtr>(1);
        std::uint64_t id = 0;
        std::optional<Prepared> earlier;
        {
            std::lock_guard lock(mutex_);
            id = ++prepared_id_;
            earlier.swap(prepared_);
            prepared_ = Prepared{std::move(handoff.receiver), config, id};
        }
        release(std::move(earlier));  // an earlier stream nobody took
        runtime->spawn(prepare_stream_ahead(platform_, config, std::move(handoff.sender)));
        runtime->spawn(release_after_limit(weak_from_this(), id, prepared_limit_));
    }
    void release_prepared_stream() override { release_prepared(std::nullopt); }
    boost::asio::awaitable<Result<host::StartedSession>> start_session(
        std::string offer_sdp, std::string offer_fingerprint, host::SessionConfig config,
        rt::Sender<protocol::Signal> candidates) override {
        std::optional<Prepared> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(prepared_);
        }
        rt::Receiver<PreparedStreamPtr> prepared;
        if (held && same_stream_settings(held->config, config)) prepared = std::move(held->stream);
        release(std::move(held));  // one started for other settings
        co_return co_await session::start_session_with(std::move(offer_sdp), std::move(offer_fingerprint),
                                                       std::move(config), std::move(candidates), platform_,
                                                       std::move(prepared));
    }

  private:
    struct Prepared {
        rt::Receiver<PreparedStreamPtr> stream;
        SessionConfig config;
        std::uint64_t id = 0;
    };

    // Releases the prepared stream (only the one numbered `id`, when given).
    void release_prepared(std::optional<std::uint64_t> id) {
        std::optional<Prepared> held;
        {
            std::lock_guard lock(mutex_);
            if (!prepared_ || (id && prepared_->id != *id)) return;
            held.swap(prepared_);
        }
        release(std::move(held));
    }

    // Drops a stream no session will take. Stopping its capture waits for the capture thread, so on the
    // runtime that happens on the blocking pool, never on a worker (the host loop runs on one).
    static void release(std::optional<Prepared> held) {
        if (!held) return;
        if (rt::Runtime* runtime = rt::Runtime::current())
            boost::asio::post(runtime->blocking_executor(), [dropped = std::move(*held)] {});
    }

    static boost::asio::awaitable<void> release_after_limit(std::weak_ptr<WebRtcSessions> sessions,
                                                            std::uint64_t id, std::chrono::milliseconds limit) {
        co_await rt::sleep_for(limit);
        if (auto held = sessions.lock()) held->release_prepared(id);
    }

    std::shared_ptr<const Platform> platform_;
    const std::chrono::milliseconds prepared_limit_;
    std::atomic<bool> warmed_{false};
    std::mutex mutex_;
    std::optional<Prepared> prepared_;  // the stream prepare_stream started, until a session takes it
    std::uint64_t prepared_id_ = 0;
};

}  // namespace

std::shared_ptr<host::SessionStarter> webrtc_sessions(std::shared_ptr<const Platform> platform,
                                                      std::chrono::milliseconds prepared_limit) {
    return std::make_shared<WebRtcSessions>(std::move(platform), prepared_limit);
}

}  // namespace nimbrolan::session
