#include "agent/rtc/log_bridge.h"

#include <gst/gst.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "common/log.h"
#include "common/named_thread.h"
#include "common/text.h"

namespace nimbrolan::rtc {
namespace {

constexpr std::string_view kRedacted = "<redacted>";
// Field names whose values are secret: "srtp-key", "received key", "ice-pwd", "password", ...
constexpr std::array<std::string_view, 6> kSecretWords = {"key",    "secret", "password",
                                                          "passwd", "pwd",    "credential"};

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (text::ascii_lower(text[at + i]) != word[i]) return false;
    }
    return true;
}

bool is_name_char(char c) {
    return text::is_ascii_alnum(c) || c == '_' || c == '-';
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    return at;
}

// The end of the value that starts at `at`: a quoted string, or everything up to a separator.
std::size_t value_end(std::string_view text, std::size_t at) {
    if (at < text.size() && text[at] == '"') {
        for (std::size_t i = at + 1; i < text.size(); ++i) {
            if (text[i] == '\\') {
                ++i;
            } else if (text[i] == '"') {
                return i + 1;
            }
        }
        return text.size();
    }
    while (at < text.size()) {
        const char c = text[at];
        if (text::is_ascii_space(c) || c == ',' || c == ';' || c == '}' || c == ']' ||
            c == '"')
            break;
        ++at;
    }
    return at;
}

// Where the value of a secret field starting at `at` begins and ends ("srtp-key=(buffer)", "key: "),
// or nothing when no secret field starts there.
std::optional<std::pair<std::size_t, std::size_t>> secret_value(std::string_view text, std::size_t at) {
    for (const std::string_view word : kSecretWords) {
        if (!starts_with_nocase(text, at, word)) continue;
        std::size_t i = at + word.size();
        while (i < text.size() && is_name_char(text[i])) ++i;  // "key-salt", "keys"
        i = skip_blanks(text, i);
        if (i >= text.size() || (text[i] != ':' && text[i] != '=')) return std::nullopt;
        i = skip_blanks(text, i + 1);
        // A serialized field names its type first: "=(buffer)", "=(string)".
        if (i < text.size() && text[i] == '(') {
            const std::size_t close = text.find(')', i);
            if (close != std::string_view::npos && close - i <= 32) i = close + 1;
        }
        const std::size_t end = value_end(text, i);
        if (end == i) return std::nullopt;
        return std::pair(i, end);
    }
    return std::nullopt;
}

// The categories of the elements that hold DTLS and SRTP keys ("dtlsenc", "dtlssrtpdec",
// "webrtcdtlstransport", "srtpenc", ...): they print the keys themselves at INFO.
bool handles_keys(std::string_view category) {
    return category.find("dtls") != std::string_view::npos || category.starts_with("srtp");
}

// The bridges' folder and the thread that writes its counts.
struct Folding {
    std::mutex mutex;
    std::condition_variable wake;
    BurstFolder folder;
    bool started = false;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (const auto next = folder.next_due())
                wake.wait_until(lock, *next);
            else
                wake.wait(lock);
            auto summaries = folder.due(BurstFolder::Clock::now());
            lock.unlock();
            for (const auto& s : summaries) {
                const log::Field fields[] = {log::display("repeated", s.repeated)};
                log::write(s.level, s.target, s.message, fields);
            }
            lock.lock();
        }
    }
};

Folding& folding() {
    static auto* f = new Folding;  // lives as long as its thread, to the end of the process
    return *f;
}

GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
    std::string_view domain;
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        const std::string_view key(fields[i].key);
        if (fields[i].length < 0 && fields[i].value != nullptr) {
            if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
            if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
        } else if (fields[i].value != nullptr) {
            const std::string_view value(static_cast<const char*>(fields[i].value),
                                         static_cast<std::size_t>(fields[i].length));
            if (key == "GLIB_DOMAIN") domain = value;
            if (key == "MESSAGE") message = value;
        }
    }
    log::Level level = log::Level::Debug;
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        level = log::Level::Error;
    else if (flags & G_LOG_LEVEL_WARNING)
        level = log::Level::Warn;
    else if (flags & G_LOG_LEVEL_MESSAGE)
        level = log::Level::Info;  // GLib's INFO, like its DEBUG, is for those who ask for it
    const std::string target = log::library_target("glib::", domain);
    if (log::enabled(target, level)) write_library_record(level, target, redact_key_material(message));
    return G_LOG_WRITER_HANDLED;
}

// Warnings GStreamer gives in every session that say nothing about the stream: a transport's send bin
// inside webrtcbin hands out a latency of its own that its sinks do not take; the stream runs on the
// pipeline's latency.
bool is_known_harmless(std::string_view category, std::string_view message) {
    return category == "webrtctransportsendbin" && message.starts_with("did not really configure latency");
}

void gst_writer(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint, GObject*,
                GstDebugMessage* message, gpointer) {
    log::Level ours;
    switch (level) {
        case GST_LEVEL_ERROR:
            ours = log::Level::Error;
            break;
        case GST_LEVEL_WARNING:
            ours = log::Level::Warn;
            break;
        case GST_LEVEL_FIXME:
        case GST_LEVEL_INFO:
            ours = log::Level::Debug;
            break;
        default:
            return;  // DEBUG and below print credentials and SDP: never passed on
    }
    const std::string_view name = category != nullptr ? gst_debug_category_get_name(category) : "";
    if (ours < log::Level::Warn && handles_keys(name)) return;
    const gchar* text = gst_debug_message_get(message);
    const std::string_view said = text != nullptr ? text : "";
    if (ours == log::Level::Warn && is_known_harmless(name, said)) ours = log::Level::Debug;
    const std::string target = log::library_target("gstreamer::", name);
    if (!log::enabled(target, ours)) return;
    write_library_record(ours, target, redact_key_material(said));
}

}  // namespace

std::string redact_key_material(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // The body of a PEM block that holds a key ("-----BEGIN PRIVATE KEY-----").
        if (text.compare(i, 11, "-----BEGIN ") == 0) {
            const std::size_t label_end = text.find("-----", i + 11);
            if (label_end != std::string_view::npos &&
                text.substr(i + 11, label_end - i - 11).find("KEY") != std::string_view::npos) {
                const std::size_t body = label_end + 5;
                out.append(text.substr(i, body - i));
                out += kRedacted;
                i = text.find("-----END ", body);
                if (i == std::string_view::npos) return out;
                continue;
            }
        }
        // A buffer in serialized caps or structures: its bytes, whatever the field is called.
        if (starts_with_nocase(text, i, "(buffer)")) {
            out.append(text.substr(i, 8));
            i += 8;
            const std::size_t start = i;
            while (i < text.size() && text::is_ascii_hex_digit(text[i])) ++i;
            if (i > start) out += kRedacted;
            continue;
        }
        if (const auto value = secret_value(text, i)) {
            out.append(text.substr(i, value->first - i));
            out += kRedacted;
            i = value->second;
            continue;
        }
        out += text[i++];
    }
    return out;
}

bool BurstFolder::admit(log::Level level, std::string_view target, std::string_view message,
                        Clock::time_point now) {
    const auto key = std::make_tuple(level, std::string(target), std::string(message));
    const auto it = windows_.find(key);
    if (it != windows_.end()) {
        ++it->second.repeated;
        return false;
    }
    if (windows_.size() < kMaxRecords) windows_.emplace(key, Window{now + kWindow, 0});
    return true;
}

std::vector<BurstFolder::Summary> BurstFolder::due(Clock::time_point now) {
    std::vector<Summary> out;
    for (auto it = windows_.begin(); it != windows_.end();) {
        Window& w = it->second;
        if (w.ends > now) {
            ++it;
            continue;
        }
        if (w.repeated == 0) {
            it = windows_.erase(it);
            continue;
        }
        const auto& [level, target, message] = it->first;
        out.push_back({level, target, message, w.repeated});
        w = Window{now + kWindow, 0};
        ++it;
    }
    return out;
}

std::optional<BurstFolder::Clock::time_point> BurstFolder::next_due() const {
    std::optional<Clock::time_point> next;
    for (const auto& [key, w] : windows_) {
        if (!next || w.ends < *next) next = w.ends;
    }
    return next;
}

void write_library_record(log::Level level, const std::string& target, std::string_view message) {
    Folding& f = folding();
    {
        std::lock_guard lock(f.mutex);
        if (!f.folder.admit(level, target, message, BurstFolder::Clock::now())) return;
        if (!f.started) {
            f.started = true;
            spawn_named_thread({"nimbrolan-log-folding", "nimbrolan-logf"}, [&f] { f.run(); });
        }
        f.wake.notify_one();  // a new window may end before the one the thread waits for
    }
    log::write(level, target, message);
}

void install_log_bridges() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_log_set_writer_func(glib_writer, nullptr, nullptr);
        // Removed before gst_init, GStreamer's own writer is never installed, whatever GST_DEBUG and
        // GST_DEBUG_FILE say; removed after it (someone initialised GStreamer first), it goes now.
        gst_debug_remove_log_function(gst_debug_log_default);
        gst_init(nullptr, nullptr);
        gst_debug_remove_log_function(gst_debug_log_default);
        gst_debug_add_log_function(gst_writer, nullptr, nullptr);
        // GStreamer makes only the records some "gstreamer::" target lets through; the writer filters
        // each by its own target.
        GstDebugLevel threshold = GST_LEVEL_NONE;
        if (const auto most = log::max_level_under("gstreamer::")) {
            if (*most <= log::Level::Debug)
                threshold = GST_LEVEL_INFO;  // GStreamer's INFO comes as DEBUG
            else if (*most <= log::Level::Warn)
                threshold = GST_LEVEL_WARNING;
            else
                threshold = GST_LEVEL_ERROR;
        }
        gst_debug_set_active(threshold != GST_LEVEL_NONE);
        gst_debug_set_default_threshold(threshold);
    });
}

}  // namespace nimbrolan::rtc
