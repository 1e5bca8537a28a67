// The session's platform on the X display named by DISPLAY.
#include "agent/capture/capture.h"
#include "agent/encoder/encoder_thread.h"
#include "agent/input/block/tap_x11.h"
#include "agent/input/injector_x11.h"
#include "agent/power/display_awake_x11.h"
#include "agent/session/session.h"

namespace nimbrolan::session {

Platform system_platform() {
    return Platform{
        .capture_access = [] { return capture::capture_access_task(); },
        .probe_display_size = [] { return capture::probe_display_size(); },
        .start_capture =
            [](rt::Sender<capture::VideoFrame> frames, std::uint32_t fps, std::uint32_t max_width,
               std::shared_ptr<capture::StreamCounters> counters) {
                return capture::start_capture(std::move(frames), fps, max_width, std::move(counters));
            },
        .stop_capture = [](capture::CaptureHandle& handle) { capture::stop_capture(handle); },
        .start_block = [] { return input::start_input_block(); },
        .hold_display_awake = [] { return power::hold_display_awake(); },
        .spawn_input_thread =
            [](std::optional<capture::DisplaySize> size) { return input::spawn_input_thread(size); },
        .spawn_encoder =
            [](rt::Receiver<capture::VideoFrame> frames, rt::Sender<encoder::EncodedFrame> encoded,
               std::uint32_t bitrate_bps, std::uint32_t fps,
               std::shared_ptr<capture::StreamCounters> counters, std::shared_ptr<const encoder::StartGate> gate,
               std::optional<capture::CaptureSize> expected) {
                return encoder::spawn_encoder_thread(std::move(frames), std::move(encoded), bitrate_bps, fps,
                                                     std::move(counters), std::move(gate), expected);
            },
    };
}

std::shared_ptr<host::SessionStarter> webrtc_sessions() {
    return webrtc_sessions(std::make_shared<const Platform>(system_platform()));
}

}  // namespace nimbrolan::session
