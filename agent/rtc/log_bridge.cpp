#include "agent/rtc/log_bridge.h"

#include <gst/gst.h>

#include <array>
#include <cctype>
#include <mutex>
#include <optional>
#include <string>

#include "common/log.h"

namespace nimbrolan::rtc {
namespace {

constexpr std::string_view kRedacted = "<redacted>";
// Field names whose values are secret: "srtp-key", "received key", "ice-pwd", "password", ...
constexpr std::array<std::string_view, 6> kSecretWords = {"key",    "secret", "password",
                                                          "passwd", "pwd",    "credential"};

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    }
    return true;
}

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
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
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ';' || c == '}' || c == ']' ||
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

// Keeps a target within the characters the log filter accepts.
std::string target_for(std::string_view prefix, std::string_view name) {
    std::string out(prefix);
    if (name.empty()) name = "default";
    for (const char c : name) {
        const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
        out += ok ? c : '_';
    }
    return out;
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
    else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
        level = log::Level::Info;
    const std::string target = target_for("glib::", domain);
    if (log::enabled(target, level)) log::write(level, target, redact_key_material(message));
    return G_LOG_WRITER_HANDLED;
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
    const std::string target = target_for("gstreamer::", name);
    if (!log::enabled(target, ours)) return;
    const gchar* text = gst_debug_message_get(message);
    log::write(ours, target, redact_key_material(text != nullptr ? text : ""));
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
            while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) ++i;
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
        GstDebugLevel threshold = GST_LEVEL_NONE;
        if (log::enabled("gstreamer", log::Level::Error)) threshold = GST_LEVEL_ERROR;
        if (log::enabled("gstreamer", log::Level::Warn)) threshold = GST_LEVEL_WARNING;
        if (log::enabled("gstreamer", log::Level::Debug)) threshold = GST_LEVEL_INFO;
        gst_debug_set_active(threshold != GST_LEVEL_NONE);
        gst_debug_set_default_threshold(threshold);
    });
}

}  // namespace nimbrolan::rtc
