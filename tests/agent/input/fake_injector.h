// An injector that writes down what it was asked to do, for the input thread's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/input/injector.h"

namespace nimbrolan::input::testing {

// What one injector was asked, readable after the injector itself is gone (the input thread owns it).
class Journal {
  public:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Waits until `call` has been recorded; false after five seconds without it.
    bool wait_for(const std::string& call) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
            for (const auto& c : calls_) {
                if (c == call) return true;
            }
            return false;
        });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
};

inline std::string key_name(const InjectorKey& key) {
    if (const auto* c = std::get_if<char>(&key)) return std::string(1, *c);
    static const char* const names[] = {
        "Return",    "Space",      "Tab",    "Backspace", "Escape",  "ForwardDelete",
        "Home",      "End",        "PageUp", "PageDown",  "UpArrow", "DownArrow",
        "LeftArrow", "RightArrow", "Shift",  "Control",   "Option",  "Command",
        "CapsLock",  "F1",         "F2",     "F3",        "F4",      "F5",
        "F6",        "F7",         "F8",     "F9",        "F10",     "F11",
        "F12",       "F13",        "F14",    "F15",       "F16",     "F17",
        "F18",       "F19",        "F20",
    };
    return names[static_cast<unsigned>(std::get<NamedKey>(key))];
}

inline std::string describe(const protocol::Control& message) {
    return "variant " + std::to_string(message.index());
}

class FakeInjector final : public Injector {
  public:
    explicit FakeInjector(std::shared_ptr<Journal> journal = std::make_shared<Journal>())
        : journal_(std::move(journal)) {}

    Status move_to(std::int32_t x, std::int32_t y) override {
        return record("move " + std::to_string(x) + " " + std::to_string(y));
    }
    Status button(protocol::PointerButton button, bool press) override {
        return record(std::string("button ") + std::string(protocol::wire_name(button)) +
                      (press ? " press" : " release"));
    }
    Status scroll(std::int32_t length, ScrollAxis axis) override {
        return record(std::string("scroll ") + (axis == ScrollAxis::Vertical ? "vertical " : "horizontal ") +
                      std::to_string(length));
    }
    Status key(const InjectorKey& key, bool press) override {
        return record("key " + key_name(key) + (press ? " press" : " release"));
    }
    std::optional<DisplaySize> current_display_size() override { return current_size_; }
    void release() override { journal_->add("release"); }

    // Makes the injector follow the screen, which now has `size`.
    void set_current_display_size(std::optional<DisplaySize> size) { current_size_ = size; }

    // The next call whose text begins with `prefix` fails with `message`.
    void fail_next(std::string prefix, std::string message) {
        fail_prefix_ = std::move(prefix);
        fail_message_ = std::move(message);
    }
    std::vector<std::string> calls() const { return journal_->calls(); }

  private:
    Status record(std::string call) {
        const bool fail = !fail_prefix_.empty() && call.starts_with(fail_prefix_);
        journal_->add(std::move(call));
        if (!fail) return {};
        fail_prefix_.clear();
        return Error(fail_message_);
    }

    std::shared_ptr<Journal> journal_;
    std::string fail_prefix_;
    std::string fail_message_;
    std::optional<DisplaySize> current_size_;
};

// Holds an input thread still until the test lets it go.
class Stall {
  public:
    // On the input thread: says it is stuck, then waits to be let go.
    void hold() {
        std::unique_lock lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return let_go_; });
    }
    // Waits until the thread is stuck; false after five seconds without it.
    bool wait_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return held_; });
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        let_go_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool let_go_ = false;
};

// An injector that hangs right after its first pointer move until the test lets it go, as the
// input thread does behind a busy X server: the queue fills up behind it. Everything goes on to
// `inner`.
class StuckInjector final : public Injector {
  public:
    StuckInjector(std::unique_ptr<Injector> inner, std::shared_ptr<Stall> stall)
        : inner_(std::move(inner)), stall_(std::move(stall)) {}

    Status move_to(std::int32_t x, std::int32_t y) override {
        Status status = inner_->move_to(x, y);
        if (!stuck_once_) {
            stuck_once_ = true;
            stall_->hold();
        }
        return status;
    }
    Status button(protocol::PointerButton button, bool press) override {
        return inner_->button(button, press);
    }
    Status scroll(std::int32_t length, ScrollAxis axis) override { return inner_->scroll(length, axis); }
    Status key(const InjectorKey& key, bool press) override { return inner_->key(key, press); }
    std::optional<DisplaySize> current_display_size() override { return inner_->current_display_size(); }
    void release() override { inner_->release(); }

  private:
    std::unique_ptr<Injector> inner_;
    std::shared_ptr<Stall> stall_;
    bool stuck_once_ = false;
};

}  // namespace nimbrolan::input::testing
