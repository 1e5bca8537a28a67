#include "agent/rtc/log_bridge.h"

#include <gst/gst.h>

#include <cctype>
#include <mutex>
#include <string>

#include "common/log.h"

namespace nimbrolan::rtc {
namespace {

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
    if (log::enabled(target, level)) log::write(level, target, message);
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
    const std::string target =
        target_for("gstreamer::", category != nullptr ? gst_debug_category_get_name(category) : "");
    if (!log::enabled(target, ours)) return;
    const gchar* text = gst_debug_message_get(message);
    log::write(ours, target, text != nullptr ? text : "");
}

}  // namespace

void install_log_bridges() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_log_set_writer_func(glib_writer, nullptr, nullptr);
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
