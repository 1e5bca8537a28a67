// Display awake on X11. Declaring user activity resets the screen saver (and forces DPMS on where
// the server has it); keeping the display awake suspends the screen saver and DPMS through the
// MIT-SCREEN-SAVER extension on a connection of its own, which the server lifts by itself if the
// process dies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/power/display_awake.h"

namespace nimbrolan::power {

// Failure codes of the X11 assertions.
inline constexpr std::uint32_t POWER_NO_DISPLAY = 0x1;      // the X display cannot be opened
inline constexpr std::uint32_t POWER_NO_EXTENSION = 0x2;    // the server has no MIT-SCREEN-SAVER
inline constexpr std::uint32_t POWER_REQUEST_FAILED = 0x3;  // the server refused a request or went away
inline constexpr std::uint32_t POWER_NO_ANSWER = 0x4;       // the server did not answer in time

// How long taking one assertion may wait for the X server. The X requests run on a thread of their
// own, so a server that never answers holds up nobody beyond this.
inline constexpr std::chrono::seconds POWER_ANSWER_WAIT{5};

// The platform on `display_name` (empty: $DISPLAY).
std::unique_ptr<PowerPlatform> x11_power_platform(std::string display_name = {});

// hold_display_awake on $DISPLAY.
DisplayAwake hold_display_awake();

}  // namespace nimbrolan::power
