#include "agent/input/block/input_block.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <system_error>
#include <utility>

#include "common/log.h"

namespace nimbrolan::input {
namespace {

// What the block thread tells its starter: its loop, or why there is no block.
struct StartReport {
    std::shared_ptr<TapRunLoop> loop;
    std::optional<Error> failure;
};

void input_block_thread(std::promise<StartReport> report, const InputTapFactory& make_tap) {
    auto tap = make_tap();
    if (!tap) {
        report.set_value({nullptr, std::move(tap).error()});
        return;
    }
    auto loop = TapRunLoop::create();
    if (!loop) {
        tap->reset();
        report.set_value({nullptr, std::move(loop).error()});
        return;
    }
    bool delivered = true;
    try {
        report.set_value({*loop, std::nullopt});
    } catch (const std::future_error&) {
        delivered = false;  // nobody waits any more: no block to serve
    }
    if (delivered) (*tap)->run((*loop)->fd());
    // Destroying the tap ends the block.
}

}  // namespace

Result<std::shared_ptr<TapRunLoop>> TapRunLoop::create() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return Error(std::string("eventfd: ") + std::strerror(errno));
    return std::shared_ptr<TapRunLoop>(new TapRunLoop(fd));
}

TapRunLoop::~TapRunLoop() {
    ::close(fd_);
}

void TapRunLoop::stop() {
    const std::uint64_t one = 1;
    // The counter keeps the stop until the loop reads it, so a stop that comes before the loop starts
    // polling is still seen. A full counter already means "stop".
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

InputBlocker::~InputBlocker() {
    stop_input_block(*this);
}

InputBlocker::InputBlocker(InputBlocker&& other) noexcept
    : running_(other.running_.exchange(false)),
      loop_(std::move(other.loop_)),
      thread_(std::move(other.thread_)) {}

InputBlocker& InputBlocker::operator=(InputBlocker&& other) noexcept {
    if (this != &other) {
        stop_input_block(*this);
        running_ = other.running_.exchange(false);
        loop_ = std::move(other.loop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

InputBlocker start_input_block(const InputTapFactory& make_tap) {
    std::promise<StartReport> promise;
    std::future<StartReport> future = promise.get_future();
    std::optional<Error> error;
    std::thread thread;
    try {
        thread = std::thread([promise = std::move(promise), &make_tap]() mutable {
            set_current_thread_name(INPUT_BLOCK_THREAD_NAME.kernel);  // a refused name is not a failed start
            input_block_thread(std::move(promise), make_tap);
        });
    } catch (const std::system_error& e) {
        error = Error(e.code().message());
    }
    if (!error) {
        StartReport report;
        try {
            report = future.get();
        } catch (const std::future_error&) {
            // The thread ended without a report.
        }
        if (report.loop) {
            LOG_INFO(BLOCK_LOG_TARGET, "local input blocked for the remote session");
            return InputBlocker(std::move(report.loop), std::move(thread));
        }
        thread.join();
        error = Error(std::string(TAP_FAILED_MESSAGE));
        // Keep what actually went wrong beneath the fixed text.
        if (report.failure) error = Error(report.failure->chain()).context(std::string(TAP_FAILED_MESSAGE));
    }
    LOG_WARN(BLOCK_LOG_TARGET, "could not block local input, leaving it enabled: " + error->chain());
    return InputBlocker();
}

void stop_input_block(InputBlocker& blocker) {
    if (!blocker.running_.exchange(false)) return;
    if (blocker.loop_) blocker.loop_->stop();
    if (blocker.thread_.joinable()) blocker.thread_.join();
    blocker.loop_.reset();
    LOG_INFO(BLOCK_LOG_TARGET, "local input restored");
}

}  // namespace nimbrolan::input
