/*
 * Keeps one process-wide logger and decides, line by line, whether and how each event is written.
 * A filter spec is parsed into directives. Each directive is a target prefix, a level, or both.
 * `enabled` and `write` pick the directive that decides for a target and compare levels against
 * it. The logger lives behind an atomic pointer that `install` sets exactly once. Until then
 * `enabled` is false and `write` drops everything, so install must come first. `write` builds the
 * line without the lock, then writes and flushes it under the logger's mutex.
 */
#include "common/log.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "common/text.h"

namespace nimbrolan::log {
namespace {

// Two layers: the outer nullopt means "not a level name"; an engaged outer with an empty inner
// means "off". So "OFF" gives optional(nullopt) and "verbose" gives nullopt.
std::optional<std::optional<Level>> parse_level(std::string_view s) {
    const std::string lower = text::to_ascii_lower(s);
    if (lower == "trace") return std::optional<Level>(Level::Trace);
    if (lower == "debug") return std::optional<Level>(Level::Debug);
    if (lower == "info") return std::optional<Level>(Level::Info);
    if (lower == "warn") return std::optional<Level>(Level::Warn);
    if (lower == "error") return std::optional<Level>(Level::Error);
    if (lower == "off") return std::optional<Level>();
    return std::nullopt;
}

// The empty string is rejected; "nimbrolan_agent::host" passes, "a b" does not.
bool valid_target(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return text::is_ascii_alnum(c) || c == '_' || c == ':' || c == '-' || c == '.'; });
}

// Only spaces and tabs are stripped, so a newline inside an entry makes it fail to parse.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Both tables are indexed by Level's value 0 to 4; the names are padded to five characters so that
// targets line up.
constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view kLevelColours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

struct Logger {
    Filter filter;
    bool colour = true;
    std::FILE* out = stdout;
    std::mutex mutex;
};

// Stays null until install; readers load with acquire so a thread that sees the pointer also sees
// the filled fields.
std::atomic<Logger*> g_logger{nullptr};

}  // namespace

// One bad entry fails the whole spec. For example, "warn, nimbrolan_agent=debug" gives a bare Warn
// and a targeted Debug.
std::optional<Filter> Filter::parse(std::string_view spec) {
    Filter filter;
    while (true) {
        const auto comma = spec.find(',');
        const std::string_view entry = trim_ascii(spec.substr(0, comma));
        if (!entry.empty()) {
            Directive directive;
            const auto eq = entry.find('=');
            if (eq == std::string_view::npos) {
                // Level names are tried before targets, so a bare "debug" is always a level, never
                // a target; a bare target lets everything from Trace up through.
                if (auto level = parse_level(entry)) {
                    directive.level = *level;
                } else if (valid_target(entry)) {
                    directive.target = std::string(entry);
                    directive.level = Level::Trace;
                } else {
                    return std::nullopt;
                }
            } else {
                // Both sides are trimmed: "a = off" gives target "a" with no level, which turns
                // that target off.
                const auto target = trim_ascii(entry.substr(0, eq));
                const auto level = parse_level(trim_ascii(entry.substr(eq + 1)));
                if (!valid_target(target) || !level) return std::nullopt;
                directive.target = std::string(target);
                directive.level = *level;
            }
            filter.directives_.push_back(std::move(directive));
        }
        if (comma == std::string_view::npos) break;
        spec.remove_prefix(comma + 1);
    }
    return filter;
}

Filter Filter::from_variable(const char* value) {
    if (value != nullptr && text::is_valid_utf8(value)) {
        if (auto parsed = parse(value)) return std::move(*parsed);
    }
    // Relies on the default spec "info" parsing, which it does.
    return *parse(kDefaultLogFilter);
}

// Targets match by plain string prefix. The longest match wins, and an equal length goes to the
// later directive. Bare levels decide only when no target matches, and the last one counts. With
// "info,nim=debug", Debug on "nim::host" passes (nim, Debug>=Debug), while Debug on "other" falls
// to info and fails.
bool Filter::enabled(std::string_view target, Level level) const {
    const Directive* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& d : directives_) {
        if (d.target) {
            if (!target.starts_with(*d.target)) continue;
            if (best == nullptr || !best->target || d.target->size() >= best_len) {
                best = &d;
                best_len = d.target->size();
            }
        } else if (best == nullptr) {
            best = &d;
        } else if (!best->target) {
            best = &d;  // a later bare level replaces an earlier one
        }
    }
    // No directive at all, or a deciding directive that is off, lets nothing through.
    return best != nullptr && best->level && level >= *best->level;
}

std::optional<Level> Filter::max_level() const {
    std::optional<Level> most;
    for (const auto& d : directives_) {
        // Smaller enum values are more verbose, so the minimum is kept; off directives are
        // skipped.
        if (d.level && (!most || *d.level < *most)) most = d.level;
    }
    return most;
}

// Since ':' is not allowed here, a name "rtp:session" under "gstreamer::" becomes
// "gstreamer::rtp_session".
std::string library_target(std::string_view prefix, std::string_view name) {
    std::string out(prefix);
    if (name.empty()) name = "default";
    for (const char c : name) {
        const bool ok = text::is_ascii_alnum(c) || c == '_' || c == '-' || c == '.';
        out += ok ? c : '_';
    }
    return out;
}

// Two sources are widened together: every directive for a target under the prefix, and the one
// directive `enabled` would choose for the prefix itself.
std::optional<Level> Filter::max_level_under(std::string_view prefix) const {
    const Directive* cover = nullptr;  // the directive the prefix itself gets, as in enabled()
    std::optional<Level> most;
    const auto widen = [&](const std::optional<Level>& level) {
        if (level && (!most || *level < *most)) most = level;
    };
    for (const auto& d : directives_) {
        if (!d.target) {
            if (cover == nullptr || !cover->target) cover = &d;
        } else if (d.target->starts_with(prefix)) {
            widen(d.level);
        } else if (prefix.starts_with(*d.target)) {
            // Same choice as in `enabled`: the longest target that is a prefix of `prefix` wins
            // over bare levels and shorter targets.
            if (cover == nullptr || !cover->target || d.target->size() >= cover->target->size()) cover = &d;
        }
    }
    if (cover != nullptr) widen(cover->level);
    return most;
}

bool colour_from_no_color(const char* value) {
    // Colour stays on when NO_COLOR is unset, empty or invalid UTF-8.
    return value == nullptr || value[0] == '\0' || !text::is_valid_utf8(value);
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool colour) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    // Rounds toward minus infinity so that frac stays in 0 to 999999. For micros = -1: secs = (-1
    // - 999999) / 1000000 = -1, and frac = -1 + 1000000 = 999999.
    const std::time_t secs = static_cast<std::time_t>(micros >= 0 ? micros / 1'000'000 : (micros - 999'999) / 1'000'000);
    const long frac = static_cast<long>(micros - static_cast<long long>(secs) * 1'000'000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);

    // Assumes a valid Level, since the tables have exactly five entries.
    const auto index = static_cast<std::size_t>(level);
    std::string line;
    line.reserve(64 + target.size() + message.size());
    if (colour) line += kDim;
    line += stamp;
    if (colour) line += kReset;
    line += ' ';
    if (colour) line += kLevelColours[index];
    line += kLevelNames[index];
    if (colour) line += kReset;
    line += ' ';
    if (colour) line += kDim;
    line += target;
    line += ':';
    if (colour) line += kReset;
    line += ' ';
    // Library messages come through here too: none may break the line and start a forged one.
    line += text::escape_controls(message);
    for (const auto& f : fields) {
        line += ' ';
        if (colour) line += kItalic;
        line += f.name;
        if (colour) line += kReset;
        line += '=';
        line += f.quoted ? text::debug_quote(f.value) : text::escape_controls(f.value);
    }
    line += '\n';
    return line;
}

void install(Filter filter, bool colour, std::FILE* out) {
    auto logger = std::make_unique<Logger>();
    logger->filter = std::move(filter);
    logger->colour = colour;
    logger->out = out;
    Logger* expected = nullptr;
    // Only the first install, even among concurrent ones, swaps null for the new logger; any later
    // one aborts.
    if (!g_logger.compare_exchange_strong(expected, logger.get())) {
        std::fputs("Unable to install global subscriber: a global default trace dispatcher has already been set\n",
                   stderr);
        std::abort();
    }
    // Never freed, so pointers loaded by other threads stay valid until exit.
    logger.release();  // lives for the rest of the process
}

void install_from_environment() {
    const bool colour = colour_from_no_color(std::getenv("NO_COLOR"));
    auto filter = Filter::from_variable(std::getenv(std::string(kFilterVariable).c_str()));
    install(std::move(filter), colour, stdout);
}

bool enabled(std::string_view target, Level level) {
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    return logger != nullptr && logger->filter.enabled(target, level);
}

std::optional<Level> max_level_under(std::string_view prefix) {
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    return logger != nullptr ? logger->filter.max_level_under(prefix) : std::nullopt;
}

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    Logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger == nullptr || !logger->filter.enabled(target, level)) return;
    // Formatting happens outside the lock, so the mutex covers only the write and flush that keep
    // concurrent lines whole.
    const std::string line =
        format_line(std::chrono::system_clock::now(), level, target, message, fields, logger->colour);
    std::lock_guard lock(logger->mutex);
    std::fwrite(line.data(), 1, line.size(), logger->out);
    std::fflush(logger->out);
}

}  // namespace nimbrolan::log
