// Routes GLib's and GStreamer's own log records into the program's log, under the targets
// "glib::<domain>" and "gstreamer::<category>", through the same filter. GStreamer never produces
// records above INFO here: its DEBUG level prints TURN credentials.
//
// Key material never passes, at any level: the DTLS and SRTP elements print the SRTP master keys
// ("received key: ...", caps with srtp-key=(buffer)...), so their records below WARNING are dropped,
// and every record that is passed on has the values of key, secret and password fields, buffers in
// caps and private-key PEM blocks replaced by "<redacted>". GStreamer's own writer to standard error
// (and to GST_DEBUG_FILE) is removed, so GST_DEBUG cannot print them either.
//
// A record repeated in a burst is written once: its first occurrence at once, then, at the end of each
// window of BurstFolder::kWindow in which it came again, one line with the count (repeated=N).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/log.h"

namespace nimbrolan::rtc {

// Folds repeats of one record (same level, target and text) within a window into a count.
class BurstFolder {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kWindow = std::chrono::seconds(10);
    static constexpr std::size_t kMaxRecords = 64;  // records watched at once; others are written as they come

    struct Summary {
        log::Level level;
        std::string target;
        std::string message;
        std::uint64_t repeated;
    };

    // Whether the record is to be written now: false for a repeat inside its window, which is counted.
    bool admit(log::Level level, std::string_view target, std::string_view message, Clock::time_point now);
    // The counts of the windows that ended by `now`. A window with repeats starts another one (the burst
    // may go on); a window without repeats ends the watch.
    std::vector<Summary> due(Clock::time_point now);
    // When the next window ends, if any is open.
    std::optional<Clock::time_point> next_due() const;

  private:
    struct Window {
        Clock::time_point ends;
        std::uint64_t repeated = 0;
    };
    std::map<std::tuple<log::Level, std::string, std::string>, Window, std::less<>> windows_;
};

// Writes a library's record through the filter, folding bursts; the counts are written by a thread of
// the bridge's own when their windows end.
void write_library_record(log::Level level, const std::string& target, std::string_view message);

// Idempotent; also initialises GStreamer. Call after the log is installed.
void install_log_bridges();

// The text with every piece of key material a library may print replaced by "<redacted>".
std::string redact_key_material(std::string_view text);

}  // namespace nimbrolan::rtc
