#include "agent/power/display_awake.h"

#include <cstdio>

#include "common/log.h"

namespace nimbrolan::power {

std::string hex_code(std::uint32_t code) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", code);
    return buffer;
}

DisplayAwake hold_display_awake(PowerPlatform& platform) {
    DisplayAwake taken;
    const auto keep = [&](AssertionOutcome outcome, std::string_view failure) {
        if (auto* assertion = std::get_if<std::unique_ptr<PowerAssertion>>(&outcome)) {
            taken.push_back(std::move(*assertion));
        } else {
            LOG_WARN(LOG_TARGET,
                     std::string(failure) + " (IOReturn " + hex_code(std::get<std::uint32_t>(outcome)) + ")");
        }
    };
    keep(platform.declare_user_activity(ASSERTION_NAME), "could not wake the display");
    keep(platform.prevent_idle_display_sleep(ASSERTION_NAME), "could not keep the display awake");
    return taken;
}

void release_display_awake(DisplayAwake& assertions) {
    for (auto& assertion : assertions) assertion.reset();
    assertions.clear();
}

}  // namespace nimbrolan::power
