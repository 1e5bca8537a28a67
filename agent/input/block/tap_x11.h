// The X11 input tap: XInput2 grabs of every physical input device.
//
// A device grabbed with owner events off sends its events to the grabbing client only, which drops
// them. The server's XTEST devices, which carry the viewer's injected input, are left alone, so
// injected input flows as before. The server drops the grabs itself when the process dies, and
// devices are never disabled, so the user cannot be locked out for good.
#pragma once

#include <chrono>
#include <string>

#include "agent/input/block/input_block.h"

namespace nimbrolan::input {

// How long the tap waits for a device's keys and buttons to come up before it grabs the device
// anyway. A key held while the grab starts and let go during it would stay down for the rest of the
// desktop and auto-repeat after the block.
inline constexpr std::chrono::milliseconds IDLE_DEVICE_WAIT{750};

// A tap on `display_name` (empty: $DISPLAY), for start_input_block.
InputTapFactory x11_input_tap(std::string display_name = {});

// start_input_block with the X11 tap on $DISPLAY.
InputBlocker start_input_block();

}  // namespace nimbrolan::input
