#include "agent/input/injector.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

namespace nimbrolan::input {
namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::int32_t scale_axis(double fraction, double extent) {
    // NaN never comes off the wire (JSON has none), but it must not reach the cast either.
    if (std::isnan(fraction)) fraction = 0;
    const double clamped = fraction < 0 ? 0 : (fraction > 1 ? 1 : fraction);
    const double scaled = std::round(clamped * extent);
    if (std::isnan(scaled)) return 0;
    if (scaled <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (scaled >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(scaled);
}

}  // namespace

std::pair<std::int32_t, std::int32_t> scale_pointer(double x, double y, const DisplaySize& size) {
    return {scale_axis(x, size.width), scale_axis(y, size.height)};
}

Status dispatch_control(Injector& injector, const protocol::Control& message,
                        const std::optional<DisplaySize>& display_size) {
    return std::visit(Overloaded{
                          [&](const protocol::MouseMove& move) -> Status {
                              if (!display_size) return {};
                              const DisplaySize size =
                                  injector.current_display_size().value_or(*display_size);
                              const auto [x, y] = scale_pointer(move.x, move.y, size);
                              return injector.move_to(x, y);
                          },
                          [&](const protocol::MouseButton& button) {
                              return injector.button(button.button, button.pressed);
                          },
                          [&](const protocol::MouseWheel& wheel) -> Status {
                              if (wheel.dx != 0)
                                  NIMBROLAN_TRY_STATUS(injector.scroll(wheel.dx, ScrollAxis::Horizontal));
                              if (wheel.dy != 0)
                                  NIMBROLAN_TRY_STATUS(injector.scroll(wheel.dy, ScrollAxis::Vertical));
                              return {};
                          },
                          [&](const protocol::Key& key) -> Status {
                              const auto mapped = map_key_code(key.code);
                              if (!mapped) return {};
                              return injector.key(*mapped, key.pressed);
                          },
                          [](const protocol::SelectDisplay&) -> Status { return {}; },
                          [](const protocol::BlockLocalInput&) -> Status { return {}; },
                      },
                      message);
}

}  // namespace nimbrolan::input
