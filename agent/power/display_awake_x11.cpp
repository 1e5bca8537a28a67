#include "agent/power/display_awake_x11.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "common/named_thread.h"

// After the program's own headers: Xlib's macros would hide the program's names.
#include "agent/x11/connection.h"

#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

namespace nimbrolan::power {
namespace {

constexpr ThreadName POWER_THREAD_NAME{"nimbrolan-power", "nimbrolan-power"};

// Opening a display and waiting for a reply last as long as the server takes to answer, which may be
// for ever: `work` runs on a thread of its own and the caller waits at most POWER_ANSWER_WAIT. An
// assertion taken after the caller gave up is released again on that thread.
AssertionOutcome take_on_power_thread(std::function<AssertionOutcome()> work) {
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<AssertionOutcome> answer;
        bool abandoned = false;
    };
    auto pending = std::make_shared<Pending>();
    auto started = try_spawn_named_thread(POWER_THREAD_NAME, [pending, work = std::move(work)] {
        AssertionOutcome answer = work();
        std::lock_guard lock(pending->mutex);
        if (pending->abandoned) return;  // `answer` is released here, after the lock
        pending->answer.emplace(std::move(answer));
        pending->done.notify_all();
    });
    if (!started) return POWER_REQUEST_FAILED;
    std::unique_lock lock(pending->mutex);
    if (!pending->done.wait_for(lock, POWER_ANSWER_WAIT, [&] { return pending->answer.has_value(); })) {
        pending->abandoned = true;
        return POWER_NO_ANSWER;
    }
    return std::move(*pending->answer);
}

// Declared activity has nothing to let go of: the reset is done once taken.
class UserActivity final : public PowerAssertion {};

class ScreenSaverSuspension final : public PowerAssertion {
  public:
    explicit ScreenSaverSuspension(std::unique_ptr<x11::Connection> connection)
        : connection_(std::move(connection)) {}
    // Lifting the suspension waits for the server, so it is left to a thread of its own: the release
    // runs where streaming ends, on a runtime worker. Closing the connection lifts it as well.
    ~ScreenSaverSuspension() override {
        std::shared_ptr<x11::Connection> connection = std::move(connection_);
        std::function<void()> lift = [connection] {
            if (connection->lost()) return;
            XScreenSaverSuspend(connection->get(), False);
            XSync(connection->get(), False);
        };
        if (!try_spawn_named_thread(POWER_THREAD_NAME, lift)) lift();
    }

  private:
    std::unique_ptr<x11::Connection> connection_;
};

class X11PowerPlatform final : public PowerPlatform {
  public:
    explicit X11PowerPlatform(std::string display_name) : display_name_(std::move(display_name)) {}

    AssertionOutcome declare_user_activity(std::string_view) override {
        return take_on_power_thread([name = display_name_] { return declare_user_activity_now(name); });
    }

    AssertionOutcome prevent_idle_display_sleep(std::string_view) override {
        return take_on_power_thread([name = display_name_] { return prevent_idle_display_sleep_now(name); });
    }

  private:
    static AssertionOutcome declare_user_activity_now(const std::string& display_name) {
        auto connection = x11::Connection::open(display_name);
        if (!connection) return POWER_NO_DISPLAY;
        Display* display = (*connection)->get();
        x11::ErrorTrap trap(display);
        XResetScreenSaver(display);
        int event_base = 0, error_base = 0;
        bool has_dpms = false;
        {
            const x11::ExtensionSetUp extensions;
            has_dpms = DPMSQueryExtension(display, &event_base, &error_base) != False;
        }
        if (has_dpms && DPMSCapable(display)) DPMSForceLevel(display, DPMSModeOn);
        if (trap.sync_and_check() || (*connection)->lost()) return POWER_REQUEST_FAILED;
        return std::make_unique<UserActivity>();
    }

    static AssertionOutcome prevent_idle_display_sleep_now(const std::string& display_name) {
        auto connection = x11::Connection::open(display_name);
        if (!connection) return POWER_NO_DISPLAY;
        Display* display = (*connection)->get();
        int event_base = 0, error_base = 0;
        bool has_screen_saver = false;
        {
            const x11::ExtensionSetUp extensions;
            has_screen_saver = XScreenSaverQueryExtension(display, &event_base, &error_base) != False;
        }
        if (!has_screen_saver) return POWER_NO_EXTENSION;
        x11::ErrorTrap trap(display);
        // Suspends the screen saver and the DPMS timers for as long as this connection asks for it.
        XScreenSaverSuspend(display, True);
        if (trap.sync_and_check() || (*connection)->lost()) return POWER_REQUEST_FAILED;
        return std::make_unique<ScreenSaverSuspension>(std::move(*connection));
    }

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
