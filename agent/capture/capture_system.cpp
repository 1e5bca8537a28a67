// The capture operations bound to the X11 display named by DISPLAY.
#include "agent/capture/capture.h"
#include "agent/capture/capture_x11.h"

namespace nimbrolan::capture {

ScreenCaptureInterface& system_capture_interface() {
    // Built once, on the first call, from make_x11_capture_interface called with no argument;
    // every wrapper below shares this one interface.
    static const std::unique_ptr<ScreenCaptureInterface> platform = make_x11_capture_interface();
    return *platform;
}

Result<ShareableContent> check_capture_access() {
    return check_capture_access(system_capture_interface());
}

Status capture_access_task() {
    return capture_access_task(system_capture_interface());
}

std::optional<DisplaySize> probe_display_size() {
    return probe_display_size(system_capture_interface());
}

Result<CaptureHandle> start_capture(rt::Sender<VideoFrame> frames, std::uint32_t fps, std::uint32_t max_width,
                                    std::shared_ptr<StreamCounters> counters) {
    // Passes the real sleeper, so the display retry loop actually pauses between queries.
    return start_capture(system_capture_interface(), real_sleeper(), std::move(frames), fps, max_width,
                         std::move(counters));
}

}  // namespace nimbrolan::capture
