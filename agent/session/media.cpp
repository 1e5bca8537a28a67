#include "agent/session/media.h"

#include <atomic>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "common/wall_clock.h"
#include "common/runtime/runtime.h"
#include "common/runtime/select.h"
#include "common/runtime/time.h"

namespace nimbrolan::session {

std::chrono::nanoseconds nominal_frame_interval(std::uint32_t fps) {
    const std::uint32_t f = fps < 1 ? 1 : fps;
    return std::chrono::nanoseconds(std::chrono::seconds(1)) / f;
}

// Capture running into an encoder thread held at its start gate. Released by its destructor: capture
// stopped and released (which closes the frame queue), then the encoded-frame queue.
struct PreparedStream {
    explicit PreparedStream(std::shared_ptr<const Platform> p) : platform(std::move(p)) {}
    PreparedStream(const PreparedStream&) = delete;
    PreparedStream& operator=(const PreparedStream&) = delete;
    ~PreparedStream() {
        stop_capture();
        encoded.reset();
    }
    void stop_capture() {
        if (capture) {
            platform->stop_capture(*capture);
            capture.reset();
        }
    }

    std::shared_ptr<const Platform> platform;
    std::shared_ptr<capture::StreamCounters> counters = std::make_shared<capture::StreamCounters>();
    std::shared_ptr<encoder::StartGate> gate = std::make_shared<encoder::StartGate>();
    std::optional<capture::CaptureHandle> capture;
    std::optional<rt::Receiver<encoder::EncodedFrame>> encoded;
};

void PreparedStreamRelease::operator()(PreparedStream* stream) const {
    delete stream;
}

namespace {

// Starts the encoder thread and capture; the encoder holds after its first access unit until the
// stream's gate opens. The encoder thread starts first, told the size the pictures will have (from the
// session's probe of the display), so that configuring the encoder and capture's start (its first
// picture included) overlap: each takes about 0.1 s at 1920x1080. A capture that does not start closes
// the frame queue, which ends the thread. Capture start blocks, so it runs on the blocking pool.
boost::asio::awaitable<Result<PreparedStreamPtr>> start_stream(std::shared_ptr<const Platform> platform,
                                                               std::uint32_t fps, std::uint32_t max_width,
                                                               std::uint32_t bitrate_bps,
                                                               std::optional<capture::DisplaySize> display) {
    PreparedStreamPtr stream(new PreparedStream(platform));
    stamp_once(stream->counters->start_begun_us);
    // (No structured bindings here: g++ 12 mishandles them in coroutine frames.)
    auto frame_queue = rt::make_channel<capture::VideoFrame>(capture::FRAME_QUEUE_CAPACITY);
    auto encoded_queue = rt::make_channel<encoder::EncodedFrame>(encoder::ENCODED_QUEUE_CAPACITY);
    // Lambdas that own something are named before the co_await: g++ 12 copies a temporary one
    // bitwise there and then destroys both copies.
    std::optional<capture::CaptureSize> expected;
    if (display) {
        expected = capture::capture_size(static_cast<std::uint32_t>(display->width),
                                         static_cast<std::uint32_t>(display->height), max_width);
    }
    if (auto spawned = platform->spawn_encoder(std::move(frame_queue.receiver), std::move(encoded_queue.sender),
                                               bitrate_bps, fps, stream->counters, stream->gate, expected);
        !spawned) {
        co_return std::move(spawned).error();
    }
    stream->encoded.emplace(std::move(encoded_queue.receiver));
    auto start = [platform, frames = std::move(frame_queue.sender), fps, max_width,
                  counters = stream->counters]() mutable {
        return platform->start_capture(std::move(frames), fps, max_width, counters);
    };
    auto started = co_await rt::run_blocking(std::move(start));
    if (!started) co_return std::move(started).error();  // the encoder thread ends with the queues
    stream->capture.emplace(std::move(*started));
    stamp_once(stream->counters->capture_started_us);
    co_return stream;
}

// When the session's side of the first frame's way passed each stage (wall_clock_us(); 0: not seen).
// Logged once the first write is done, beside the adapter's own stages, never before it.
struct FirstFrameStages {
    std::int64_t media_woken = 0;  // the media task saw "connected"
    std::int64_t stream_ready = 0;  // the stream started ahead of the connection was handed over
    std::shared_ptr<std::atomic<std::int64_t>> display_awake_held =
        std::make_shared<std::atomic<std::int64_t>>(0);
    std::int64_t gate_opened = 0;
    std::int64_t first_unit_taken = 0;  // the first access unit taken from the encoder's queue
    std::int64_t first_write_done = 0;

    void log(const capture::StreamCounters& stream) const {
        std::vector<log::Field> fields;
        const auto add = [&](const char* name, std::int64_t at) {
            if (at != 0) fields.push_back(log::display(name, at));
        };
        constexpr auto relaxed = std::memory_order_relaxed;
        add("start_begun_us", stream.start_begun_us.load(relaxed));
        add("encoder_ready_us", stream.encoder_ready_us.load(relaxed));
        add("first_grab_us", stream.first_grab_us.load(relaxed));
        add("capture_started_us", stream.capture_started_us.load(relaxed));
        add("first_encoded_us", stream.first_encoded_us.load(relaxed));
        add("media_woken_us", media_woken);
        add("stream_ready_us", stream_ready);
        add("display_awake_held_us", display_awake_held->load());
        add("gate_opened_us", gate_opened);
        add("first_unit_taken_us", first_unit_taken);
        add("first_write_done_us", first_write_done);
        log::write(log::Level::Info, LOG_TARGET, "first frame stages", fields);
    }
};

// Takes the display-awake assertions and hands them to `out`. They talk to the display server, which
// may be slow to answer, and decide nothing about streaming: they are taken on the blocking pool beside
// the first writes, never before them. Assertions nobody takes any more are released here.
boost::asio::awaitable<void> hold_display_awake(std::shared_ptr<const Platform> platform,
                                                rt::Sender<power::DisplayAwake> out,
                                                std::shared_ptr<std::atomic<std::int64_t>> held_at) {
    auto hold = [platform] { return platform->hold_display_awake(); };
    power::DisplayAwake assertions = co_await rt::run_blocking(std::move(hold));
    held_at->store(wall_clock_us());
    (void)out.try_send(std::move(assertions));
}

// What streaming holds, released in its order: capture (stopped, then released), the assertions,
// the encoded-frame queue. Also runs when the task is dropped mid-stream; assertions still being taken
// then are released where they are taken.
struct Streaming {
    power::DisplayAwake assertions;
    std::optional<rt::Receiver<power::DisplayAwake>> awake;  // the assertions, once taken
    PreparedStreamPtr stream;

    void clean_up() {
        if (stream) stream->stop_capture();
        power::release_display_awake(assertions);
        assertions.clear();
        awake.reset();
        stream.reset();
    }
    ~Streaming() { clean_up(); }
};

// Ends streaming: capture stops, the assertions are waited for (they are released with the rest, so a
// session that ends while they are being taken leaves none held), then everything is released.
boost::asio::awaitable<void> end_streaming(Streaming& streaming) {
    if (streaming.stream) streaming.stream->stop_capture();
    if (streaming.awake) {
        if (auto taken = co_await streaming.awake->recv()) streaming.assertions = std::move(*taken);
    }
    streaming.clean_up();
}

// Waits for a sample write to complete.
boost::asio::awaitable<Status> write(const SampleWriter& writer, rtc::Sample sample, std::uint32_t ssrc,
                                     std::uint8_t payload_type) {
    auto done = rt::make_channel<Status>(1);
    writer(std::move(sample), ssrc, payload_type,
           [done_tx = std::move(done.sender)](Status status) mutable { (void)done_tx.try_send(std::move(status)); });
    auto status = co_await done.receiver.recv();
    if (!status) co_return Error("the video track dropped a sample write");
    co_return std::move(*status);
}

using capture::StreamCounters;

// Where the pictures went, stage by stage: over an interval (the differences) or in total.
struct StageFigures {
    StreamCounters::Snapshot stages;
    rtc::TrackStats track;
};

StageFigures take_figures(const StreamCounters& counters,
                          const std::function<rtc::TrackStats()>& track_stats) {
    return {counters.snapshot(), track_stats ? track_stats() : rtc::TrackStats{}};
}

void log_figures(log::Level level, std::string_view message, const StageFigures& now,
                 const StageFigures& before, std::vector<log::Field> extra = {}) {
    const auto& a = now.stages;
    const auto& b = before.stages;
    std::vector<log::Field> fields{
        log::display("grabs", a.grabs - b.grabs),
        log::display("queued", a.frames_queued - b.frames_queued),
        log::display("discarded", a.frames_discarded - b.frames_discarded),
        log::display("encoded", a.encoded - b.encoded),
        log::display("keyframes", a.keyframes - b.keyframes),
        log::display("skipped", a.skipped - b.skipped),
        log::display("written", a.samples_written - b.samples_written),
        log::display("packets", now.track.packets_sent - before.track.packets_sent),
        log::display("keyframe_requests", now.track.keyframe_requests - before.track.keyframe_requests),
        log::display("bytes_waiting", now.track.bytes_waiting),
    };
    for (auto& field : extra) fields.push_back(std::move(field));
    log::write(level, LOG_TARGET, message, fields);
}

// Logs the stage counters' progress every interval until `done` is set. Runs apart from the
// streaming loop so that a loop stuck in a wait still gets its stages reported. It reads nothing
// before its first report (the first counts from the stream's start): nothing but the stream stands
// between "connected" and the first write.
boost::asio::awaitable<void> report_stages(std::shared_ptr<const StreamCounters> counters,
                                           std::function<rtc::TrackStats()> track_stats,
                                           std::shared_ptr<const std::atomic<bool>> done) {
    StageFigures before{};
    for (;;) {
        co_await rt::sleep_for(STREAM_REPORT_INTERVAL);
        if (done->load()) co_return;
        StageFigures now = take_figures(*counters, track_stats);
        log_figures(log::Level::Debug, "stream stages", now, before);
        before = now;
    }
}

std::string milliseconds_text(std::chrono::nanoseconds duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

namespace {

// Streams from `prepared` (started ahead of the connection, its first access unit waiting), or from a
// stream started now when there is none.
boost::asio::awaitable<Status> stream_until_end(MediaInputs& inputs, PreparedStreamPtr prepared,
                                                FirstFrameStages stages = {}) {
    const std::uint32_t f = inputs.fps < 1 ? 1 : inputs.fps;
    const auto interval = nominal_frame_interval(f);

    auto awake = rt::make_channel<power::DisplayAwake>(1);
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        hold_display_awake(inputs.platform, std::move(awake.sender), stages.display_awake_held),
        boost::asio::detached);
    Streaming streaming{{}, std::move(awake.receiver), std::move(prepared)};
    const bool was_prepared = streaming.stream != nullptr;
    if (!was_prepared) {
        auto started =
            co_await start_stream(inputs.platform, f, inputs.max_width, inputs.bitrate_bps, inputs.display_size);
        if (!started) {
            co_await end_streaming(streaming);
            co_return std::move(started).error();
        }
        streaming.stream = std::move(*started);
    }
    streaming.stream->gate->open();
    stages.gate_opened = wall_clock_us();
    auto& encoded = *streaming.stream->encoded;
    const auto counters = streaming.stream->counters;

    auto reporting_done = std::make_shared<std::atomic<bool>>(false);
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          report_stages(counters, inputs.track_stats, reporting_done), boost::asio::detached);
    const auto started_at = std::chrono::steady_clock::now();

    auto previous = started_at;
    // A prepared stream's first unit was encoded before the connection: it counts as one frame long.
    bool unit_waiting = was_prepared;
    std::chrono::nanoseconds longest_gap{0};
    Status result;
    for (;;) {
        const std::size_t ready = co_await rt::first_ready(&encoded, &inputs.closed_rx, &inputs.stop_rx);
        if (ready != 0) break;  // closed or stopped
        auto unit = encoded.try_recv();
        if (unit.status == rt::RecvStatus::closed) break;  // the encoder thread ended
        if (!unit.has_item()) continue;
        if (stages.first_unit_taken == 0) stages.first_unit_taken = wall_clock_us();
        const auto now = std::chrono::steady_clock::now();
        const auto duration = unit_waiting || now == previous
                                  ? interval
                                  : std::chrono::duration_cast<std::chrono::nanoseconds>(now - previous);
        unit_waiting = false;
        previous = now;
        longest_gap = std::max(longest_gap, duration);
        rtc::Sample sample{std::move(unit.item->data), duration, now};
        result = co_await write(inputs.write_sample, std::move(sample), inputs.ssrc, inputs.payload_type);
        if (!result) break;
        StreamCounters::add(counters->samples_written);
        if (stages.first_write_done == 0) {
            stages.first_write_done = wall_clock_us();
            stages.log(*counters);
        }
    }
    reporting_done->store(true);
    co_await end_streaming(streaming);
    log_figures(
        log::Level::Info, "stream totals", take_figures(*counters, inputs.track_stats), StageFigures{},
        {log::display("streamed_ms", milliseconds_text(std::chrono::steady_clock::now() - started_at)),
         log::display("longest_gap_ms", milliseconds_text(longest_gap))});
    inputs.closed_rx = {};
    inputs.stop_rx = {};
    co_return result;
}

}  // namespace

boost::asio::awaitable<Status> capture_encode_loop(MediaInputs& inputs) {
    return stream_until_end(inputs, nullptr);
}

boost::asio::awaitable<void> prepare_stream(std::shared_ptr<const Platform> platform, std::uint32_t fps,
                                            std::uint32_t max_width, std::uint32_t bitrate_bps,
                                            std::optional<capture::DisplaySize> display_size,
                                            rt::Sender<PreparedStreamPtr> out) {
    if (out.is_closed()) co_return;
    auto started =
        co_await start_stream(std::move(platform), fps < 1 ? 1 : fps, max_width, bitrate_bps, display_size);
    PreparedStreamPtr stream;
    if (started) stream = std::move(*started);
    (void)out.try_send(std::move(stream));  // not taken: released here
}

void warm_up_encoder(const Platform& platform, std::uint32_t fps, std::uint32_t max_width,
                     std::uint32_t bitrate_bps) {
    const auto display = platform.probe_display_size();
    if (!display) return;
    const auto size = capture::capture_size(static_cast<std::uint32_t>(display->width),
                                            static_cast<std::uint32_t>(display->height), max_width);
    const std::size_t luma = std::size_t{size.width} * size.height;
    capture::VideoFrame black{std::vector<std::uint8_t>(luma, 16), std::vector<std::uint8_t>(luma / 4, 128),
                              std::vector<std::uint8_t>(luma / 4, 128), size.width, size.height};
    auto frames = rt::make_channel<capture::VideoFrame>(1);
    auto encoded = rt::make_channel<encoder::EncodedFrame>(1);
    (void)frames.sender.try_send(std::move(black));
    frames.sender.reset();  // the thread ends after that picture
    if (!platform.spawn_encoder(std::move(frames.receiver), std::move(encoded.sender), bitrate_bps,
                                fps < 1 ? 1 : fps, nullptr, nullptr, size)) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + ENCODER_WARM_UP_LIMIT;
    while (encoded.receiver.blocking_recv_until(deadline).has_item()) {
    }
}

boost::asio::awaitable<void> media_task(MediaInputs inputs) {
    // A session that has ended already starts nothing.
    if (inputs.closed_rx.ready() || inputs.stop_rx.ready()) co_return;
    // Nobody started the stream ahead of the connection: start it now, while the connection is still
    // being set up.
    if (!inputs.prepared && !inputs.connected_rx.ready()) {
        auto handoff = rt::make_channel<PreparedStreamPtr>(1);
        inputs.prepared = std::move(handoff.receiver);
        co_await prepare_stream(inputs.platform, inputs.fps, inputs.max_width, inputs.bitrate_bps,
                                inputs.display_size, std::move(handoff.sender));
    }
    std::size_t first = 0;
    bool waited = false;
    if (inputs.prepared) {
        auto woken = co_await rt::with_timeout(
            rt::first_ready(&inputs.connected_rx, &inputs.closed_rx, &inputs.stop_rx), inputs.prepared_for);
        if (woken) {
            first = *woken;
            waited = true;
        } else {
            inputs.prepared = {};  // not connected in time: given up until it is
        }
    }
    if (!waited) first = co_await rt::first_ready(&inputs.connected_rx, &inputs.closed_rx, &inputs.stop_rx);
    if (first != 0) co_return;  // a prepared stream is released on the way out
    FirstFrameStages stages;
    stages.media_woken = wall_clock_us();
    inputs.connected_rx = {};
    // The prepared stream, once its start is done; none when it could not start (streaming then
    // starts its own and reports a failure).
    PreparedStreamPtr prepared;
    if (inputs.prepared) {
        if (auto taken = co_await inputs.prepared.recv()) prepared = std::move(*taken);
        inputs.prepared = {};
        stages.stream_ready = wall_clock_us();
    }
    if (auto result = co_await stream_until_end(inputs, std::move(prepared), stages); !result) {
        LOG_WARN(LOG_TARGET, "screen streaming stopped: " + result.error().chain());
    }
}

}  // namespace nimbrolan::session
