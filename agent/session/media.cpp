#include "agent/session/media.h"

#include <optional>

#include "common/log.h"
#include "common/runtime/runtime.h"
#include "common/runtime/select.h"

namespace nimbrolan::session {

std::chrono::nanoseconds nominal_frame_interval(std::uint32_t fps) {
    const std::uint32_t f = fps < 1 ? 1 : fps;
    return std::chrono::nanoseconds(std::chrono::seconds(1)) / f;
}

namespace {

// What a started stream holds, released in its order: capture (stopped, then released), the
// assertions, the encoded-frame queue. Also runs when the task is dropped mid-stream.
struct Streaming {
    const Platform& platform;
    power::DisplayAwake assertions;
    std::optional<capture::CaptureHandle> capture;
    std::optional<rt::Receiver<encoder::EncodedFrame>> encoded;

    void clean_up() {
        if (capture) {
            platform.stop_capture(*capture);
            capture.reset();
        }
        power::release_display_awake(assertions);
        assertions.clear();
        encoded.reset();
    }
    ~Streaming() { clean_up(); }
};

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

}  // namespace

boost::asio::awaitable<Status> capture_encode_loop(MediaInputs& inputs) {
    const std::uint32_t f = inputs.fps < 1 ? 1 : inputs.fps;
    const auto interval = nominal_frame_interval(f);
    const Platform& platform = *inputs.platform;

    // (No structured bindings here: g++ 12 mishandles them in coroutine frames.)
    auto frame_queue = rt::make_channel<capture::VideoFrame>(capture::FRAME_QUEUE_CAPACITY);
    auto encoded_queue = rt::make_channel<encoder::EncodedFrame>(encoder::ENCODED_QUEUE_CAPACITY);

    // Taking the assertions talks to the display server, which may be slow to answer: not on a
    // runtime worker.
    auto hold = [&platform] { return platform.hold_display_awake(); };
    power::DisplayAwake assertions = co_await rt::run_blocking(std::move(hold));
    Streaming streaming{platform, std::move(assertions), std::nullopt, std::nullopt};

    // Lambdas that own something are named before the co_await: g++ 12 copies a temporary one
    // bitwise there and then destroys both copies.
    auto start = [&platform, frames = std::move(frame_queue.sender), fps = f, max_width = inputs.max_width]() mutable {
        return platform.start_capture(std::move(frames), fps, max_width);
    };
    auto started = co_await rt::run_blocking(std::move(start));
    if (!started) {
        streaming.clean_up();
        co_return std::move(started).error();
    }
    streaming.capture.emplace(std::move(*started));

    if (auto spawned = platform.spawn_encoder(std::move(frame_queue.receiver), std::move(encoded_queue.sender), inputs.bitrate_bps, f);
        !spawned) {
        streaming.clean_up();
        co_return spawned;
    }
    streaming.encoded.emplace(std::move(encoded_queue.receiver));
    auto& encoded = *streaming.encoded;

    auto previous = std::chrono::steady_clock::now();
    Status result;
    for (;;) {
        const std::size_t ready = co_await rt::first_ready(&encoded, &inputs.closed_rx, &inputs.stop_rx);
        if (ready != 0) break;  // closed or stopped
        auto unit = encoded.try_recv();
        if (unit.status == rt::RecvStatus::closed) break;  // the encoder thread ended
        if (!unit.has_item()) continue;
        const auto now = std::chrono::steady_clock::now();
        const auto duration = now == previous ? interval : std::chrono::duration_cast<std::chrono::nanoseconds>(now - previous);
        previous = now;
        rtc::Sample sample{std::move(unit.item->data), duration, now};
        result = co_await write(inputs.write_sample, std::move(sample), inputs.ssrc, inputs.payload_type);
        if (!result) break;
    }
    streaming.clean_up();
    inputs.closed_rx = {};
    inputs.stop_rx = {};
    co_return result;
}

boost::asio::awaitable<void> media_task(MediaInputs inputs) {
    const std::size_t first = co_await rt::first_ready(&inputs.connected_rx, &inputs.closed_rx, &inputs.stop_rx);
    if (first != 0) co_return;
    inputs.connected_rx = {};
    if (auto result = co_await capture_encode_loop(inputs); !result) {
        LOG_WARN(LOG_TARGET, "screen streaming stopped: " + result.error().chain());
    }
}

}  // namespace nimbrolan::session
