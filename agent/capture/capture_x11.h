// The X11 screen source: the display list is the default screen's root window, and a stream is a
// capture thread with its own connection that grabs the root when XDamage reports a change.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "agent/capture/capture_interface.h"

namespace nimbrolan::capture {

// How long the X11 source waits for a display query, a stream start or a stream stop.
inline constexpr std::chrono::seconds X11_COMPLETION_WAIT{5};

// `display_name` empty: the DISPLAY variable.
std::unique_ptr<ScreenCaptureInterface> make_x11_capture_interface(std::string display_name = {});

}  // namespace nimbrolan::capture
