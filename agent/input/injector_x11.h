// The X11 injector: posts input through the XTest extension.
//
// XTest events come from the server's XTEST slave devices, which is how the local input block tells
// the viewer's input from the host's own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/input/injector.h"
#include "agent/input/input.h"
#include "common/error.h"

namespace nimbrolan::input {

inline constexpr std::string_view NOT_TRUSTED_MESSAGE =
    "the application does not have the permission to simulate input";

// One wheel message must not post an unbounded number of X events.
inline constexpr std::uint32_t MAX_WHEEL_CLICKS = 100;

// X has no scroll events: a line of scrolling is one click of a wheel button, 4 up, 5 down, 6 left
// and 7 right.
struct WheelClicks {
    unsigned button = 0;
    std::uint32_t count = 0;
    friend bool operator==(const WheelClicks&, const WheelClicks&) = default;
};
WheelClicks wheel_clicks(std::int32_t length, ScrollAxis axis);

// Opens a connection of its own to `display_name` (empty: $DISPLAY). A server without XTest counts
// as not trusted: the error is NOT_TRUSTED_MESSAGE.
Result<std::unique_ptr<Injector>> create_x11_injector(const std::string& display_name = {});

// spawn_input_thread with the XTest injector on $DISPLAY: what every session starts.
InputSender spawn_input_thread(std::optional<DisplaySize> display_size);

}  // namespace nimbrolan::input
