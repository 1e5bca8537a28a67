// The program's log: one text line per event on standard output.
//
//   2026-12-14T15:20:00.123456Z  INFO nimbrolan_agent::host: viewer joined device_id="123456789" n=3
//
// Filter directives come from NIMBROLAN_LOG: comma-separated entries, each a level, a target, or
// target=level. Levels: trace, debug, info, warn, error, off (any case). A target is a module path
// prefix; the longest matching target wins over shorter ones and over a bare level.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/text.h"

namespace nimbrolan::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

inline constexpr std::string_view kFilterVariable = "NIMBROLAN_LOG";
inline constexpr std::string_view kDefaultLogFilter = "info";

// One event field: a text value is shown in double quotes with escapes, a display value bare, with only
// its control characters escaped, so no field can break the line and start a forged one.
struct Field {
    std::string name;
    std::string value;
    bool quoted;
};
inline Field text(std::string name, std::string_view value) { return {std::move(name), std::string(value), true}; }
template <class T>
Field display(std::string name, const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return {std::move(name), std::string(std::string_view(value)), false};
    } else if constexpr (std::is_floating_point_v<T>) {
        return {std::move(name), text::shortest(static_cast<double>(value)), false};  // a point under every locale
    } else {
        return {std::move(name), std::to_string(value), false};
    }
}

class Filter {
public:
    struct Directive {
        std::optional<std::string> target;  // none: applies to every target
        std::optional<Level> level;         // none: off
    };

    // Parses directives strictly; nullopt when any entry does not parse. Empty entries are skipped,
    // so "" and "," give a filter without directives, which lets nothing through.
    static std::optional<Filter> parse(std::string_view spec);
    // The filter for a variable's raw value: unset, invalid UTF-8 or unparsable give "info".
    static Filter from_variable(const char* value);

    bool enabled(std::string_view target, Level level) const;
    // The most verbose level any directive lets through; nullopt when nothing passes.
    std::optional<Level> max_level() const;
    // The most verbose level that passes for some target starting with `prefix` ("gstreamer::"):
    // directives for targets under it, and whichever directive decides for the prefix itself.
    std::optional<Level> max_level_under(std::string_view prefix) const;
    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
};

// The target of a library's records: `prefix` and the library's own name ("default" when it has none),
// every character a target cannot hold replaced by '_' ("gstreamer::" + "rtpsession").
std::string library_target(std::string_view prefix, std::string_view name);

// NO_COLOR set to a non-empty valid UTF-8 value turns colour off.
bool colour_from_no_color(const char* value);

// Formats one complete line, ending in '\n'.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool colour);

// Installs the process-wide log writing to `out`. A second install aborts the process with
// "Unable to install global subscriber: ...".
void install(Filter filter, bool colour, std::FILE* out = stdout);
// Reads NO_COLOR and NIMBROLAN_LOG and installs the log on standard output.
void install_from_environment();

bool enabled(std::string_view target, Level level);
// The installed filter's most verbose level under a target prefix; nothing before the log is installed.
std::optional<Level> max_level_under(std::string_view prefix);
void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});

template <class... F>
void emit(Level level, std::string_view target, std::string_view message, F&&... fields) {
    const Field array[] = {Field(std::forward<F>(fields))..., Field{}};
    write(level, target, message, std::span<const Field>(array, sizeof...(F)));
}

}  // namespace nimbrolan::log

// Logs only when the filter lets the event through; field expressions are not evaluated otherwise.
#define NIMBROLAN_LOG(level, target, ...)                                        \
    do {                                                                         \
        if (::nimbrolan::log::enabled((target), (level)))                        \
            ::nimbrolan::log::emit((level), (target), __VA_ARGS__);              \
    } while (0)
#define LOG_TRACE(target, ...) NIMBROLAN_LOG(::nimbrolan::log::Level::Trace, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) NIMBROLAN_LOG(::nimbrolan::log::Level::Debug, target, __VA_ARGS__)
#define LOG_INFO(target, ...) NIMBROLAN_LOG(::nimbrolan::log::Level::Info, target, __VA_ARGS__)
#define LOG_WARN(target, ...) NIMBROLAN_LOG(::nimbrolan::log::Level::Warn, target, __VA_ARGS__)
#define LOG_ERROR(target, ...) NIMBROLAN_LOG(::nimbrolan::log::Level::Error, target, __VA_ARGS__)
