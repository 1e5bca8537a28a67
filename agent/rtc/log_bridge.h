// Routes GLib's and GStreamer's own log records into the program's log, under the targets
// "glib::<domain>" and "gstreamer::<category>", through the same filter. GStreamer never produces
// records above INFO here: its DEBUG level prints TURN credentials.
//
// Key material never passes, at any level: the DTLS and SRTP elements print the SRTP master keys
// ("received key: ...", caps with srtp-key=(buffer)...), so their records below WARNING are dropped,
// and every record that is passed on has the values of key, secret and password fields, buffers in
// caps and private-key PEM blocks replaced by "<redacted>". GStreamer's own writer to standard error
// (and to GST_DEBUG_FILE) is removed, so GST_DEBUG cannot print them either.
#pragma once

#include <string>
#include <string_view>

namespace nimbrolan::rtc {

// Idempotent; also initialises GStreamer. Call after the log is installed.
void install_log_bridges();

// The text with every piece of key material a library may print replaced by "<redacted>".
std::string redact_key_material(std::string_view text);

}  // namespace nimbrolan::rtc
