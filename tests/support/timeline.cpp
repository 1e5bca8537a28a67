/*
 * Keeps the shared test record behind one mutex. add and add_frame append under the lock and then
 * wake every waiter on the condition variable, and readers copy or scan the entries under the same
 * lock. wait_until re-evaluates a predicate on each wake-up, and wait_for builds on it by scanning
 * entry summaries from a start index. frame_kind derives the kind that summaries compare from a
 * frame's JSON text.
 */
#include "tests/support/timeline.h"

#include <nlohmann/json.hpp>

namespace nimbrolan::testing {

// Parses without exceptions, so bad text becomes a discarded value instead of throwing. Example:
// {"type":"signal","signal":{"type":"offer"}} gives "signal/offer", {"type":"signal","signal":[]}
// gives "signal/(malformed)", and [1] gives "(malformed)".
std::string frame_kind(const std::string& text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return "(malformed)";
    const auto type = json.find("type");
    if (type == json.end() || !type->is_string()) return "(malformed)";
    std::string kind = type->get<std::string>();
    if (kind == "signal") {
        const auto signal = json.find("signal");
        if (signal != json.end() && signal->is_object()) {
            const auto inner = signal->find("type");
            if (inner != signal->end() && inner->is_string()) return kind + "/" + inner->get<std::string>();
        }
        return kind + "/(malformed)";
    }
    return kind;
}

void Timeline::add(std::string channel, std::string text, std::string kind) {
    {
        std::lock_guard lock(mutex_);
        entries_.push_back({std::move(channel), std::move(text), std::move(kind)});
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once and re-run
    // its predicate.
    changed_.notify_all();
}

void Timeline::add_frame(std::string channel, std::string text) {
    std::string kind = frame_kind(text);
    add(std::move(channel), std::move(text), std::move(kind));
}

std::vector<TimelineEntry> Timeline::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> Timeline::summaries(const std::vector<std::string>& channels) const {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
        // An empty list keeps every entry. Otherwise an entry is kept when any listed channel
        // equals its own.
        bool wanted = channels.empty();
        for (const auto& channel : channels) wanted = wanted || channel == entry.channel;
        if (wanted) out.push_back(entry.summary());
    }
    return out;
}

bool Timeline::wait_until(const std::function<bool(const std::vector<TimelineEntry>&)>& pred,
                          std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate runs under the lock on the live vector, before the first wait and after each
    // notification. On time-out the result is its last evaluation.
    return changed_.wait_for(lock, timeout, [&] { return pred(entries_); });
}

long Timeline::wait_for(const std::string& summary, std::size_t from,
                        std::chrono::milliseconds timeout) const {
    // Stays -1 unless a match was seen before the time-out. The scan includes index `from` itself,
    // so passing a previous match's index plus one finds the next match.
    long found = -1;
    wait_until(
        [&](const std::vector<TimelineEntry>& entries) {
            for (std::size_t i = from; i < entries.size(); ++i) {
                if (entries[i].summary() == summary) {
                    found = static_cast<long>(i);
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

void Timeline::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace nimbrolan::testing
