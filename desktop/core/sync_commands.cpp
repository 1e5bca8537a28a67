/*
 * Builds the development autostart answer from the NIMBROLAN_* environment variables and turns
 * viewer statistics into log fields, rounding numbers to fixed decimals and writing a dash for a
 * missing latency. Nothing is cached: each call reads the environment or the stats anew.
 */
#include "desktop/core/sync_commands.h"

#include <cstdlib>

#include "agent/protocol/json_writer.h"
#include "common/text.h"

namespace nimbrolan::desktop {
namespace {

// A variable's text; none when it is unset or not valid UTF-8.
std::optional<std::string_view> variable(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and one that is not valid UTF-8 are treated alike, so a bad value falls
    // back just as a missing one does.
    if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
    return std::string_view(value);
}

std::string fixed_or_dash(const std::optional<double>& value) {
    return value ? text::fixed(*value, 0) : std::string("-");
}

}  // namespace

std::string dev_autostart() {
    const auto mode = variable("NIMBROLAN_AUTOSTART");
    // Without a mode nothing else is read, and the answer is the JSON literal null rather than an
    // object.
    if (!mode) return "null";
    const auto server = variable("NIMBROLAN_SERVER").value_or(AUTOSTART_DEFAULT_SERVER);
    // A missing device or password becomes an empty string, while a missing server takes
    // AUTOSTART_DEFAULT_SERVER.
    const auto device = variable("NIMBROLAN_DEVICE").value_or("");
    const auto password = variable("NIMBROLAN_PASSWORD").value_or("");
    std::string out = "{\"mode\":";
    protocol::json::append_string(out, *mode);
    out += ",\"server\":";
    protocol::json::append_string(out, server);
    out += ",\"device\":";
    protocol::json::append_string(out, device);
    out += ",\"password\":";
    protocol::json::append_string(out, password);
    out += '}';
    return out;
}

std::vector<log::Field> viewer_stats_fields(const ViewerStats& stats) {
    std::vector<log::Field> fields;
    fields.reserve(9);
    fields.push_back(log::display("source", stats.source));
    fields.push_back(log::text("latency_ms", fixed_or_dash(stats.latency_ms)));
    fields.push_back(log::text("latency_p95_ms", fixed_or_dash(stats.latency_p95_ms)));
    fields.push_back(log::display("probe", stats.probe));
    fields.push_back(log::display("resolution", std::to_string(stats.width) + "x" + std::to_string(stats.height)));
    fields.push_back(log::text("fps", text::fixed(stats.fps, 0)));
    // kbps is shown as megabits with two decimals, so 2500 kbps becomes "2.50".
    fields.push_back(log::text("mbps", text::fixed(stats.kbps / 1000.0, 2)));
    fields.push_back(log::text("decode_ms", text::fixed(stats.decode_ms, 1)));
    fields.push_back(log::text("jitter_ms", text::fixed(stats.jitter_ms, 0)));
    return fields;
}

void log_viewer_stats(const ViewerStats& stats) {
    // The filter is checked first, so the nine strings are never built for an event that would be
    // dropped.
    if (!log::enabled(LOG_TARGET, log::Level::Info)) return;
    const auto fields = viewer_stats_fields(stats);
    log::write(log::Level::Info, LOG_TARGET, "viewer stats", fields);
}

}  // namespace nimbrolan::desktop
