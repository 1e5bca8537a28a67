// A command table without a window: calls by name with JSON arguments, waits for the answer, and keeps
// every event the table pushes, in order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "auth/device_key.h"
#include "desktop/core/command_table.h"
#include "desktop/core/command_table_options.h"

namespace nimbrolan::desktop::testing {

// A device key store in memory that counts its reads and can be told to fail.
class FakeKeyStore final : public auth::DeviceKeyStore {
  public:
    struct Shared {
        std::mutex mutex;
        std::optional<auth::DeviceKey> key;
        std::optional<std::string> load_error;  // every load fails with this while set
        std::optional<std::shared_future<void>> hold;  // every load waits for this while set
        int loads = 0;
    };
    explicit FakeKeyStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    Result<std::optional<auth::DeviceKey>> load() override {
        std::optional<std::shared_future<void>> hold;
        {
            std::lock_guard lock(shared_->mutex);
            ++shared_->loads;
            hold = shared_->hold;
        }
        if (hold) hold->wait();
        std::lock_guard lock(shared_->mutex);
        if (shared_->load_error) {
            return Error(*shared_->load_error).context("reading the device key from the OS credential store");
        }
        return shared_->key;
    }
    Status save(const auth::DeviceKey& key) override {
        std::lock_guard lock(shared_->mutex);
        shared_->key = key;
        return {};
    }

  private:
    std::shared_ptr<Shared> shared_;
};

struct Event {
    std::string name;
    std::string payload;
    friend bool operator==(const Event&, const Event&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const Event& e) { return out << e.name << " " << e.payload; }

class CommandHarness {
  public:
    explicit CommandHarness(CommandTableOptions options = {}) {
        if (!options.device_key_store) {
            options.device_key_store = [store = store] { return std::make_unique<FakeKeyStore>(store); };
        }
        if (!options.device_name) options.device_name = [] { return std::string("test-host"); };
        table = make_command_table(
            [this](std::string_view name, std::string payload) {
                std::lock_guard lock(mutex_);
                events_.push_back({std::string(name), std::move(payload)});
                changed_.notify_all();
            },
            std::move(options));
    }

    // The table's tasks end before what they report to goes away.
    ~CommandHarness() { table.reset(); }

    // Calls a command and waits for its answer; nullopt when the name is not a command (and then checks
    // that nothing was answered).
    std::optional<CommandReply> call(std::string_view name, std::string_view args = "{}",
                                     std::chrono::seconds timeout = std::chrono::seconds(30)) {
        auto answered = std::make_shared<std::promise<CommandReply>>();
        auto count = std::make_shared<std::atomic<int>>(0);
        auto future = answered->get_future();
        const bool recognised = table->handle_invoke(name, args, [answered, count](CommandReply reply) {
            if (count->fetch_add(1) == 0) answered->set_value(std::move(reply));
        });
        if (!recognised) {
            EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
            return std::nullopt;
        }
        if (future.wait_for(timeout) != std::future_status::ready) {
            ADD_FAILURE() << "no answer to " << name;
            return CommandReply{false, "(no answer)"};
        }
        auto reply = future.get();
        EXPECT_EQ(count->load(), 1) << name << " answered more than once";
        return reply;
    }

    // The answer's body when it succeeded; the test fails otherwise.
    std::string ok(std::string_view name, std::string_view args = "{}") {
        auto reply = call(name, args);
        if (!reply) {
            ADD_FAILURE() << name << " not recognised";
            return "";
        }
        EXPECT_TRUE(reply->ok) << name << ": " << reply->body;
        return reply->body;
    }
    // The error text when it failed; the test fails otherwise.
    std::string error(std::string_view name, std::string_view args = "{}") {
        auto reply = call(name, args);
        if (!reply) {
            ADD_FAILURE() << name << " not recognised";
            return "";
        }
        EXPECT_FALSE(reply->ok) << name << " answered " << reply->body;
        return reply->body;
    }

    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits until an event with this payload has come, and answers its index.
    std::optional<std::size_t> wait_for_event(const std::string& payload_part, std::size_t from = 0,
                                              std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        std::optional<std::size_t> found;
        changed_.wait_for(lock, timeout, [&] {
            for (std::size_t i = from; i < events_.size(); ++i) {
                if (events_[i].payload.find(payload_part) != std::string::npos) {
                    found = i;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::shared_ptr<FakeKeyStore::Shared> store = std::make_shared<FakeKeyStore::Shared>();
    std::unique_ptr<CommandTable> table;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

}  // namespace nimbrolan::desktop::testing
