// An input tap that blocks nothing and writes down what happened to it, for the block's handshakes.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "agent/input/block/input_block.h"
#include "tests/agent/input/fake_injector.h"

namespace nimbrolan::input::testing {

struct FakeTapOptions {
    std::optional<std::string> fail;                // creating the tap fails with this text
    std::chrono::milliseconds delay_before_run{0};  // the block thread dawdles before it serves
};

class FakeTap final : public InputTap {
  public:
    FakeTap(std::shared_ptr<Journal> journal, FakeTapOptions options)
        : journal_(std::move(journal)), options_(options) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        journal_->add(std::string("create on ") + name);
    }
    ~FakeTap() override { journal_->add("destroy"); }

    void run(int stop_fd) override {
        std::this_thread::sleep_for(options_.delay_before_run);
        journal_->add("run");
        pollfd fd{stop_fd, POLLIN, 0};
        ::poll(&fd, 1, -1);
        journal_->add("stopped");
    }

  private:
    std::shared_ptr<Journal> journal_;
    FakeTapOptions options_;
};

inline InputTapFactory fake_tap(std::shared_ptr<Journal> journal, FakeTapOptions options = {}) {
    return [journal, options]() -> Result<std::unique_ptr<InputTap>> {
        if (options.fail) {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            journal->add(std::string("fail on ") + name);
            return Error(*options.fail);
        }
        return std::unique_ptr<InputTap>(new FakeTap(journal, options));
    };
}

}  // namespace nimbrolan::input::testing
