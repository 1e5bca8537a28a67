// Routes GLib's and GStreamer's own log records into the program's log, under the targets
// "glib::<domain>" and "gstreamer::<category>", through the same filter. GStreamer never produces
// records above INFO here: its DEBUG level prints TURN credentials.
#pragma once

namespace nimbrolan::rtc {

// Idempotent; also initialises GStreamer. Call after the log is installed.
void install_log_bridges();

}  // namespace nimbrolan::rtc
