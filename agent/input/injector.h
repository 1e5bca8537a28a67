// What the input thread needs of the platform to post input, and the platform-free steps that turn
// a viewer's message into injector calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "agent/capture/capture.h"
#include "agent/input/key_map.h"
#include "agent/protocol/control.h"
#include "common/error.h"

namespace nimbrolan::input {

// The size of the shared display in points.
using DisplaySize = capture::DisplaySize;

enum class ScrollAxis { Horizontal, Vertical };

// Posts keyboard and mouse events on the host. Every event it posts counts as injected input, which
// the local input block lets through.
class Injector {
  public:
    virtual ~Injector() = default;
    // Moves the pointer to (x, y) in points of the shared display.
    virtual Status move_to(std::int32_t x, std::int32_t y) = 0;
    virtual Status button(protocol::PointerButton button, bool press) = 0;
    // Scrolls `length` lines, signed as the viewer's wheel is: positive is right or down.
    virtual Status scroll(std::int32_t length, ScrollAxis axis) = 0;
    virtual Status key(const InjectorKey& key, bool press) = 0;
    // The shared display's size now, for an injector that follows the screen as it changes size;
    // nothing for one that does not, which leaves the size measured when the session started.
    virtual std::optional<DisplaySize> current_display_size() { return std::nullopt; }
    // Lets go of everything it still holds down: keys, and mouse buttons. Called once, last.
    virtual void release() = 0;
};

using InjectorFactory = std::function<Result<std::unique_ptr<Injector>>()>;

// Pointer position in display points for a fraction of the picture: clamped to 0..1, scaled,
// rounded half away from zero and saturated to 32 bits.
std::pair<std::int32_t, std::int32_t> scale_pointer(double x, double y, const DisplaySize& size);

// Replays one message through the injector. Pointer positions are scaled to the injector's current
// display size, or to `display_size` when the injector does not follow it; without a `display_size`
// (the session could not measure the display) they are ignored. Errors of the injector come back as
// they are; the caller logs them.
Status dispatch_control(Injector& injector, const protocol::Control& message,
                        const std::optional<DisplaySize>& display_size);

}  // namespace nimbrolan::input
