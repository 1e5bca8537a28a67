// A merged, thread-safe record of what happened in a test: frames the signalling test server sent and
// received, and whatever else a test adds (host status reports, for one). One lock orders all entries,
// so a test can compare the order of frames and statuses directly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace nimbrolan::testing {

struct TimelineEntry {
    // "to_device", "from_device", "to_viewer", "from_viewer", "status", or a test's own word.
    std::string channel;
    // The frame's text (or "ping", "binary", "close", "drop" for non-text events), or the entry's text.
    std::string text;
    // "challenge", "signal/pake_reply", "ping", "(malformed)"; for other entries the text itself.
    std::string kind;

    // "<channel> <kind>", e.g. "from_device signal/answer" or "status password".
    std::string summary() const { return channel + " " + kind; }
};

// The message kind of a JSON frame: its "type", followed by "/" and the signal's "type" for signals;
// "(malformed)" when the text is no JSON object with a string "type".
std::string frame_kind(const std::string& text);

class Timeline {
  public:
    void add(std::string channel, std::string text, std::string kind);
    // Adds a JSON frame; its kind is read from the text.
    void add_frame(std::string channel, std::string text);

    std::vector<TimelineEntry> entries() const;
    // Summaries of the entries whose channel is in `channels` (all entries when empty).
    std::vector<std::string> summaries(const std::vector<std::string>& channels = {}) const;

    // Waits until `pred` holds for the entries, or the time-out passes; returns the last verdict.
    bool wait_until(const std::function<bool(const std::vector<TimelineEntry>&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until an entry with this summary exists past position `from`; returns its index or -1.
    long wait_for(const std::string& summary, std::size_t from = 0,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    void clear();

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<TimelineEntry> entries_;
};

}  // namespace nimbrolan::testing
