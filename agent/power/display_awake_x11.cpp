#include "agent/power/display_awake_x11.h"

#include <utility>

// After the program's own headers: Xlib's macros would hide the program's names.
#include "agent/x11/connection.h"

#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

namespace nimbrolan::power {
namespace {

// Declared activity has nothing to let go of: the reset is done once taken.
class UserActivity final : public PowerAssertion {};

class ScreenSaverSuspension final : public PowerAssertion {
  public:
    explicit ScreenSaverSuspension(std::unique_ptr<x11::Connection> connection)
        : connection_(std::move(connection)) {}
    ~ScreenSaverSuspension() override {
        if (connection_->lost()) return;
        XScreenSaverSuspend(connection_->get(), False);
        XSync(connection_->get(), False);
    }

  private:
    std::unique_ptr<x11::Connection> connection_;
};

class X11PowerPlatform final : public PowerPlatform {
  public:
    explicit X11PowerPlatform(std::string display_name) : display_name_(std::move(display_name)) {}

    AssertionOutcome declare_user_activity(std::string_view) override {
        auto connection = x11::Connection::open(display_name_);
        if (!connection) return POWER_NO_DISPLAY;
        Display* display = (*connection)->get();
        x11::ErrorTrap trap(display);
        XResetScreenSaver(display);
        int event_base = 0, error_base = 0;
        if (DPMSQueryExtension(display, &event_base, &error_base) && DPMSCapable(display)) {
            DPMSForceLevel(display, DPMSModeOn);
        }
        if (trap.sync_and_check() || (*connection)->lost()) return POWER_REQUEST_FAILED;
        return std::make_unique<UserActivity>();
    }

    AssertionOutcome prevent_idle_display_sleep(std::string_view) override {
        auto connection = x11::Connection::open(display_name_);
        if (!connection) return POWER_NO_DISPLAY;
        Display* display = (*connection)->get();
        int event_base = 0, error_base = 0;
        if (!XScreenSaverQueryExtension(display, &event_base, &error_base)) return POWER_NO_EXTENSION;
        x11::ErrorTrap trap(display);
        // Suspends the screen saver and the DPMS timers for as long as this connection asks for it.
        XScreenSaverSuspend(display, True);
        if (trap.sync_and_check() || (*connection)->lost()) return POWER_REQUEST_FAILED;
        return std::make_unique<ScreenSaverSuspension>(std::move(*connection));
    }

  private:
    std::string display_name_;
};

}  // namespace

std::unique_ptr<PowerPlatform> x11_power_platform(std::string display_name) {
    return std::make_unique<X11PowerPlatform>(std::move(display_name));
}

DisplayAwake hold_display_awake() {
    X11PowerPlatform platform({});
    return hold_display_awake(platform);
}

}  // namespace nimbrolan::power
