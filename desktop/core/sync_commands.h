// The two synchronous commands that keep no state: the development defaults and the statistics log.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "desktop/core/arguments.h"

namespace nimbrolan::desktop {

inline constexpr std::string_view LOG_TARGET = "nimbrolan_desktop_lib";
inline constexpr std::string_view AUTOSTART_DEFAULT_SERVER = "ws://127.0.0.1:8080";
static_assert(AUTOSTART_DEFAULT_SERVER.size() == 19);

// dev_autostart's answer as compact JSON: null when NIMBROLAN_AUTOSTART is unset or not UTF-8, else
// {"mode":..,"server":..,"device":..,"password":..} from the environment, read afresh on every call.
std::string dev_autostart();

// The fields of the "viewer stats" event, in order.
std::vector<log::Field> viewer_stats_fields(const ViewerStats& stats);

// Writes the "viewer stats" event when INFO of LOG_TARGET passes the filter; formats nothing otherwise.
void log_viewer_stats(const ViewerStats& stats);

}  // namespace nimbrolan::desktop
